#pragma once

// A shell on the headless backend with its loop on a thread of its own (the
// main thread of the test's shell), the application's plugins set up, and a
// fake page to call from.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"

namespace platform::shell::test {

inline const Origin kRemote = Origin::parse("https://app.example.com");

class ShellFixture : public ::testing::Test {
  protected:
    // The application's plugins, in the application's order, but for its
    // "updater", which stands above the shell: without it the shell answers
    // that plugin's commands as not found, as the plugin itself does.
    static ShellBuilder& addPlugins(ShellBuilder& builder, std::vector<LogRecord>* logs,
                                    std::mutex* logMutex) {
        builder.plugin(makeAutostartPlugin())
            .plugin(makeClipboardPlugin())
            .plugin(makeOsPlugin())
            .plugin(makeOpenerPlugin())
            .plugin(makeProcessPlugin())
            .plugin(makeLogPlugin(LevelFilter::debug, [logs, logMutex](const LogRecord& r) {
                std::lock_guard lock(*logMutex);
                logs->push_back(r);
            }));
        return builder;
    }

    void start(ShellBuilder builder, Context context = generatedContext(false)) {
        auto backend = std::make_unique<HeadlessBackend>();
        backend_ = backend.get();
        builder.installLocation("/opt/zephandor/zephandor");
        auto built = builder.build(std::move(context), std::move(backend));
        ASSERT_TRUE(built) << built.error().debug();
        app_.emplace(std::move(*built));
        handle_ = app_->handle();
        loop_ = std::thread([this] {
            try {
                exitCode_ = app_->run([this](const ShellHandle&, const RunEvent& event) {
                    std::lock_guard lock(eventsMutex_);
                    runEvents_.push_back(event);
                });
            } catch (const platform::panic::Unwinding& panic) {
                failure_ = panic.info().message;
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
        });
        ASSERT_TRUE(backend_->waitUntilRunning());
        backend_->onMain([] {});
    }

    void startDefault(CommandHandler handler = {}) {
        ShellBuilder builder;
        if (handler)
            builder.invokeHandler(std::move(handler));
        addPlugins(builder, &logs_, &logMutex_);
        start(std::move(builder));
    }

    void TearDown() override {
        if (backend_)
            backend_->exit(0);
        if (loop_.joinable())
            loop_.join();
    }

    std::vector<RunEvent> runEvents() {
        std::lock_guard lock(eventsMutex_);
        return runEvents_;
    }

    HeadlessBackend* backend_ = nullptr;
    std::optional<ShellApp> app_;
    ShellHandle handle_;
    std::thread loop_;
    int exitCode_ = -1;
    std::string failure_;
    std::mutex eventsMutex_;
    std::vector<RunEvent> runEvents_;
    std::mutex logMutex_;
    std::vector<LogRecord> logs_;
};

}  // namespace platform::shell::test
