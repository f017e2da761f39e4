#include "platform/shell/Runtime.hpp"

#include "platform/panic/Panic.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform::shell {

struct AsyncRuntime::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> workers;
    std::atomic<unsigned> blockingCount{0};
};

namespace {

void nameThread(const std::string& name) {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

AsyncRuntime::AsyncRuntime() : impl_(new Impl) {
    unsigned n = std::thread::hardware_concurrency();
    n = n < 2 ? 2 : (n > 4 ? 4 : n);
    for (unsigned i = 0; i < n; ++i) {
        impl_->workers.emplace_back([impl = impl_, i] {
            nameThread("shell-rt-" + std::to_string(i));
            impl->context.run();
        });
        // The workers live as long as the process; at exit they are stopped,
        // not joined, so a task that never ends does not hold the exit up.
        impl_->workers.back().detach();
    }
}

AsyncRuntime& AsyncRuntime::shared() {
    // Made on first use and never destroyed: detached tasks may still run
    // while static destructors do. At exit the loop stops taking work.
    static AsyncRuntime* runtime = [] {
        auto* made = new AsyncRuntime();
        std::atexit([] { AsyncRuntime::shared().impl_->context.stop(); });
        return made;
    }();
    return *runtime;
}

void AsyncRuntime::spawn(std::function<void()> task) {
    asio::post(impl_->context, [task = std::move(task)] {
        // A task's exception enters the panic chain and ends that task only.
        try {
            task();
        } catch (...) {
            platform::panic::report(std::current_exception());
        }
    });
}

void AsyncRuntime::spawnAfter(Duration delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->context, delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
        if (error)
            return;
        try {
            task();
        } catch (...) {
            platform::panic::report(std::current_exception());
        }
    });
}

void AsyncRuntime::spawnBlocking(std::function<void()> task) {
    unsigned index = impl_->blockingCount++;
    std::thread([task = std::move(task), index] {
        nameThread("shell-block-" + std::to_string(index % 1000));
        try {
            task();
        } catch (...) {
            platform::panic::report(std::current_exception());
        }
    }).detach();
}

void AsyncRuntime::sleep(Duration delay) {
    std::this_thread::sleep_for(delay);
}

unsigned AsyncRuntime::threads() const {
    return static_cast<unsigned>(impl_->workers.size());
}

}  // namespace platform::shell
