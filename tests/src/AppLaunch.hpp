#pragma once

// One launch of the application as start-up wires it (its command handler,
// window-event listener and run-event callback) on the headless backend, the
// loop on a thread of its own, and a page in the window "main".

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/Commands.hpp"
#include "src/lib/NativeBridge.hpp"
#include "src/lib/RunEvents.hpp"
#include "tests/src/AppFixture.hpp"

namespace app_lib::test {

inline const Origin kAppOrigin = Origin::parse("https://app.example.com");

// The native layer's lines into the application's log. The native layer
// takes its log forwarder once per process, before anything else of it.
inline void forwardNativeLogs() {
    static std::once_flag once;
    std::call_once(once, [] { observe_logs(); });
}

class AppLaunch {
  public:
    // `launchUrls`: handed over before the configured windows exist (a cold
    // start). `withoutWindows`: "main" never exists.
    explicit AppLaunch(std::optional<std::vector<std::string>> launchUrls = std::nullopt,
                       bool withoutWindows = false)
        : loop_(builder(), context(withoutWindows), launchBackend(launchUrls), handle_run_event),
          backend_(loop_.backend()) {
        page_ = backend_->openDocument("main", kAppOrigin);
    }

    HeadlessBackend& backend() const { return *backend_; }
    const ShellHandle& handle() const { return loop_.handle(); }
    DocumentId page() const { return page_; }

    std::optional<HeadlessBackend::Reply> call(const std::string& command,
                                               InvokeBody body = Json::object()) {
        return backend_->call(page_, command, std::move(body));
    }

    // The payloads of `event` that reached the page so far.
    std::vector<Json> received(const std::string& event) const {
        std::vector<Json> out;
        for (const auto& d : backend_->deliveries())
            if (d.event.at("event") == event)
                out.push_back(d.event.at("payload"));
        return out;
    }

  private:
    static ShellBuilder builder() {
        ShellBuilder made;
        made.invokeHandler(handle_command).onWindowEvent(handle_window_event);
        return made;
    }
    static Context context(bool withoutWindows) {
        Context made = generatedContext(false);
        if (withoutWindows)
            made.config.app.windows.clear();
        return made;
    }
    // `launchUrls` are handed over before the configured windows exist.
    static std::unique_ptr<HeadlessBackend> launchBackend(
        const std::optional<std::vector<std::string>>& launchUrls) {
        auto made = std::make_unique<HeadlessBackend>();
        if (launchUrls)
            made->launchWithUrls(*launchUrls);
        return made;
    }

    HeadlessLoop loop_;
    HeadlessBackend* backend_;
    DocumentId page_ = 0;
};

}  // namespace app_lib::test
