/*
 * Wraps an operation queue that is either serial (at most one operation at a time) or concurrent.
 * The `perform` variants wrap work in an operation: a plain block; an "async" block that runs on
 * the shared worker pool while the queue thread blocks on a semaphore until it returns; or a
 * result-returning block whose error goes to a catch handler. `schedule` arms timed firings on a
 * timing scheduler; each firing enqueues one operation, but only once the operation of the
 * previous firing has finished. The last `ScheduledTask` handle keeps the schedule alive, and
 * firings hold it only weakly.
 */
#include "ZPCore/TaskQueue.hpp"

#include "platform/dispatch/Duration.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/WorkerPool.hpp"

namespace ZPCore {

using platform::dispatch::Clock;
using platform::dispatch::OperationQueue;
using platform::dispatch::Semaphore;

platform::Error makeTaskQueueError(TaskQueueError code) {
    switch (code) {
        case TaskQueueError::cancelled:
            return {kTaskQueueErrorDomain,
                    static_cast<std::int64_t>(code),
                    "The operation was cancelled before it started.",
                    {},
                    {}};
        case TaskQueueError::wouldDeadlock:
            return {kTaskQueueErrorDomain,
                    static_cast<std::int64_t>(code),
                    "A synchronous operation was requested from an operation of the same serial "
                    "queue, where it could never start.",
                    {},
                    {}};
    }
    // Reached only for a value outside the listed cases; the description is then empty.
    return {kTaskQueueErrorDomain, static_cast<std::int64_t>(code), "", {}, {}};
}

namespace detail {

void runAsyncWork(std::function<void()> work) {
    platform::dispatch::WorkerPool::shared().run(std::move(work));
}

}  // namespace detail

namespace {

// Starts the asynchronous work and keeps the queue thread blocked (not
// spinning) until it has returned.
class BlockOperationAsync final : public platform::dispatch::Operation {
  public:
    explicit BlockOperationAsync(std::function<void()> work) : work_(std::move(work)) {}

    // Also what a scheduled firing runs, directly on its own thread.
    static void runAndWait(const std::function<void()>& work) {
        Semaphore semaphore;
        detail::runAsyncWork([&] {
            // A null `work` still signals, or the wait below would never return.
            if (work)
                work();
            semaphore.signal();
        });
        // Blocks the queue thread until the pool has run the work, so the operation counts as
        // finished only after the work itself has.
        semaphore.wait();
    }

  protected:
    void main() override { runAndWait(work_); }

  private:
    std::function<void()> work_;
};

class BlockOperationAsyncThrows final : public platform::dispatch::Operation {
  public:
    BlockOperationAsyncThrows(std::function<platform::Result<void>()> work,
                              std::function<void(const platform::Error&)> catchHandler)
        : work_(std::move(work)), catchHandler_(std::move(catchHandler)) {}

  protected:
    // Same wait as `runAndWait`. A failed result goes to the catch handler on the worker thread,
    // and the semaphore is signalled in every case.
    void main() override {
        Semaphore semaphore;
        detail::runAsyncWork([&] {
            if (work_) {
                platform::Result<void> result = work_();
                if (!result && catchHandler_)
                    catchHandler_(result.error());
            }
            semaphore.signal();
        });
        semaphore.wait();
    }

  private:
    std::function<platform::Result<void>()> work_;
    std::function<void(const platform::Error&)> catchHandler_;
};

// One schedule(): firings chained through the timing scheduler, each holding
// the state only weakly so that the last ScheduledTask handle ends them.
class ScheduleState final : public detail::ScheduleControl,
                            public std::enable_shared_from_this<ScheduleState> {
  public:
    ScheduleState(std::weak_ptr<OperationQueue> queue, platform::dispatch::SchedulerPtr timing,
                  std::optional<Clock::duration> stride, std::function<void()> work)
        : queue_(std::move(queue)),
          timing_(std::move(timing)),
          stride_(stride),
          work_(std::move(work)) {}

    // The weak capture means a firing that comes due after the last handle is gone does nothing.
    void arm(Clock::time_point due) {
        std::weak_ptr<ScheduleState> weak = weak_from_this();
        timing_->asyncAfter(due, [weak, due] {
            if (auto self = weak.lock())
                self->fire(due);
        });
    }

  private:
    void fire(Clock::time_point due) {
        if (cancelled.load())
            return;
        auto queue = queue_.lock();
        if (!queue)
            return;
        auto previous = previous_.lock();
        // While the previous firing's operation is still queued or running, this firing adds none,
        // so firings that fall due in the meantime are dropped, not stacked.
        if (!previous || previous->isFinished()) {
            auto weak = weak_from_this();
            auto work = work_;
            auto operation = std::make_shared<platform::dispatch::BlockOperation>([weak, work] {
                auto self = weak.lock();
                if (!self || self->cancelled.load())
                    return;
                self.reset();  // the handle alone decides how long the schedule lives
                BlockOperationAsync::runAndWait(work);
            });
            previous_ = operation;
            (void)queue->addOperation(operation);
        }
        if (!stride_)
            return;
        Clock::time_point next = due + *stride_;
        Clock::time_point now = timing_->now();
        // This skips firings that were missed. Example: due 0 s, stride 1 s, now 3.5 s; the next
        // time is 0 + (3 + 1) × 1 = 4 s, not 1 s. Durations divide as integers.
        if (next <= now)
            next = due + (((now - due) / *stride_) + 1) * *stride_;
        arm(next);
    }

    const std::weak_ptr<OperationQueue> queue_;
    const platform::dispatch::SchedulerPtr timing_;
    const std::optional<Clock::duration> stride_;
    const std::function<void()> work_;
    // Touched only by firings, which follow one another.
    std::weak_ptr<platform::dispatch::Operation> previous_;
};

}  // namespace

// With no timing scheduler given, a global queue at default QoS serves. Serial means a limit of 1.
TaskQueue::TaskQueue(bool concurrent, QoS qos, platform::dispatch::SchedulerPtr timing)
    : queue_(OperationQueue::make()),
      timing_(timing ? std::move(timing) : platform::dispatch::Queue::global(QoS::default_)) {
    (void)queue_->setMaxConcurrentOperationCount(
        concurrent ? OperationQueue::kDefaultMaxConcurrentOperationCount : 1);
    queue_->setQualityOfService(qos);
}

TaskQueue::~TaskQueue() = default;

bool TaskQueue::isCurrentQueue() const {
    return OperationQueue::current() == queue_.get();
}

// Dependencies are added before the operation is queued, so it cannot start before they complete.
OperationPtr TaskQueue::add(OperationPtr operation, const Operations& afterAllComplete) {
    for (const auto& dependency : afterAllComplete)
        operation->addDependency(dependency);
    (void)queue_->addOperation(operation);  // always a new operation
    return operation;
}

OperationPtr TaskQueue::perform(std::function<void()> work, const Operations& afterAllComplete) {
    return add(std::make_shared<platform::dispatch::BlockOperation>(std::move(work)),
               afterAllComplete);
}

OperationPtr TaskQueue::perform(Async work, const Operations& afterAllComplete) {
    return add(std::make_shared<BlockOperationAsync>(std::move(work.work)), afterAllComplete);
}

OperationPtr TaskQueue::perform(std::function<platform::Result<void>()> work,
                                const Operations& afterAllComplete,
                                std::function<void(const platform::Error&)> andCatch) {
    return add(std::make_shared<BlockOperationAsyncThrows>(std::move(work), std::move(andCatch)),
               afterAllComplete);
}

OperationPtr TaskQueue::performIgnoringThrows(std::function<platform::Result<void>()> work,
                                              const Operations& afterAllComplete) {
    return perform(std::move(work), afterAllComplete, [](const platform::Error&) {});
}

// An interval that gives no valid duration, or that is zero or negative, makes a one-shot firing
// at `after`. For example, an interval of 0 fires once.
ScheduledTask TaskQueue::schedule(Clock::time_point after, double interval, double /*tolerance*/,
                                  std::function<void()> work) {
    std::optional<Clock::duration> stride = platform::dispatch::durationFromSeconds(interval);
    if (stride && *stride <= Clock::duration::zero())
        stride.reset();
    auto state = std::make_shared<ScheduleState>(queue_, timing_, stride, std::move(work));
    state->arm(after);
    return ScheduledTask(state);
}

void TaskQueue::cancelAllOperations() {
    queue_->cancelAllOperations();
}

// Inside one of this queue's own operations it returns at once, because waiting would include the
// caller's own operation. It waits only for the operations present at the moment of the call;
// operations added later are not waited for.
void TaskQueue::flushAndWait() {
    if (isCurrentQueue())
        return;
    for (const auto& operation : queue_->operations())
        operation->waitUntilFinished();
}

std::size_t TaskQueue::operationCount() const {
    return queue_->operationCount();
}

// True only when called from an operation of this queue while the queue is serial.
bool TaskQueue::wouldDeadlock() const {
    return isCurrentQueue() && queue_->maxConcurrentOperationCount() == 1;
}

// Passes on the queue's own result for the given limit.
platform::Result<void> ConcurrentTaskQueue::setConcurrencyLimit(int limit) {
    return queue_->setMaxConcurrentOperationCount(limit);
}

}  // namespace ZPCore
