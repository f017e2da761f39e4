#include "src/lib/Run.hpp"

#include "platform/panic/Panic.hpp"
#include "platform/shell/Plugins.hpp"
#include "src/lib/Commands.hpp"
#include "src/lib/CrashReporter.hpp"
#include "src/lib/LogPipeline.hpp"
#include "src/lib/MainWindow.hpp"
#include "src/lib/NativeBridge.hpp"
#include "src/lib/RunEvents.hpp"
#include "src/updater/Plugin.hpp"
#include "src/updater/Updater.hpp"

namespace app_lib {

namespace shell = platform::shell;

shell::Result<void> setup_app(shell::ShellHandle& handle) {
    customize_main_window(handle);
    // Detached: a slow or failing update check never holds up what follows.
    shell::ShellHandle updates = handle;
    handle.runtime().spawn([updates] { observe_app_updates(updates); });
    // The forwarder first, so that the native layer's own lines about the
    // registration below reach the log.
    observe_logs();
    observe_audio_responses(handle);
    register_auto_start(handle);
    return {};
}

void run(const CrashReportSettings& crashReports,
         const std::function<ShellEnvironment()>& environment) {
    // First of all, so that every later failure is reported.
    CrashReporterGuard guard = initialize_crash_reporter(crashReports);
    installPanicHook();

    shell::ShellBuilder builder;
    builder.invokeHandler(handle_command)
        .onWindowEvent(handle_window_event)
        .plugin(shell::makeAutostartPlugin())
        .plugin(shell::makeClipboardPlugin())
        .plugin(shell::makeOsPlugin())
        .plugin(shell::makeOpenerPlugin())
        .plugin(updater::makeUpdaterPlugin())
        .plugin(shell::makeProcessPlugin())
        .plugin(makeLogPlugin())
        .setup(setup_app);

    ShellEnvironment made = environment();
    auto app = builder.build(std::move(made.context), std::move(made.backend));
    // The panic unwinds out of here, closing the crash-report client (which
    // sends the report) on its way to the process entry.
    if (!app)
        platform::panic::panic("Error while building Harbor application: " + app.error().debug());

    (void)app->run(handle_run_event);
}

}  // namespace app_lib
