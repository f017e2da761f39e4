/*
 * Forwards each native log line to the LogCallable whose pointer the `user_data` cell holds.
 */
#include "native_bridge/Logs.hpp"

namespace native_bridge::logs {

extern "C" void log_trampoline(const char* message, void* user_data) {
    auto* callable = *static_cast<LogCallable**>(user_data);
    (*callable)(message);
}

}  // namespace native_bridge::logs
