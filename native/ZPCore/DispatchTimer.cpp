/*
 * Validates the interval, then builds a timer source on the given queue, schedules its first
 * firing one interval after now (repeating at that interval when asked) and starts it. `state_`
 * mirrors whether the source is suspended, and `transition_` makes each check-and-change of it a
 * single step, so every suspend of the source is paired with one resume. The destructor swaps in a
 * no-op handler, resumes and then cancels, so the source is never released while suspended.
 */
#include "ZPCore/DispatchTimer.hpp"

#include <optional>

#include "platform/dispatch/Duration.hpp"

namespace ZPCore {

using platform::dispatch::Clock;
using platform::dispatch::TimerSource;

platform::Result<std::shared_ptr<DispatchTimer>> DispatchTimer::make(
    double timeInterval, platform::dispatch::SchedulerPtr queue, bool repeats,
    std::function<void()> eventHandler) {
    // A null duration from `durationFromSeconds` means the value is NaN, negative, infinite or too
    // large; such intervals fail here, so the constructor never sees them.
    if (!platform::dispatch::durationFromSeconds(timeInterval)) {
        return platform::failure(
            {kDispatchTimerErrorDomain,
             static_cast<std::int64_t>(DispatchTimerError::invalidInterval),
             "A timer interval must be a finite number of seconds between 0 and 100 years, not " +
                 std::to_string(timeInterval) + ".",
             {},
             {}});
    }
    return std::make_shared<DispatchTimer>(Passkey{}, timeInterval, std::move(queue), repeats,
                                           std::move(eventHandler));
}

// `Passkey` is private, so only `make` can construct, and the interval is already checked.
// `state_` starts as suspended so that the `resume()` at the end is the call that starts the
// source.
DispatchTimer::DispatchTimer(Passkey, double timeInterval, platform::dispatch::SchedulerPtr queue,
                             bool repeats, std::function<void()> eventHandler)
    : timeInterval_(timeInterval),
      queue_(std::move(queue)),
      repeats_(repeats),
      timer_(std::make_shared<TimerSource>(queue_)),
      state_(State::suspended) {
    auto source = timer_.get();
    Clock::duration interval = *platform::dispatch::durationFromSeconds(timeInterval_);
    // The source's own clock: the queue's, or a test's virtual one.
    Clock::time_point now = queue_ ? queue_->now() : Clock::now();
    // For example, 0.5 repeating fires at now+0.5 s and then every 0.5 s; one-shot gets no period.
    // The leeway is zero.
    source->schedule(now + interval,
                     repeats_ ? std::optional<Clock::duration>(interval) : std::nullopt,
                     Clock::duration::zero());
    // A null handler becomes a do-nothing call.
    source->setEventHandler([handler = std::move(eventHandler)] {
        if (handler)
            handler();
    });
    resume();
}

DispatchTimer::~DispatchTimer() {
    auto source = timer_.get();
    // A no-op replaces the handler first, so the resume below cannot start a call of the user's
    // handler.
    source->setEventHandler([] {});
    resume();
    source->cancel();
}

bool DispatchTimer::isSuspended() const {
    return state_.get() == State::suspended;
}

void DispatchTimer::cancel() {
    timer_.get()->cancel();
}

void DispatchTimer::resume() {
    std::lock_guard lock(transition_);
    if (state_.get() == State::resumed)
        return;
    state_.set(State::resumed);
    // Balanced by construction: only a suspended state leads here.
    (void)timer_.get()->resume();
}

void DispatchTimer::pause() {
    std::lock_guard lock(transition_);
    if (state_.get() != State::resumed)
        return;
    state_.set(State::suspended);
    timer_.get()->suspend();
}

}  // namespace ZPCore
