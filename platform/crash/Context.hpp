#pragma once

// What every report carries about the process that sent it: the operating
// system, the runtime, the loaded images (so that addresses can be
// symbolicated later), and stack traces of the capturing thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::crash {

using Json = nlohmann::json;

// {"os": {...}, "runtime": {...}} from uname and /etc/os-release.
Json systemContexts();
// The "os" context from an os-release text and uname's fields (for tests).
Json osContextFrom(const std::string& osRelease, const std::string& sysname,
                   const std::string& release, const std::string& version);

// One entry per loaded ELF object, with its GNU build id as debug id.
Json loadedImages();
// The debug id of a GNU build id: its first 16 bytes as a GUID whose first
// three fields are little-endian, in the usual 8-4-4-4-12 form.
std::string debugIdFromBuildId(const std::vector<std::uint8_t>& buildId);

// The calling thread's return addresses, innermost first, less the
// `skip` innermost (this function's own callers inside the client).
std::vector<std::uintptr_t> captureStack(std::size_t skip);
// {"frames": [...]} outermost first, as the protocol wants them, with
// symbol names where the dynamic symbol table has them.
Json stacktraceJson(const std::vector<std::uintptr_t>& addresses);

// 32 lower-case hex digits from a random version-4 UUID.
std::string newEventId();
// Seconds since the epoch in UTC, as RFC 3339 with microseconds.
std::string rfc3339(double secondsSinceEpoch);
double nowSeconds();
// The kernel's id of the calling thread.
std::uint64_t currentThreadId();

}  // namespace platform::crash
