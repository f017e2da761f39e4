#pragma once

// The process's one panic facility. A panic is an unrecoverable failure of
// the code that raised it: the hook chain runs on the panicking thread (the
// program's hook, then the crash client's capture, then the default printer,
// each calling the one it replaced), then the panic unwinds as a C++
// exception of its own type to the nearest boundary: `start()` for the main
// thread (status 101), a task boundary for a task (the task ends). An
// uncaught exception caught at such a boundary enters the same chain there.
//
// Nothing may unwind through C or GLib frames: code that calls back into C++
// from C catches at the callback with `capture()` and hands the result on.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace platform::panic {

struct Location {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct PanicInfo {
    std::string message;
    Location location;
    bool canUnwind = true;
    bool forceNoBacktrace = false;

    // The record naming payload, message, location and both flags, as the
    // program's hook logs it.
    std::string debug() const;
};

using Hook = std::function<void(const PanicInfo&)>;

// The caller's source position, taken by default arguments (clang 14 cannot
// compile libstdc++'s std::source_location). g++ 12 has no column builtin.
#if defined(__has_builtin) && __has_builtin(__builtin_COLUMN)
#define ZP_PANIC_COLUMN() __builtin_COLUMN()
#else
#define ZP_PANIC_COLUMN() 0u
#endif
struct Where {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;
    static constexpr Where here(const char* file = __builtin_FILE(),
                                std::uint32_t line = __builtin_LINE(),
                                std::uint32_t column = ZP_PANIC_COLUMN()) {
        return Where{file, line, column};
    }
};

// Removes the installed hook, leaving the default printer in its place, and
// returns it (the default printer when none was installed). Any thread.
Hook takeHook();
// Installs `hook` in place of the current one. Any thread.
void setHook(Hook hook);
// Prints "thread 'NAME' panicked at FILE:LINE:COLUMN:" and the message on
// standard error.
void defaultHook(const PanicInfo& info);

// What unwinds after the hooks ran. Deliberately not a std::exception, so
// that no `catch (const std::exception&)` on the way swallows a panic.
class Unwinding {
  public:
    explicit Unwinding(PanicInfo info) : info_(std::move(info)) {}
    const PanicInfo& info() const { return info_; }

  private:
    PanicInfo info_;
};

// Runs the hook chain with `message`, then throws Unwinding. A panic raised
// while this thread is running the hooks aborts the process.
[[noreturn]] void panic(std::string message, Where where = Where::here());

// For a boundary that caught `error`: runs the hook chain unless `error` is a
// panic (whose hooks already ran) and returns an Unwinding to pass on, so
// that the hooks never run twice for one failure.
std::exception_ptr capture(std::exception_ptr error, Where where = Where::here());

// Runs the hook chain for an exception caught at a task boundary (nothing is
// passed on: the task simply ends).
void report(std::exception_ptr error, Where where = Where::here());

// The process entry's start routine: runs `entry` on the calling (main)
// thread and returns 0, or 101 when a panic or an exception escaped it.
int start(void (*entry)());

}  // namespace platform::panic
