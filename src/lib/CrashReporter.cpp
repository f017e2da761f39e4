/*
 * Starts the crash-report client before anything else and ties its closing to the guard that comes
 * back. The release string is built once, on first use from any thread, and lives to the end of
 * the process. The panic hook wraps whatever hook was installed before it: it logs the panic, then
 * hands it on. identify_user attaches a user to the current client only while that client is
 * active.
 */
#include "src/lib/CrashReporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/crash/Client.hpp"
#include "platform/shell/Shell.hpp"
#include "src/log/Log.hpp"
#include "zp/config.h"

namespace app_lib {
namespace {

constexpr const char* kPackageName = "zephandor-app";
constexpr const char* kPackageVersion = "0.1.0";

// $XDG_STATE_HOME/<identifier>/crash-reports, beside the log folder (the
// shell is not built yet when crash reporting starts).
std::filesystem::path crashReportDirectory() {
    // An empty state home gives an empty crash folder, and that empty path goes to the client as
    // it is.
    std::filesystem::path base = platform::shell::userStateHome();
    if (base.empty())
        return {};
    return base / std::string(zp::config::bundleIdentifier) / "crash-reports";
}

}  // namespace

const std::optional<std::string>& RELEASE() {
    static std::once_flag once;
    static std::optional<std::string>* release =
        nullptr;  // never freed: the client reads it to the end
    // call_once builds the string on the first call from any thread; every later call returns the
    // same reference.
    std::call_once(once, [] {
        release = new std::optional<std::string>(std::string(kPackageName) + "@" + kPackageVersion);
    });
    return *release;
}

CrashReporterGuard initialize_crash_reporter(const CrashReportSettings& settings) {
    platform::crash::Options options;
    options.dsn = settings.dsn;
    options.release = RELEASE();
    options.caFile = settings.caFile;
    if (settings.shutdownTimeout)
        options.shutdownTimeout = *settings.shutdownTimeout;
    options.crashDirectory = crashReportDirectory();
    // The result is not checked for null; only its error text decides whether anything is printed.
    auto client = platform::crash::start(std::move(options));
    // Logging is not set up yet: standard error is the only place to say it.
    if (!client->error().empty())
        std::fprintf(stderr, "Crash reporting is off: %s\n", client->error().c_str());
    // The guard does not hold `client`. Its close acts on whichever client is current when the
    // guard is destroyed.
    return CrashReporterGuard([] { platform::crash::closeCurrent(); });
}

void installPanicHook() {
    // The old hook is taken before the new one is set, and the lambda captures it by value so it
    // can chain to it.
    platform::panic::Hook previous = platform::panic::takeHook();
    platform::panic::setHook(
        [previous](const platform::panic::PanicInfo& info) { panic_hook(info, previous); });
}

void panic_hook(const platform::panic::PanicInfo& info, const platform::panic::Hook& previous) {
    // When logging is off, nothing is logged, but the previous hook is still called.
    if (log::enabled())
        log::error("app_lib", "Panicked: " + info.debug());
    previous(info);
}

void identify_user(std::optional<std::string> id) {
    auto client = platform::crash::current();
    // With no client, or an inactive one, the id is dropped rather than kept for later.
    if (!client || !client->isActive())
        return;
    client->setUser(platform::crash::User{std::move(id)});
}

}  // namespace app_lib
