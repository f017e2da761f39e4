#include "src/lib/CrashReporter.hpp"

// Placeholder until the crash-report client arrives: reports go nowhere.

namespace app_lib {

const std::optional<std::string>& RELEASE() {
    static const auto* release = new std::optional<std::string>("zephandor-app@0.1.0");
    return *release;
}

CrashReporterGuard initialize_crash_reporter() {
    (void)RELEASE();
    return CrashReporterGuard();
}

void install_panic_hook() {
    platform::panic::Hook previous = platform::panic::takeHook();
    platform::panic::setHook([previous](const platform::panic::PanicInfo& info) { panic_hook(info, previous); });
}

void panic_hook(const platform::panic::PanicInfo& info, const platform::panic::Hook& previous) { previous(info); }

void identify_user(std::optional<std::string>) {}

}  // namespace app_lib
