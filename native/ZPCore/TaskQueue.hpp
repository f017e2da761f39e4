#pragma once

// Task queues: closures, above all asynchronous ones, run as operations of an
// operation queue, with dependencies.
//
// An asynchronous closure is a function that may block. It runs on the worker
// pool while the operation's queue thread waits for it on a semaphore, so on a
// SerialTaskQueue the next operation starts only after the previous
// asynchronous work has completely finished. A throwing closure returns
// platform::Result; its error is the thrown error.
//
// performSync blocks its caller until the closure has run and hands back what
// it returned. Its operation finishes as soon as the closure has started, so
// on a serial queue an operation queued after it may begin while it runs. When
// its operation is cancelled before it starts, the caller gets the error
// kTaskQueueErrorDomain / TaskQueueError::cancelled at once.
//
// Every operation may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"

namespace ZPCore {

using platform::dispatch::QoS;
using OperationPtr = std::shared_ptr<platform::dispatch::Operation>;
using Operations = std::vector<OperationPtr>;

inline constexpr const char* kTaskQueueErrorDomain = "ZPCore.TaskQueue";

enum class TaskQueueError : std::int64_t {
    // The performSync operation was cancelled before its closure started.
    cancelled = 1,
    // performSync from an operation of the same queue of width 1: the new
    // operation could never start while the caller waits for it.
    wouldDeadlock = 2,
};

platform::Error makeTaskQueueError(TaskQueueError code);

// Marks a closure as asynchronous: `queue.perform(Async([] { ... }))`.
class Async {
  public:
    template <class F>
    explicit Async(F&& work) : work(std::forward<F>(work)) {}
    std::function<void()> work;
};

namespace detail {
// What a ScheduledTask controls; the schedule's firings hold it only weakly.
struct ScheduleControl {
    virtual ~ScheduleControl() = default;
    std::atomic<bool> cancelled{false};
};
}  // namespace detail

// What schedule(after:interval:tolerance:_:) returns. Cancelling it, or letting
// the last handle go, stops further firings; a run already started ends as usual.
class ScheduledTask {
  public:
    ScheduledTask() = default;
    ~ScheduledTask() { cancel(); }
    ScheduledTask(ScheduledTask&& other) noexcept = default;
    ScheduledTask& operator=(ScheduledTask&& other) noexcept {
        if (this != &other) {
            cancel();
            control_ = std::move(other.control_);
        }
        return *this;
    }
    ScheduledTask(const ScheduledTask&) = delete;
    ScheduledTask& operator=(const ScheduledTask&) = delete;

    void cancel() {
        if (control_)
            control_->cancelled.store(true);
    }
    bool isCancelled() const { return !control_ || control_->cancelled.load(); }

  private:
    friend class TaskQueue;
    explicit ScheduledTask(std::shared_ptr<detail::ScheduleControl> control)
        : control_(std::move(control)) {}
    std::shared_ptr<detail::ScheduleControl> control_;
};

namespace detail {

template <class R>
struct SyncValue {
    using type = R;
};
template <class T>
struct SyncValue<platform::Result<T>> {
    using type = T;
};

// The one-shot hand-over between a performSync caller and its closure.
template <class T>
class Continuation {
  public:
    void resume(platform::Result<T> result) {
        {
            std::lock_guard lock(mutex_);
            if (result_)
                return;  // exactly once: the first resumption wins
            result_.emplace(std::move(result));
        }
        changed_.notify_all();
    }
    platform::Result<T> wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return result_.has_value(); });
        return std::move(*result_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<platform::Result<T>> result_;
};

// Runs `work` on the worker pool; on the calling thread once the pool has shut
// down at exit, so that nothing waits for good.
void runAsyncWork(std::function<void()> work);

// The operation behind performSync: starts the closure on the worker pool and
// finishes at once; the closure resumes the caller when it returns.
class CheckedOperation final : public platform::dispatch::Operation {
  public:
    explicit CheckedOperation(std::function<void()> start) : start_(std::move(start)) {}

    bool hasStarted() const { return started_.load(); }

  protected:
    void main() override {
        started_.store(true);
        auto start = std::move(start_);
        runAsyncWork(std::move(start));
    }

  private:
    std::function<void()> start_;
    std::atomic<bool> started_{false};
};

}  // namespace detail

// Dropping a task queue neither cancels nor waits for its operations: they run
// to their end.
class TaskQueue {
  public:
    // `timing` is the clock of schedule(); null means real time. Tests pass a
    // VirtualScheduler.
    TaskQueue(bool concurrent, QoS qos, platform::dispatch::SchedulerPtr timing = nullptr);
    virtual ~TaskQueue();

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // True when the calling code runs in an operation of this queue (not on
    // the worker threads of its asynchronous work).
    bool isCurrentQueue() const;

    // A synchronous closure, run on the queue's thread.
    OperationPtr perform(std::function<void()> work, const Operations& afterAllComplete = {});

    // An asynchronous closure; the operation finishes when it has returned.
    OperationPtr perform(Async work, const Operations& afterAllComplete = {});

    // An asynchronous throwing closure. On failure `andCatch` receives the error
    // once, on the thread where the work ended, before the operation finishes.
    OperationPtr perform(std::function<platform::Result<void>()> work,
                         const Operations& afterAllComplete,
                         std::function<void(const platform::Error&)> andCatch);

    // As above, with the error dropped.
    OperationPtr performIgnoringThrows(std::function<platform::Result<void>()> work,
                                       const Operations& afterAllComplete = {});

    // Runs the asynchronous closure `work` as an operation and blocks until it
    // has returned. `work` returns void, a value, Result<void> or Result<T>;
    // performSync returns Result<void> or Result<T>: the closure's value or
    // error, or a TaskQueueError when the closure never ran.
    template <class F>
    auto performSync(F work, const Operations& afterAllComplete = {})
        -> platform::Result<typename detail::SyncValue<std::invoke_result_t<F&>>::type>;

    // Runs the asynchronous closure `work` first at `after` (on the timing
    // clock), then every `interval` seconds, each run as an operation of this
    // queue that lasts until the closure has returned. A firing that comes while
    // the previous run is still queued or running is skipped. An interval that
    // is not a positive finite number of seconds makes it run once.
    // `tolerance` (seconds) is accepted for the caller's intent; runs aim at
    // their due time.
    ScheduledTask schedule(platform::dispatch::Clock::time_point after, double interval,
                           double tolerance, std::function<void()> work);

    // Operations not yet started never run (a performSync caller among them
    // gets TaskQueueError::cancelled); running ones run to their end.
    void cancelAllOperations();

    // Waits until every operation queued before the call has finished (later
    // ones are not waited for). Called from an operation of this queue, it
    // returns at once rather than wait for itself.
    void flushAndWait();

    // Operations queued or running.
    std::size_t operationCount() const;

  protected:
    const std::shared_ptr<platform::dispatch::OperationQueue> queue_;

  private:
    OperationPtr add(OperationPtr operation, const Operations& afterAllComplete);
    bool wouldDeadlock() const;

    const platform::dispatch::SchedulerPtr timing_;
};

class SerialTaskQueue : public TaskQueue {
  public:
    explicit SerialTaskQueue(QoS qos = QoS::default_,
                             platform::dispatch::SchedulerPtr timing = nullptr)
        : TaskQueue(false, qos, std::move(timing)) {}

    // True while an operation is queued or running.
    bool isBusy() const { return operationCount() != 0; }
};

class ConcurrentTaskQueue : public TaskQueue {
  public:
    explicit ConcurrentTaskQueue(QoS qos = QoS::default_,
                                 platform::dispatch::SchedulerPtr timing = nullptr)
        : TaskQueue(true, qos, std::move(timing)) {}

    // -1 restores the default width; 0 holds every operation until raised.
    // Error (platform.dispatch.OperationQueue, invalidConcurrencyLimit) below -1.
    platform::Result<void> setConcurrencyLimit(int limit);
};

// --- template implementation ---

template <class F>
auto TaskQueue::performSync(F work, const Operations& afterAllComplete)
    -> platform::Result<typename detail::SyncValue<std::invoke_result_t<F&>>::type> {
    using R = std::invoke_result_t<F&>;
    using T = typename detail::SyncValue<R>::type;
    if (wouldDeadlock())
        return platform::failure(makeTaskQueueError(TaskQueueError::wouldDeadlock));

    auto continuation = std::make_shared<detail::Continuation<T>>();
    auto operation = std::make_shared<detail::CheckedOperation>(
        [continuation, work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<R>) {
                work();
                continuation->resume({});
            } else {
                continuation->resume(platform::Result<T>(work()));
            }
        });
    // Finishing without having started means it was cancelled first; after a
    // start this resumption loses to the closure's own.
    std::weak_ptr<detail::Continuation<T>> weak = continuation;
    std::weak_ptr<detail::CheckedOperation> weakOperation = operation;
    operation->setCompletionBlock([weak, weakOperation] {
        auto pending = weak.lock();
        auto finished = weakOperation.lock();
        if (pending && finished && !finished->hasStarted()) {
            pending->resume(platform::failure(makeTaskQueueError(TaskQueueError::cancelled)));
        }
    });
    add(operation, afterAllComplete);
    return continuation->wait();
}

}  // namespace ZPCore
