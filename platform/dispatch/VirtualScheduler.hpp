#pragma once

// A scheduler whose clock moves only when a test advances it, so that time
// windows, debounces and timers are tested without sleeping. Each instance has
// its own clock. Work runs on the thread that calls `advance` or `runDue`.

#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/Scheduler.hpp"

namespace platform::dispatch {

class VirtualScheduler : public Scheduler {
  public:
    VirtualScheduler() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

    Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void async(std::function<void()> work) override { asyncAfter(now(), std::move(work)); }

    void asyncAfter(Clock::time_point deadline, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        // Equal deadlines keep their order of scheduling.
        pending_.emplace(std::make_pair(deadline, sequence_++), std::move(work));
    }

    // Moves the clock forward by `duration`, running every item that falls due
    // on the way in deadline order, the clock standing at each item's deadline
    // while it runs. Items that the work schedules inside the window run too.
    void advance(Clock::duration duration) {
        Clock::time_point target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + duration;
        }
        while (runOneDueBy(target)) {
        }
        std::lock_guard lock(mutex_);
        if (now_ < target)
            now_ = target;
    }

    // Runs what is due now without moving the clock.
    void runDue() { advance(Clock::duration::zero()); }

    size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

  private:
    bool runOneDueBy(Clock::time_point target) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || pending_.begin()->first.first > target)
                return false;
            auto item = pending_.begin();
            if (now_ < item->first.first)
                now_ = item->first.first;
            work = std::move(item->second);
            pending_.erase(item);
        }
        work();
        return true;
    }

    mutable std::mutex mutex_;
    Clock::time_point now_;
    unsigned long long sequence_ = 0;
    std::map<std::pair<Clock::time_point, unsigned long long>, std::function<void()>> pending_;
};

}  // namespace platform::dispatch
