#pragma once

// What every executor offers to code that wants work run now or later: the
// dispatch queues, and the virtual-time scheduler that tests drive by hand.
// Time operators (collect by time, debounce) and timers take a Scheduler so
// that a test can advance their clock instead of sleeping.

#include <chrono>
#include <functional>
#include <memory>

namespace platform::dispatch {

using Clock = std::chrono::steady_clock;

class Scheduler {
  public:
    virtual ~Scheduler() = default;

    // The scheduler's own clock: real time for queues, virtual for tests.
    virtual Clock::time_point now() const = 0;

    // Runs `work` later, never on the calling stack.
    virtual void async(std::function<void()> work) = 0;

    // Runs `work` no earlier than `deadline` on this scheduler's clock.
    virtual void asyncAfter(Clock::time_point deadline, std::function<void()> work) = 0;
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

}  // namespace platform::dispatch
