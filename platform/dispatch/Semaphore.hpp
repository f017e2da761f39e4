#pragma once

// A counting semaphore: `signal` adds one, `wait` takes one, blocking (not
// spinning) while the count is zero.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/dispatch/Scheduler.hpp"

namespace platform::dispatch {

class Semaphore {
  public:
    // REQUIRES: initial >= 0 (a negative count is taken as zero).
    explicit Semaphore(std::int64_t initial = 0) : count_(initial < 0 ? 0 : initial) {}

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal() {
        // Notifying under the lock: a waiter often owns the semaphore on its
        // stack and destroys it as soon as its wait returns.
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return count_ > 0; });
        --count_;
    }

    // True when a unit was taken before `timeout` ran out.
    template <class Rep, class Period>
    bool wait(std::chrono::duration<Rep, Period> timeout) {
        return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
    }

    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return count_ > 0; }))
            return false;
        --count_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t count_;
};

}  // namespace platform::dispatch
