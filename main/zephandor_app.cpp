// The application program. For now a minimal start-up on the desktop shell:
// the plugins in their order, the window "main" from the configuration, and
// the run loop. The application's own start-up (command dispatcher, window
// and run events, crash reporting, setup hook) replaces this.

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"
#include "platform/updater/Plugin.hpp"

namespace shell = platform::shell;

namespace {

const char* levelWord(shell::LevelFilter level) {
    switch (level) {
        case shell::LevelFilter::error: return "ERROR";
        case shell::LevelFilter::warn: return "WARN";
        case shell::LevelFilter::info: return "INFO";
        case shell::LevelFilter::debug: return "DEBUG";
        case shell::LevelFilter::trace: return "TRACE";
        case shell::LevelFilter::off: break;
    }
    return "OFF";
}

}  // namespace

int main(int argc, char** argv) {
    shell::Context context = shell::generatedContext();
    auto backend = std::make_unique<shell::gtk::GtkBackend>(
        shell::gtk::GtkBackend::defaultOptions(context.config.identifier, argc, argv));

    shell::ShellBuilder builder;
    builder.plugin(shell::makeAutostartPlugin())
        .plugin(shell::makeClipboardPlugin())
        .plugin(shell::makeOsPlugin())
        .plugin(shell::makeOpenerPlugin())
        .plugin(platform::updater::makeUpdaterPlugin())
        .plugin(shell::makeProcessPlugin())
        .plugin(shell::makeLogPlugin(shell::LevelFilter::debug, [](const shell::LogRecord& record) {
            std::printf("[%s][%s] %s\n", record.target.c_str(), levelWord(record.level), record.message.c_str());
            std::fflush(stdout);
        }))
        // Until the application's window handling arrives, closing "main"
        // ends the program rather than leaving it running with no window.
        .onWindowEvent([](const shell::ShellWindow& window, const shell::WindowEvent& event) {
            if (event.kind == shell::WindowEvent::Kind::destroyed && window.label() == "main") window.handle().exit(0);
        });

    auto app = builder.build(std::move(context), std::move(backend));
    if (!app) {
        std::fprintf(stderr, "Error while building Harbor application: %s\n", app.error().debug().c_str());
        return 101;
    }
    try {
        return app->run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 101;
    }
}
