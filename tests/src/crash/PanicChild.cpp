// A program that starts crash reporting, the panic hook and the log plugin
// as the application does, then panics. Its standard error is joined to its
// standard output so that the test sees one ordered stream. Just before the
// default printer, the bottom of the hook chain says how many reports the
// client had queued by then.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "TestCrashSettings.hpp"
#include "platform/crash/Client.hpp"
#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/CrashReporter.hpp"
#include "src/lib/LogPipeline.hpp"
#include "src/log/Log.hpp"

namespace {

void bottomHook(const platform::panic::PanicInfo& info) {
    auto client = platform::crash::current();
    std::fprintf(stderr, "queued reports: %zu\n", client ? client->capturedCount() : 0);
    platform::panic::defaultHook(info);
}

void run() {
    app_lib::CrashReporterGuard guard =
        app_lib::initialize_crash_reporter(app_lib::test::crashReportSettings());
    app_lib::installPanicHook();
    platform::shell::ShellBuilder builder;
    builder.plugin(app_lib::makeLogPlugin());
    auto built = builder.build(platform::shell::generatedContext(false),
                               std::make_unique<platform::shell::HeadlessBackend>());
    if (!built)
        platform::panic::panic("Error while building Harbor application: " + built.error().debug());
    app_lib::log::info("app_lib", "started");
    platform::panic::panic("something went wrong");
}

}  // namespace

int main() {
    dup2(1, 2);
    setvbuf(stderr, nullptr, _IONBF, 0);
    platform::panic::setHook(bottomHook);
    return platform::panic::start(run);
}
