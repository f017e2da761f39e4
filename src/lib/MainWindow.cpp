#include "src/lib/MainWindow.hpp"

#include <cassert>

#include "platform/shell/Plugins.hpp"
#include "src/log/Log.hpp"
#include "src/window_ext/WindowExt.hpp"

namespace app_lib {

using namespace platform::shell;

namespace {
constexpr const char* kTarget = "app_lib";
}

void customize_main_window(const ShellHandle& handle) {
    auto window = handle.getWindow("main");
    if (!window)
        return;
    (void)window_ext::WindowExt::apply_vibracy_or_mica(*window);
    if (!window->nativeWindow())
        return;
    // Only the content under the title bar: no toolbar, and the title bar's
    // transparency is the window configuration's.
    (void)window->setFullSizeContent(true);
}

void register_auto_start(const ShellHandle& handle) {
    auto registrar = handle.state<AutostartManager>();
    // The builder always adds the autostart plugin; without it the
    // application was built wrongly.
    assert(registrar && "the autostart plugin is not installed");
    if (!registrar)
        return;
    auto enabled = registrar->isEnabled();
    if (!enabled) {
        log::error(kTarget, "Error checking if autolaunch is enabled: " +
                                enabled.error().localizedDescription());
        return;
    }
    if (*enabled) {
        log::info(kTarget, "Autolaunch is already enabled");
        return;
    }
    if (auto done = registrar->enable(); done) {
        log::info(kTarget, "Autolaunch successfully enabled");
    } else {
        log::error(kTarget, "Error enabling autolaunch: " + done.error().localizedDescription());
    }
}

}  // namespace app_lib
