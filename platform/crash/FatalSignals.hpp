#pragma once

// Capture of the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// (never SIGUSR1: the web engine's JavaScript runtime suspends its threads
// with it). The handler runs on an alternate stack and only writes a report
// file with async-signal-safe calls into buffers and paths made in advance;
// then it puts the previous action back and raises the signal again, so the
// process ends as it would have without us (or the previous handler runs).
// The next start turns the file into an event and sends it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crash/Context.hpp"

namespace platform::crash {

// Installs the handlers once per process, writing into `directory` (created
// here). Later calls only change nothing. False, with the reason, when the
// directory cannot be made.
bool installFatalSignalHandlers(const std::filesystem::path& directory, std::string* why = nullptr);
// Whether the handlers are installed.
bool fatalSignalHandlersInstalled();

// The scope (a JSON object: release, environment, user, contexts, images,
// breadcrumbs) that a report written from now on carries. Any thread; the
// text is cut off (and the report's scope then dropped) past 256 KiB.
void publishCrashScope(std::string_view scopeJson);

// A report file as the handler wrote it.
struct StoredCrash {
    int signal = 0;
    int code = 0;
    std::uintptr_t address = 0;
    double time = 0;
    std::uint64_t thread = 0;
    std::vector<std::uintptr_t> frames;  // innermost first
    Json scope = Json::object();
};
std::optional<StoredCrash> parseStoredCrash(const std::string& text);
// The event a stored report becomes (level fatal, the signal as the
// exception, the crashed thread's stack), on top of its scope.
Json eventFromStoredCrash(const StoredCrash& crash);
// Report files in `directory`, oldest first; leftovers of interrupted writes
// are removed.
std::vector<std::filesystem::path> storedCrashFiles(const std::filesystem::path& directory);

}  // namespace platform::crash
