#include "platform/dispatch/TimerSource.hpp"

#include <mutex>
#include <utility>

#include "platform/dispatch/Queue.hpp"

namespace platform::dispatch {

namespace {

// A repeat interval below this would make the timer spin; it is raised to it.
constexpr Clock::duration kMinimumInterval = std::chrono::milliseconds(1);

}  // namespace

struct TimerSource::State : std::enable_shared_from_this<State> {
    explicit State(SchedulerPtr scheduler) : target(std::move(scheduler)) {}

    // Runs on the target when a scheduled deadline comes.
    void tick(std::uint64_t forGeneration, Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        if (forGeneration != generation || cancelled)
            return;
        due = true;
        if (interval) {
            Clock::time_point next = deadline + *interval;
            Clock::time_point now = target->now();
            if (next <= now)
                next = deadline + (((now - deadline) / *interval) + 1) * *interval;
            lock.unlock();
            arm(forGeneration, next);
            lock.lock();
        }
        if (inFlight || suspendCount > 0)
            return;  // merged into a later call
        inFlight = true;
        lock.unlock();
        runCalls();
    }

    // REQUIRES: runs on the target, with `inFlight` set by whoever started it.
    // Clears `inFlight` when it stops calling.
    void runCalls() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (cancelled || suspendCount > 0 || !due) {
                inFlight = false;
                return;
            }
            due = false;
            std::function<void()> call = handler;
            lock.unlock();
            if (call)
                call();
            call = nullptr;  // captures die before the lock is taken again
            lock.lock();
        }
    }

    void arm(std::uint64_t forGeneration, Clock::time_point deadline) {
        std::weak_ptr<State> weak = weak_from_this();
        target->asyncAfter(deadline, [weak, forGeneration, deadline] {
            if (auto self = weak.lock())
                self->tick(forGeneration, deadline);
        });
    }

    const SchedulerPtr target;
    mutable std::mutex mutex;
    std::function<void()> handler;
    std::uint64_t suspendCount = 1;
    bool cancelled = false;
    std::uint64_t generation = 0;
    std::optional<Clock::duration> interval;
    bool due = false;       // a firing waits to be delivered
    bool inFlight = false;  // a handler call is queued or running
};

TimerSource::TimerSource(SchedulerPtr target)
    : state_(std::make_shared<State>(target ? std::move(target) : Queue::global(QoS::default_))) {}

TimerSource::~TimerSource() {
    cancel();
}

void TimerSource::schedule(Clock::time_point deadline, std::optional<Clock::duration> interval,
                           Clock::duration /*leeway*/) {
    if (interval && *interval < kMinimumInterval)
        interval = kMinimumInterval;
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled)
            return;
        generation = ++state_->generation;
        state_->interval = interval;
        state_->due = false;
    }
    state_->arm(generation, deadline);
}

void TimerSource::setEventHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(state_->mutex);
        std::swap(state_->handler, handler);
    }
    // `handler` now holds the replaced one; released here, unlocked.
}

void TimerSource::suspend() {
    std::lock_guard lock(state_->mutex);
    ++state_->suspendCount;
}

platform::Result<void> TimerSource::resume() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->suspendCount == 0) {
            return platform::failure({kTimerSourceErrorDomain,
                                      static_cast<std::int64_t>(ErrorCode::unbalancedResume),
                                      "Resumed a timer source that was not suspended.",
                                      {},
                                      {}});
        }
        if (--state_->suspendCount > 0 || !state_->due || state_->inFlight || state_->cancelled) {
            return {};
        }
        state_->inFlight = true;
    }
    // A firing came due while suspended: deliver it now, on the target.
    auto self = state_;
    state_->target->async([self] { self->runCalls(); });
    return {};
}

void TimerSource::cancel() {
    std::function<void()> released;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        std::swap(released, state_->handler);
    }
}

bool TimerSource::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::uint64_t TimerSource::suspendCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->suspendCount;
}

}  // namespace platform::dispatch
