#pragma once

// One launch of the application as start-up wires it (its command handler,
// window-event listener and run-event callback) on the headless backend, the
// loop on a thread of its own, and a page in the window "main".

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/Commands.hpp"
#include "src/lib/RunEvents.hpp"
#include "tests/src/AppFixture.hpp"

namespace app_lib::test {

inline const Origin kAppOrigin = Origin::parse("https://app.example.com");

class AppLaunch {
public:
    // `launchUrls`: handed over before the configured windows exist (a cold
    // start). `withoutWindows`: "main" never exists.
    explicit AppLaunch(std::optional<std::vector<std::string>> launchUrls = std::nullopt, bool withoutWindows = false) {
        Context context = generatedContext(false);
        if (withoutWindows) context.config.app.windows.clear();
        auto backend = std::make_unique<HeadlessBackend>();
        backend_ = backend.get();
        if (launchUrls) backend_->launchWithUrls(*launchUrls);
        ShellBuilder builder;
        builder.invokeHandler(handle_command).onWindowEvent(handle_window_event);
        auto built = builder.build(std::move(context), std::move(backend));
        if (!built) {
            ADD_FAILURE() << built.error().debug();
            return;
        }
        app_.emplace(std::move(*built));
        handle_ = app_->handle();
        loop_ = std::thread([this] {
            try {
                app_->run(handle_run_event);
            } catch (const platform::panic::Unwinding& panic) {
                ADD_FAILURE() << "the loop ended with a panic: " << panic.info().message;
            }
        });
        EXPECT_TRUE(backend_->waitUntilRunning());
        backend_->onMain([] {});
        page_ = backend_->openDocument("main", kAppOrigin);
    }
    ~AppLaunch() {
        if (backend_) backend_->exit(0);
        if (loop_.joinable()) loop_.join();
    }

    HeadlessBackend& backend() const { return *backend_; }
    const ShellHandle& handle() const { return handle_; }
    DocumentId page() const { return page_; }

    std::optional<HeadlessBackend::Reply> call(const std::string& command, InvokeBody body = Json::object()) {
        return backend_->call(page_, command, std::move(body));
    }

    // The payloads of `event` that reached the page so far.
    std::vector<Json> received(const std::string& event) const {
        std::vector<Json> out;
        for (const auto& d : backend_->deliveries())
            if (d.event.at("event") == event) out.push_back(d.event.at("payload"));
        return out;
    }

private:
    HeadlessBackend* backend_ = nullptr;
    std::optional<ShellApp> app_;
    ShellHandle handle_;
    std::thread loop_;
    DocumentId page_ = 0;
};

}  // namespace app_lib::test
