#pragma once

// The shell-side log facade: one function that takes a level, a target (the
// module path, "app_lib" or "app_lib::prompts") and a message. Deliberately
// tiny: it hands each record to one sink, so that the application's log
// pipeline can sit behind it later without its callers changing. Until a
// sink is set, records go to standard error.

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

// Any thread. The sink is called on the logging thread, one record at a time.
void log(Level level, std::string_view target, std::string message);
// Replaces the sink (empty: back to standard error). Any thread.
void setSink(Sink sink);

const char* levelName(Level level);

inline void info(std::string_view target, std::string message) { log(Level::info, target, std::move(message)); }
inline void error(std::string_view target, std::string message) { log(Level::error, target, std::move(message)); }

}  // namespace app_lib::log
