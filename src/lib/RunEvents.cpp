#include "src/lib/RunEvents.hpp"

#include "src/events/Events.hpp"
#include "src/lib/NativeBridge.hpp"
#include "src/log/Log.hpp"

namespace app_lib {

using platform::shell::RunEvent;
using platform::shell::WindowEvent;

std::shared_ptr<ColdStartUrls>& COLD_START_URLS() {
    static auto* urls =
        new std::shared_ptr<ColdStartUrls>(std::make_shared<ColdStartUrls>());  // never freed
    return *urls;
}

void handle_window_event(const platform::shell::ShellWindow& window, const WindowEvent& event) {
    if (window.label() != "main")
        return;
    if (event.kind == WindowEvent::Kind::closeRequested) {
        // The page keeps running in the background; the window stays
        // registered under its label, so later links go to it.
        (void)window.handle().hide();
        event.closeRequest.preventClose();
    } else if (event.kind == WindowEvent::Kind::pageEnded) {
        // Nothing may record with no page to show it or stop it; the page
        // that the shell loads again starts afresh.
        stopAudioCaptureWithoutPage();
    }
}

void handle_run_event(const platform::shell::ShellHandle& handle, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::openedUrls)
        return;
    log::info("app_lib", "Received deep link event");
    if (handle.getWindow("main")) {
        events::OpenURLsEventPayload payload{event.urls};
        if (auto emitted = handle.emit("open-urls", payload.toJson()); !emitted)
            log::error("app_lib", "Error opening urls: " + emitted.error().description);
        return;
    }
    log::info("app_lib", "Persisted cold start urls");
    auto store = COLD_START_URLS();
    std::lock_guard lock(store->mutex);
    store->urls = event.urls;
}

std::vector<std::string> get_cold_start_urls() {
    auto store = COLD_START_URLS();
    std::lock_guard lock(store->mutex);
    return std::exchange(store->urls, {});
}

void show_app(platform::shell::ShellHandle handle, platform::shell::ShellWindow window) {
    (void)handle.show();
    (void)window.setFocus();
}

}  // namespace app_lib
