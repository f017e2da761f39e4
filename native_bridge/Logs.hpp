#pragma once

// The trampoline through which the native layer's log lines come to the shell.

#include <functional>

namespace native_bridge::logs {

// Called with a NUL-terminated line, valid only during the call, one line at
// a time on the native logging queue.
using LogCallable = std::function<void(const char* message)>;

// `user_data` is the address of a cell holding a pointer to a LogCallable.
extern "C" void log_trampoline(const char* message, void* user_data);

}  // namespace native_bridge::logs
