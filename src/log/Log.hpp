#pragma once

// The shell-side log facade: one function that takes a level, a target (the
// module path, "app_lib" or "app_lib::prompts") and a message, and hands the
// record to one sink. The log plugin sets the sink (the log pipeline) when it
// is set up; until then the level filter is off and records go nowhere.

#include <functional>
#include <string>
#include <string_view>

namespace app_lib::log {

enum class Level { error, warn, info, debug, trace };

struct Record {
    Level level = Level::info;
    std::string target;
    std::string message;
};

using Sink = std::function<void(const Record&)>;

// Any thread. The sink is called on the logging thread, outside any lock of
// the facade, so that a sink may itself log (a panic inside one does).
void log(Level level, std::string_view target, std::string message);
// Replaces the sink; records up to `maxLevel` reach it. An empty sink turns
// the level filter off. Any thread.
void setSink(Sink sink, Level maxLevel = Level::trace);
// Whether the level filter is on at all, and whether it lets `level` pass.
bool enabled();
bool enabled(Level level);

const char* levelName(Level level);

inline void error(std::string_view target, std::string message) {
    log(Level::error, target, std::move(message));
}
inline void warn(std::string_view target, std::string message) {
    log(Level::warn, target, std::move(message));
}
inline void info(std::string_view target, std::string message) {
    log(Level::info, target, std::move(message));
}
inline void debug(std::string_view target, std::string message) {
    log(Level::debug, target, std::move(message));
}

}  // namespace app_lib::log
