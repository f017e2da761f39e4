#pragma once

// A timer source: a one-shot or repeating timer whose handler runs on a target
// scheduler (a queue, or a VirtualScheduler in tests; a global queue when none
// is given).
//
// Like the dispatch timer sources it stands in for:
// - it is created suspended (suspend count 1); `resume` lowers the count and
//   the timer fires only while the count is zero and it is not cancelled;
// - handler calls never overlap, even on a concurrent queue: firings that fall
//   due while a call runs, or while the source is suspended, merge into one
//   further call (made when the running call ends, or on resumption);
// - after `cancel` no further call starts; a call already running ends as usual.
// Unlike them, an unbalanced resume is refused with an error rather than
// crashing, and destroying a suspended source is safe.
//
// All operations may be called from any thread, including from the handler.
// Time is the target scheduler's clock: a timer on a VirtualScheduler fires
// when the test advances it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"

namespace platform::dispatch {

inline constexpr const char* kTimerSourceErrorDomain = "platform.dispatch.TimerSource";

class TimerSource {
  public:
    enum class ErrorCode : std::int64_t {
        unbalancedResume = 1,  // resume() while not suspended
    };

    // `target` null means the global queue of default quality of service.
    explicit TimerSource(SchedulerPtr target = nullptr);
    // Cancels the source; a handler call already running ends as usual.
    ~TimerSource();

    TimerSource(const TimerSource&) = delete;
    TimerSource& operator=(const TimerSource&) = delete;

    // First firing at `deadline` (on the target's clock), then every `interval`
    // when one is given. A repeating timer that falls behind does not catch up
    // with a burst: the missed firings merge into one. `leeway` is the delay the
    // caller tolerates; this timer always aims at the deadline itself.
    // Replaces any earlier schedule.
    void schedule(Clock::time_point deadline, std::optional<Clock::duration> interval,
                  Clock::duration leeway = Clock::duration::zero());

    // Replaces the handler. A call already running keeps the old one; no later
    // call reaches it, and it is released here (outside every lock).
    void setEventHandler(std::function<void()> handler);

    void suspend();
    // Error kTimerSourceErrorDomain / unbalancedResume when not suspended.
    platform::Result<void> resume();
    void cancel();

    bool isCancelled() const;
    std::uint64_t suspendCount() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
