/*
 * One process-wide sink sits behind a mutex. Each record is built outside the lock, then passed to
 * the sink or printed to standard error while the lock is held, so lines never interleave.
 */
#include "src/lib/Log.hpp"

#include <cstdio>
#include <mutex>

namespace app_lib::log {

namespace {

struct State {
    std::mutex mutex;
    Sink sink;
};

State& state() {
    // Allocated and never deleted, so there is no static destructor for late log calls to run
    // into.
    static State* instance = new State;  // never freed: logging may run during exit
    return *instance;
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    // Reached only for a value outside the enum.
    return "INFO";
}

void log(Level level, std::string_view target, std::string message) {
    Record record{level, std::string(target), std::move(message)};
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.sink) {
        s.sink(record);
        return;
    }
    std::fprintf(stderr, "[%s][%s] %s\n", levelName(level), record.target.c_str(), record.message.c_str());
}

void setSink(Sink sink) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace app_lib::log
