/*
 * Hands each record to one replaceable sink behind a level filter. setSink changes the sink and
 * the level limit together under the mutex. log tests the level without the lock, copies the
 * sink's pointer under it, and calls the sink after letting the lock go.
 */
#include "src/log/Log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace app_lib::log {

namespace {

constexpr int kOff = -1;

struct State {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
    std::atomic<int> maxLevel{kOff};
};

State& state() {
    static State* instance = new State;  // never freed: logging may run during exit
    return *instance;
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "INFO";
}

bool enabled() {
    return state().maxLevel.load() != kOff;
}

bool enabled(Level level) {
    // Error is 0 and trace is 4, and off is -1, so nothing passes while off. With info (2) as the
    // limit, warn (1) passes and debug (3) does not.
    return static_cast<int>(level) <= state().maxLevel.load();
}

void log(Level level, std::string_view target, std::string message) {
    if (!enabled(level))
        return;
    State& s = state();
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(s.mutex);
        // The copied pointer keeps this sink alive even if setSink replaces it during the call.
        sink = s.sink;
    }
    if (sink)
        (*sink)(Record{level, std::string(target), std::move(message)});
}

void setSink(Sink sink, Level maxLevel) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (sink) {
        s.sink = std::make_shared<const Sink>(std::move(sink));
        s.maxLevel = static_cast<int>(maxLevel);
    } else {
        s.sink.reset();
        s.maxLevel = kOff;
    }
}

}  // namespace app_lib::log
