#pragma once

// A one-shot or repeating timer that starts on creation and can be paused,
// resumed and cancelled from any thread, including from its own handler.
//
// It keeps track of whether its timer source is suspended, so that suspensions
// and resumptions of the source always balance and the source is never let go
// while suspended. Cancelling is final for the source but does not change the
// paused/resumed state: pause and resume keep balancing after a cancel.
//
// The handler runs on the given queue (a global queue when none is given),
// never on the caller's thread, and its calls never overlap: firings that fall
// due while a call runs merge into the next call. A call already running when
// the timer is paused, cancelled or destroyed runs to its end; after a pause no
// further call starts until resume(), after a cancel or destruction none at all.
// Tests pass a VirtualScheduler as the queue to drive the clock.

#include <functional>
#include <memory>
#include <mutex>

#include "ZPCore/ThreadSafe.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/error/Error.hpp"

namespace ZPCore {

inline constexpr const char* kDispatchTimerErrorDomain = "ZPCore.DispatchTimer";

enum class DispatchTimerError : std::int64_t {
    // The interval is NaN, negative, infinite or beyond a century.
    invalidInterval = 1,
};

// What a dispatch timer offers. Creation is DispatchTimer::make.
class DispatchTiming {
  public:
    virtual ~DispatchTiming() = default;
    virtual void cancel() = 0;
    virtual void resume() = 0;
    virtual void pause() = 0;
};

class DispatchTimer final : public DispatchTiming {
    struct Passkey {};

  public:
    // Creates, schedules and starts the timer: the first firing comes
    // `timeInterval` seconds after creation (not at once), then every
    // `timeInterval` seconds when `repeats`. A zero interval fires at once;
    // repeating, it is raised to a millisecond. `queue` null: a global queue.
    // Error kDispatchTimerErrorDomain / invalidInterval for a bad interval.
    static platform::Result<std::shared_ptr<DispatchTimer>> make(
        double timeInterval, platform::dispatch::SchedulerPtr queue, bool repeats,
        std::function<void()> eventHandler = nullptr);

    DispatchTimer(Passkey, double timeInterval, platform::dispatch::SchedulerPtr queue,
                  bool repeats, std::function<void()> eventHandler);
    // Drops the handler, resumes a paused source and cancels it.
    ~DispatchTimer() override;

    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    bool isSuspended() const;
    void cancel() override;
    // Undoes any number of consecutive pauses; does nothing when not paused.
    void resume() override;
    // Does nothing when already paused.
    void pause() override;

    double timeInterval() const { return timeInterval_; }
    bool repeats() const { return repeats_; }

  private:
    enum class State { suspended, resumed };

    const double timeInterval_;
    const platform::dispatch::SchedulerPtr queue_;
    const bool repeats_;
    const ThreadSafe<std::shared_ptr<platform::dispatch::TimerSource>> timer_;
    const ThreadSafe<State> state_;
    // Makes the test of `state_`, its change and the matching call on the
    // source one step, so every change is paired with exactly one call.
    std::mutex transition_;
};

}  // namespace ZPCore
