#pragma once

// The shell's async runtime: a small Asio thread pool made on first use.
// Tasks are plain callables (Debian's clang 14 cannot compile C++20
// coroutines against libstdc++ 12, so no awaitables cross this interface).
// At exit the pool stops without waiting for detached tasks (the update loop
// never ends); a task still running then is cut off with the process.

#include <chrono>
#include <functional>

namespace platform::shell {

class AsyncRuntime {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // The process's runtime, made on first use and never destroyed.
    static AsyncRuntime& shared();

    // Runs `task` on a worker, detached. Any thread.
    void spawn(std::function<void()> task);
    // Runs `task` on a worker once `delay` has passed on the monotonic clock;
    // no worker is held while waiting. Any thread.
    void spawnAfter(Duration delay, std::function<void()> task);
    // Runs `task`, which may block for long, on a thread of its own so that
    // it holds no worker of the pool. Any thread.
    void spawnBlocking(std::function<void()> task);
    // Blocks the calling task for `delay`. Meant for the inside of a blocking
    // section; inside an ordinary task prefer spawnAfter.
    static void sleep(Duration delay);

    // Worker threads (for tests and diagnostics).
    unsigned threads() const;

    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  private:
    AsyncRuntime();
    ~AsyncRuntime() = default;
    struct Impl;
    Impl* impl_;  // deliberately never freed: its threads may still run at exit
};

}  // namespace platform::shell
