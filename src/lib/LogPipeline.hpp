#pragma once

// The shell's log pipeline: the "log" plugin with its level gate and its
// three targets (standard output, the log file, forwarding to crash reports).
// Records of the program's own code (app_lib::log) and of the page's log
// command both pass through it once it is set up; before that, none is kept.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "platform/shell/Shell.hpp"
#include "src/log/Log.hpp"

namespace app_lib {

// The "log" plugin: at set-up it opens the targets (failing the build when
// the log folder cannot be made or the file cannot be opened), routes the
// facade's records through them at Debug and above, and sets the shell's
// level filter for the page's log command, whose records take the same road,
// as do the shell's own failures, at Error with the target "app_lib".
std::unique_ptr<platform::shell::Plugin> makeLogPlugin();

// A log file larger than this at start is deleted and begun afresh.
inline constexpr std::uintmax_t kLogFileRestartSize = 40000;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC, no line end.
std::string formatLogLine(std::chrono::system_clock::time_point when, const log::Record& record);

// What the forwarding target calls: ERROR lines become reports, WARN and
// INFO lines breadcrumbs; DEBUG lines nothing.
struct CrashForwarding {
    std::function<void(const std::string& line, const std::string& target)> report;
    std::function<void(const std::string& line, const std::string& target, log::Level level)>
        breadcrumb;
};
// Forwarding to the process's crash-report client (nothing while inactive).
CrashForwarding crashForwardingToClient();

std::shared_ptr<spdlog::sinks::sink> makeStdoutTarget();
// `<directory>/<product name>.log`, the folder created, the file deleted
// first when it is larger than kLogFileRestartSize, appended to otherwise.
platform::Result<std::shared_ptr<spdlog::sinks::sink>> openLogFileTarget(
    const std::filesystem::path& directory, const std::string& productName);
std::shared_ptr<spdlog::sinks::sink> makeCrashForwardingTarget(CrashForwarding forwarding);

class LogPipeline {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    explicit LogPipeline(
        std::vector<std::shared_ptr<spdlog::sinks::sink>> targets,
        Clock clock = [] { return std::chrono::system_clock::now(); });

    // Any thread. Drops TRACE; formats the line once and hands it to every
    // target in order. A target that fails is skipped, the others still get
    // the line; a panic raised inside a target passes on once all had their
    // turn. A record logged from inside a target (the panic hook's) skips
    // the targets this thread is already inside, whose locks it holds.
    void write(const log::Record& record) const;

  private:
    std::vector<std::shared_ptr<spdlog::sinks::sink>> targets_;
    Clock clock_;
};

// Makes `pipeline` the facade's sink, with the level filter at Debug.
void installLogPipeline(std::shared_ptr<const LogPipeline> pipeline);

}  // namespace app_lib
