#pragma once

// One launch of the application's shell on the headless backend, its loop on
// a thread of its own, with the application's log records captured.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"
#include "src/log/Log.hpp"

namespace app_lib::test {

using namespace platform::shell;
using namespace std::chrono_literals;

// The application's log, recorded for the test.
class LogRecorder {
  public:
    LogRecorder() {
        log::setSink([this](const log::Record& record) {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            changed_.notify_all();
        });
    }
    ~LogRecorder() { log::setSink({}); }

    std::vector<log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records())
            out.push_back(r.message);
        return out;
    }
    std::size_t count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& r : records())
            n += r.message == message;
        return n;
    }
    // Waits (generously) until `message` has been logged `times` times.
    bool waitFor(const std::string& message, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            std::size_t n = 0;
            for (const auto& r : records_)
                n += r.message == message;
            return n >= times;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<log::Record> records_;
};

// A shell built on the headless backend with its loop on a thread of its
// own; the loop is ended and joined when this goes.
class HeadlessLoop {
  public:
    HeadlessLoop(ShellBuilder builder, Context context, std::unique_ptr<HeadlessBackend> backend,
                 RunEventCallback callback = {}) {
        backend_ = backend.get();
        auto built = builder.build(std::move(context), std::move(backend));
        if (!built) {
            ADD_FAILURE() << built.error().debug();
            backend_ = nullptr;
            return;
        }
        app_.emplace(std::move(*built));
        handle_ = app_->handle();
        loop_ = std::thread([this, callback = std::move(callback)] {
            try {
                app_->run(callback);
            } catch (const platform::panic::Unwinding& panic) {
                ADD_FAILURE() << "the loop ended with a panic: " << panic.info().message;
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the loop ended with " << e.what();
            }
        });
        EXPECT_TRUE(backend_->waitUntilRunning());
        backend_->onMain([] {});
    }
    ~HeadlessLoop() { end(); }
    HeadlessLoop(const HeadlessLoop&) = delete;
    HeadlessLoop& operator=(const HeadlessLoop&) = delete;

    // Ends the loop and waits for it.
    void end() {
        if (backend_)
            backend_->exit(0);
        if (loop_.joinable())
            loop_.join();
    }

    // Null when the build failed.
    HeadlessBackend* backend() const { return backend_; }
    const ShellHandle& handle() const { return handle_; }

  private:
    HeadlessBackend* backend_ = nullptr;
    std::optional<ShellApp> app_;
    ShellHandle handle_;
    std::thread loop_;
};

class Launch {
  public:
    explicit Launch(Context context = generatedContext(false))
        : loop_(builder(), std::move(context), std::make_unique<HeadlessBackend>()),
          backend_(loop_.backend()) {}

    const ShellHandle& handle() const { return loop_.handle(); }
    HeadlessBackend& backend() const { return *backend_; }

    // Runs `work` on the shell's main thread and waits for it.
    template <class F>
    auto onMain(F work) {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            backend_->onMain(work);
        } else {
            std::optional<R> out;
            backend_->onMain([&] { out.emplace(work()); });
            return *out;
        }
    }

    // Waits (generously) until `predicate` holds on the main thread.
    bool waitUntil(const std::function<bool()>& predicate) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (onMain(predicate))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

  private:
    static ShellBuilder builder() {
        ShellBuilder made;
        made.plugin(makeAutostartPlugin()).installLocation("/opt/zephandor/zephandor");
        return made;
    }
    HeadlessLoop loop_;
    HeadlessBackend* backend_;
};

}  // namespace app_lib::test
