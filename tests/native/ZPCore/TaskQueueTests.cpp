/*
 * Tests serial and concurrent task queues that run closures as operations. A closure is either
 * synchronous or wrapped in Async, whose work runs on the shared worker pool. Semaphores and
 * atomics hold operations open so the tests can check order. A serial queue starts the next
 * closure only after the previous one returns, and a concurrent one runs work side by side up to
 * its limit. Other tests check dependencies, cancellation of waiting work, the optional catch
 * handler, and each kind of result performSync hands back, including cancellation and deadlock
 * errors. The schedule tests drive repeated firings on a virtual clock and settle each step by
 * flushing the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZPCore/TaskQueue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/dispatch/WorkerPool.hpp"

using namespace std::chrono_literals;
using platform::Error;
using platform::Result;
using platform::dispatch::Semaphore;
using platform::dispatch::VirtualScheduler;
using ZPCore::Async;
using ZPCore::ConcurrentTaskQueue;
using ZPCore::SerialTaskQueue;
using ZPCore::TaskQueueError;

namespace {

constexpr auto kDeadline = 10s;

// A fixed error, so caught and returned errors can be compared for equality.
Error someError() {
    return Error{"test", 42, "it failed", {}, {}};
}

TEST(SerialTaskQueue, NextAsyncClosureStartsOnlyAfterThePreviousHasReturned) {
    SerialTaskQueue queue;
    Semaphore firstStarted, releaseFirst, secondDone;
    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondSawFirstReturned{false};
    queue.perform(Async([&] {
        firstStarted.signal();
        releaseFirst.wait();
        // The sleep after release widens the gap, so a second closure started too early would read
        // false.
        std::this_thread::sleep_for(10ms);
        firstReturned = true;
    }));
    queue.perform(Async([&] {
        secondSawFirstReturned = firstReturned.load();
        secondDone.signal();
    }));
    // Both calls returned while the first closure is still blocked.
    ASSERT_TRUE(firstStarted.wait(kDeadline));
    // This wait must time out, because the second closure cannot start while the first is blocked.
    EXPECT_FALSE(secondDone.wait(20ms));
    releaseFirst.signal();
    ASSERT_TRUE(secondDone.wait(kDeadline));
    EXPECT_TRUE(secondSawFirstReturned);
}

TEST(SerialTaskQueue, AsyncWorkRunsOnTheWorkerPoolWhileTheQueueWaits) {
    SerialTaskQueue queue;
    std::promise<std::pair<bool, bool>> seen;
    queue.perform(Async([&] {
        seen.set_value(
            {platform::dispatch::WorkerPool::shared().isWorkerThread(), queue.isCurrentQueue()});
    }));
    // true then false shows that the Async closure ran on a pool worker and outside the queue's
    // own current context.
    auto [onWorker, current] = seen.get_future().get();
    EXPECT_TRUE(onWorker);
    EXPECT_FALSE(current);  // the async work is not on the queue's thread
}

TEST(SerialTaskQueue, IsCurrentQueueOnlyInsideItsSynchronousOperations) {
    SerialTaskQueue queue;
    SerialTaskQueue other;
    EXPECT_FALSE(queue.isCurrentQueue());
    std::promise<std::pair<bool, bool>> seen;
    // A plain closure runs as a synchronous operation, and inside it isCurrentQueue is true only
    // for this queue.
    queue.perform([&] { seen.set_value({queue.isCurrentQueue(), other.isCurrentQueue()}); });
    auto [current, otherCurrent] = seen.get_future().get();
    EXPECT_TRUE(current);
    EXPECT_FALSE(otherCurrent);
}

TEST(SerialTaskQueue, IsBusyWhileAnOperationIsQueuedOrRunning) {
    SerialTaskQueue queue;
    EXPECT_FALSE(queue.isBusy());
    Semaphore release;
    auto running = queue.perform(Async([&] { release.wait(); }));
    auto queued = queue.perform([] {});
    // One operation is blocked while running and one waits behind it, so the queue is busy.
    EXPECT_TRUE(queue.isBusy());
    release.signal();
    queued->waitUntilFinished();
    // The queue forgets an operation as it finishes; poll briefly for that.
    for (int i = 0; i < 1000 && queue.isBusy(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(queue.isBusy());
}

TEST(ConcurrentTaskQueue, AfterAllCompleteWaitsForARunningOperation) {
    ConcurrentTaskQueue queue;
    Semaphore started, release;
    std::atomic<bool> firstReturned{false};
    auto first = queue.perform(Async([&] {
        started.signal();
        release.wait();
        firstReturned = true;
    }));
    ASSERT_TRUE(started.wait(kDeadline));
    std::atomic<bool> sawFirstReturned{false};
    // second depends on first, so it cannot start while first blocks. Once first is released,
    // second sees firstReturned set.
    auto second = queue.perform([&] { sawFirstReturned = firstReturned.load(); }, {first});
    // This gives second a chance to run early if the dependency were ignored.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second->isFinished());
    release.signal();
    second->waitUntilFinished();
    EXPECT_TRUE(sawFirstReturned);
}

TEST(ConcurrentTaskQueue, RunsOperationsSideBySideUpToItsLimit) {
    ConcurrentTaskQueue queue;
    Semaphore a, b, done;
    // Each closure signals its own semaphore and waits for the other's. Both done signals
    // therefore come only if the two run at the same time.
    queue.perform(Async([&] {
        a.signal();
        if (b.wait(kDeadline))
            done.signal();
    }));
    queue.perform(Async([&] {
        b.signal();
        if (a.wait(kDeadline))
            done.signal();
    }));
    EXPECT_TRUE(done.wait(kDeadline));
    EXPECT_TRUE(done.wait(kDeadline));

    // A limit of 1 is accepted and -5 is refused. The twenty Async closures that follow must then
    // never overlap.
    ASSERT_TRUE(queue.setConcurrencyLimit(1));
    EXPECT_FALSE(queue.setConcurrencyLimit(-5));
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 20; ++i) {
        queue.perform(Async([&] {
            if (running.fetch_add(1) != 0)
                overlapped = true;
            std::this_thread::sleep_for(1ms);
            running.fetch_sub(1);
        }));
    }
    // This returns only after all twenty closures have finished, so overlapped is final.
    queue.flushAndWait();
    EXPECT_FALSE(overlapped);
}

TEST(TaskQueue, CancelAllSkipsTheWaitingClosureAndLetsTheRunningOneEnd) {
    SerialTaskQueue queue;
    Semaphore started, release;
    std::atomic<bool> runningEnded{false};
    std::atomic<bool> waitingRan{false};
    auto running = queue.perform(Async([&] {
        started.signal();
        release.wait();
        runningEnded = true;
    }));
    auto waiting = queue.perform(Async([&] { waitingRan = true; }));
    ASSERT_TRUE(started.wait(kDeadline));
    // This cancels while the first closure blocks and the second still waits.
    queue.cancelAllOperations();
    release.signal();
    // Both waits return, so an operation cancelled before it started still counts as finished.
    running->waitUntilFinished();
    waiting->waitUntilFinished();
    EXPECT_TRUE(runningEnded);
    EXPECT_FALSE(waitingRan);
}

TEST(TaskQueue, PerformIgnoringThrowsFinishesNormally) {
    SerialTaskQueue queue;
    std::atomic<bool> ran{false};
    // The closure's failure is dropped: the operation is not marked cancelled, and the queue still
    // runs the next one.
    auto operation = queue.performIgnoringThrows([&]() -> Result<void> {
        ran = true;
        return platform::failure(someError());
    });
    operation->waitUntilFinished();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(operation->isCancelled());
    // The queue goes on with the next operation.
    auto next = queue.performSync([] { return 1; });
    EXPECT_EQ(next.value(), 1);
}

TEST(TaskQueue, CatchHandlerGetsTheErrorOnceBeforeTheOperationFinishes) {
    SerialTaskQueue queue;
    std::mutex mutex;
    std::vector<Error> caught;
    std::shared_ptr<platform::dispatch::Operation> operation;
    std::atomic<bool> finishedWhenCaught{true};
    Semaphore added;
    // The handler reads the operation through the pointer that perform's return is assigned to.
    // added holds the closure until after that assignment, so the pointer is set when the handler
    // runs.
    operation = queue.perform(
        [&]() -> Result<void> {
            added.wait();
            return platform::failure(someError());
        },
        {},
        [&](const Error& error) {
            std::lock_guard lock(mutex);
            caught.push_back(error);
            finishedWhenCaught = operation->isFinished();
        });
    added.signal();
    operation->waitUntilFinished();
    std::lock_guard lock(mutex);
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0], someError());
    // finishedWhenCaught starts true, so false proves the handler ran before the operation
    // finished.
    EXPECT_FALSE(finishedWhenCaught);
}

TEST(TaskQueue, CatchHandlerIsNotCalledOnSuccess) {
    SerialTaskQueue queue;
    std::atomic<int> caught{0};
    auto operation =
        queue.perform([]() -> Result<void> { return {}; }, {}, [&](const Error&) { caught++; });
    operation->waitUntilFinished();
    EXPECT_EQ(caught.load(), 0);
}

TEST(TaskQueue, PerformSyncHandsBackEachKindOfResult) {
    SerialTaskQueue queue;
    std::atomic<bool> ranVoid{false};
    // A void closure comes back as a successful Result<void>. A plain value comes back inside a
    // Result, and a returned Result passes through with its error or value.
    EXPECT_TRUE(queue.performSync([&] { ranVoid = true; }).has_value());
    EXPECT_TRUE(ranVoid);

    EXPECT_EQ(queue.performSync([] { return std::string("value"); }).value(), "value");

    Result<void> failedVoid =
        queue.performSync([]() -> Result<void> { return platform::failure(someError()); });
    ASSERT_FALSE(failedVoid);
    EXPECT_EQ(failedVoid.error(), someError());

    Result<int> failedValue =
        queue.performSync([]() -> Result<int> { return platform::failure(someError()); });
    ASSERT_FALSE(failedValue);
    EXPECT_EQ(failedValue.error(), someError());

    Result<int> value = queue.performSync([]() -> Result<int> { return 7; });
    EXPECT_EQ(value.value(), 7);
}

TEST(TaskQueue, OperationQueuedAfterPerformSyncMayRunWhileItsClosureRuns) {
    SerialTaskQueue queue;
    Semaphore closureStarted, laterRan;
    std::future<Result<int>> result = std::async(std::launch::async, [&] {
        // performSync is called from a separate thread. Its closure returns 1 only if the
        // operation queued afterwards runs while the closure still waits.
        return queue.performSync([&] {
            closureStarted.signal();
            // Returns only if the later operation ran in the meantime.
            return laterRan.wait(kDeadline) ? 1 : 0;
        });
    });
    ASSERT_TRUE(closureStarted.wait(kDeadline));
    queue.perform([&] { laterRan.signal(); });
    EXPECT_EQ(result.get().value(), 1);
}

TEST(TaskQueue, PerformSyncCancelledBeforeStartingReturnsACancellationError) {
    SerialTaskQueue queue;
    Semaphore started, release;
    queue.perform(Async([&] {
        started.signal();
        release.wait();
    }));
    ASSERT_TRUE(started.wait(kDeadline));
    std::atomic<bool> ran{false};
    std::future<Result<void>> result =
        std::async(std::launch::async, [&] { return queue.performSync([&] { ran = true; }); });
    // Cancel once the performSync operation is queued behind the blocker.
    while (queue.operationCount() < 2)
        std::this_thread::sleep_for(1ms);
    // The performSync caller must return promptly with a cancelled error from the task queue
    // domain, not wait behind the blocker.
    queue.cancelAllOperations();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    Result<void> outcome = result.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().domain, ZPCore::kTaskQueueErrorDomain);
    EXPECT_EQ(outcome.error().code, static_cast<int64_t>(TaskQueueError::cancelled));
    // Releasing the blocker and flushing shows that the cancelled closure did not run late either.
    release.signal();
    queue.flushAndWait();
    EXPECT_FALSE(ran);
}

TEST(TaskQueue, PerformSyncFromItsOwnSerialQueueFailsInsteadOfDeadlocking) {
    SerialTaskQueue queue;
    std::promise<Result<int>> inner;
    // performSync called from inside an operation of the same serial queue returns wouldDeadlock
    // instead of waiting on itself.
    queue.perform([&] { inner.set_value(queue.performSync([] { return 1; })); });
    auto future = inner.get_future();
    ASSERT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    Result<int> outcome = future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, static_cast<int64_t>(TaskQueueError::wouldDeadlock));
}

TEST(TaskQueue, FlushAndWaitWaitsForEveryEarlierOperation) {
    SerialTaskQueue queue;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        queue.perform(Async([&] {
            std::this_thread::sleep_for(1ms);
            done++;
        }));
    }
    queue.flushAndWait();
    EXPECT_EQ(done.load(), 20);
    // From inside its own operation it returns rather than wait for itself.
    EXPECT_TRUE(queue.performSync([] { return 0; }));
    std::promise<void> returned;
    // flushAndWait called inside the queue's own operation must return, so the promise is set
    // within the deadline.
    queue.perform([&] {
        queue.flushAndWait();
        returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(kDeadline), std::future_status::ready);
}

TEST(TaskQueue, ManyThreadsQueueingKeepPerThreadOrderAndOneAtATime) {
    SerialTaskQueue queue;
    constexpr int kThreads = 6;
    constexpr int kPerThread = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    // Six threads each queue 200 closures, alternating between synchronous and Async. None may
    // overlap another, and each thread's indices must come out 0 to 199 in order.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto body = [&, t, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    // Only closures from thread t write seen[t], and since closures never overlap,
                    // no two of them write at once.
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                };
                if (i % 2) {
                    queue.perform(Async(body));
                } else {
                    queue.perform(body);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    queue.flushAndWait();
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

// --- schedule(after:interval:tolerance:_:) ---

class TaskQueueSchedule : public testing::Test {
  protected:
    // Passing the virtual clock to the queue means scheduled firings happen only when the test
    // advances it.
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    SerialTaskQueue queue{ZPCore::QoS::default_, clock};
    std::atomic<int> runs{0};

    // Each firing is an operation of the queue; wait for the ones it added.
    void settle() { queue.flushAndWait(); }
};

TEST_F(TaskQueueSchedule, RunsFirstAtTheDateThenEveryInterval) {
    // The first run is due at now + 5s, then every 2.0 seconds with no tolerance. At 4s there are
    // none, at 5s one, and after three more 2s steps four in all.
    auto task = queue.schedule(clock->now() + 5s, 2.0, 0.0, [&] { runs++; });
    clock->advance(4s);
    settle();
    EXPECT_EQ(runs.load(), 0);
    clock->advance(1s);
    settle();
    EXPECT_EQ(runs.load(), 1);
    for (int i = 0; i < 3; ++i) {
        clock->advance(2s);
        settle();
    }
    EXPECT_EQ(runs.load(), 4);
}

TEST_F(TaskQueueSchedule, CancellingOrDroppingTheHandleStopsFirings) {
    auto cancelled = queue.schedule(clock->now() + 1s, 1.0, 0.0, [&] { runs++; });
    {
        // dropped is destroyed at the end of this block, so its +100 never counts.
        auto dropped = queue.schedule(clock->now() + 1s, 1.0, 0.0, [&] { runs += 100; });
    }
    // After one second only cancelled's closure has run, which makes runs 1. After cancel, five
    // more seconds add nothing.
    clock->advance(1s);
    settle();
    EXPECT_EQ(runs.load(), 1);
    cancelled.cancel();
    EXPECT_TRUE(cancelled.isCancelled());
    clock->advance(5s);
    settle();
    EXPECT_EQ(runs.load(), 1);
}

struct IntervalCase {
    const char* what;
    double interval;
};

class TaskQueueScheduleInterval : public TaskQueueSchedule,
                                  public testing::WithParamInterface<IntervalCase> {};

TEST_P(TaskQueueScheduleInterval, NonPositiveOrNonFiniteIntervalRunsOnce) {
    // Each bad interval still runs once at the start date, and the following seconds bring no
    // repeats.
    auto task = queue.schedule(clock->now() + 1s, GetParam().interval, 0.0, [&] { runs++; });
    for (int i = 0; i < 5; ++i) {
        clock->advance(1s);
        settle();
    }
    EXPECT_EQ(runs.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskQueueScheduleInterval,
                         testing::Values(IntervalCase{"Zero", 0.0}, IntervalCase{"Negative", -1.0},
                                         IntervalCase{"NaN", std::nan("")},
                                         IntervalCase{"Infinite",
                                                      std::numeric_limits<double>::infinity()}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(TaskQueueSchedule, FiringWhileThePreviousRunIsBusyIsSkipped) {
    Semaphore release;
    std::atomic<int> started{0};
    // The first run blocks on release. Firings at 2s, 3s and 4s come while it is busy and are
    // skipped, so started stays 1. The next firing, at 5s, starts a second run, which the last
    // release lets end.
    auto task = queue.schedule(clock->now() + 1s, 1.0, 0.0, [&] {
        started++;
        release.wait();
    });
    clock->advance(1s);
    // This waits in real time for the first run to start before the clock moves on.
    while (started.load() == 0)
        std::this_thread::sleep_for(1ms);
    clock->advance(3s);  // three firings while the first run blocks
    release.signal();
    settle();
    EXPECT_EQ(started.load(), 1);
    clock->advance(1s);
    release.signal();
    settle();
    EXPECT_EQ(started.load(), 2);
}

TEST(TaskQueueScheduleRealTime, FiresRepeatedlyOnTheRealClock) {
    SerialTaskQueue queue;
    Semaphore fired;
    auto task =
        queue.schedule(platform::dispatch::Clock::now() + 10ms, 0.01, 0.0, [&] { fired.signal(); });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fired.wait(kDeadline));
    task.cancel();
}

}  // namespace
