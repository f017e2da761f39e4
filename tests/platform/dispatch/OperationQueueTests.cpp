/*
 * Tests of OperationQueue, each building its own queue through OperationQueue::make and feeding it
 * closures or shared BlockOperation objects, then reading the outcome through atomics, Semaphores
 * and the queue's own wait calls. The width set by setMaxConcurrentOperationCount decides how many
 * operations run at once, and several tests use width zero or a blocked operation to hold work in
 * a known state before changing it. Dependencies link operations across queues, and cancellation
 * is checked both on single operations and through cancelAllOperations. Most cross-thread waits
 * are bounded by kDeadline, so a broken queue fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/Semaphore.hpp"

using namespace std::chrono_literals;
using platform::dispatch::BlockOperation;
using platform::dispatch::Operation;
using platform::dispatch::OperationPtr;
using platform::dispatch::OperationQueue;
using platform::dispatch::QoS;
using platform::dispatch::Semaphore;

namespace {

// Upper bound for waits that should succeed almost at once: long enough that a slow machine does
// not fail a correct queue, short enough to end a test whose signal never comes.
constexpr auto kDeadline = 10s;

// Builds an operation that signals started when it begins, then blocks with no time limit until
// release is signalled, which holds it in the executing state; both semaphores are captured by
// reference and must outlive the operation's run.
OperationPtr blocked(Semaphore& started, Semaphore& release) {
    return std::make_shared<BlockOperation>([&] {
        started.signal();
        release.wait();
    });
}

TEST(OperationQueue, WidthOneRunsOperationsOneAtATimeInOrder) {
    auto queue = OperationQueue::make();
    // Width one must make the queue serial; ASSERT stops the order checks from running against a
    // queue that refused the limit.
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(1));
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->addOperation([&, i] {
            // fetch_add returns the count before this operation entered, so any nonzero value
            // means another operation was inside at the same time.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            // order is a plain vector with no lock, so this push is only sound if operations truly
            // run one at a time, which the overlapped flag checks.
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // Blocks until all 200 operations have finished, so reading order afterwards needs no further
    // synchronisation.
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    // Finished operations leave the queue, so the count falls back to zero.
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, DefaultWidthRunsOperationsSideBySide) {
    auto queue = OperationQueue::make();
    // -1 is the default width, which this test shows lets operations run side by side.
    EXPECT_EQ(queue->maxConcurrentOperationCount(), -1);
    Semaphore a, b, done;
    // Each operation signals its own semaphore and waits for the other's, so both reach done only
    // if they run together; run one after the other, the first would time out and done would be
    // signalled once.
    queue->addOperation([&] {
        a.signal();
        if (b.wait(kDeadline))
            done.signal();
    });
    queue->addOperation([&] {
        b.signal();
        if (a.wait(kDeadline))
            done.signal();
    });
    EXPECT_TRUE(done.wait(kDeadline));
    EXPECT_TRUE(done.wait(kDeadline));
}

TEST(OperationQueue, GivenWidthIsNeverExceeded) {
    auto queue = OperationQueue::make();
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(3));
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    for (int i = 0; i < 60; ++i) {
        queue->addOperation([&] {
            // now is this operation's place in the running count, e.g. 3 when two others are
            // already inside.
            int now = running.fetch_add(1) + 1;
            int seen = peak.load();
            // compare_exchange_weak reloads seen on failure, so the loop stops once peak already
            // holds a value at least as large as now; with now 3 and seen 2 it stores 3 unless
            // another thread raised peak first.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // The 1 ms sleep keeps each operation running long enough for others to start
            // alongside it.
            std::this_thread::sleep_for(1ms);
            running.fetch_sub(1);
        });
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_LE(peak.load(), 3);
    // The lower bound shows the width was used, not merely respected by running serially.
    EXPECT_GE(peak.load(), 2);
}

TEST(OperationQueue, WidthZeroHoldsOperationsUntilRaised) {
    auto queue = OperationQueue::make();
    // Width zero accepts operations but starts none.
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(0));
    std::atomic<bool> ran{false};
    auto operation = queue->addOperation([&] { ran = true; });
    // 20 ms gives a queue that ignored width zero time to run the operation.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ran);
    // The held operation still counts toward operationCount.
    EXPECT_EQ(queue->operationCount(), 1u);
    // Raising the width must start the waiting operation with no further add.
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(1));
    operation->waitUntilFinished();
    EXPECT_TRUE(ran);
}

TEST(OperationQueue, RefusesBadInput) {
    auto queue = OperationQueue::make();
    // -2 lies below the -1 default and is refused with an error in the queue's error domain,
    // leaving the width unchanged.
    auto limit = queue->setMaxConcurrentOperationCount(-2);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().domain, platform::dispatch::kOperationQueueErrorDomain);
    EXPECT_EQ(queue->maxConcurrentOperationCount(), -1);
    // A null OperationPtr is refused.
    EXPECT_FALSE(queue->addOperation(OperationPtr{}));
    auto operation = queue->addOperation([] {});
    // Adding an operation that is already in a queue fails with code 1.
    auto again = queue->addOperation(operation);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 1);
    operation->waitUntilFinished();
}

TEST(OperationQueue, DependencyOnAnotherQueueHoldsTheOperation) {
    auto first = OperationQueue::make();
    auto second = OperationQueue::make();
    Semaphore started, release;
    auto dependency = blocked(started, release);
    ASSERT_TRUE(first->addOperation(dependency));
    // Waiting for started makes sure the dependency is executing on first before the dependent is
    // added to second.
    ASSERT_TRUE(started.wait(kDeadline));
    std::atomic<bool> dependencyDoneFirst{false};
    auto dependent =
        std::make_shared<BlockOperation>([&] { dependencyDoneFirst = dependency->isFinished(); });
    dependent->addDependency(dependency);
    ASSERT_TRUE(second->addOperation(dependent));
    // After 20 ms the dependent must still be neither executing nor finished, since its dependency
    // on the other queue is blocked.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(dependent->isExecuting() || dependent->isFinished());
    // Letting the dependency finish must be what starts the dependent on second.
    release.signal();
    dependent->waitUntilFinished();
    EXPECT_TRUE(dependencyDoneFirst);
}

// One parameter set: a name used as the test's suffix, and whether the dependency is put in a
// queue before being cancelled.
struct CancelCase {
    const char* what;
    bool addDependencyToQueue;
};

class CancelledDependency : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelledDependency, CountsAsFinished) {
    auto queue = OperationQueue::make();
    std::atomic<bool> dependencyRan{false};
    auto dependency = std::make_shared<BlockOperation>([&] { dependencyRan = true; });
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(0));  // nothing starts yet
    // In InAQueue the dependency sits unstarted in the width-zero queue; in NeverQueued it is
    // added nowhere.
    if (GetParam().addDependencyToQueue) {
        ASSERT_TRUE(queue->addOperation(dependency));
    }
    auto other = OperationQueue::make();
    std::atomic<bool> ran{false};
    auto dependent = std::make_shared<BlockOperation>([&] { ran = true; });
    dependent->addDependency(dependency);
    ASSERT_TRUE(other->addOperation(dependent));
    // A cancelled dependency must count as finished for the dependent, so the dependent runs
    // although the dependency's body never does.
    dependency->cancel();
    dependent->waitUntilFinished();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(dependencyRan);
}

// The lambda turns each case's what into the name suffix, giving .../InAQueue and .../NeverQueued.
INSTANTIATE_TEST_SUITE_P(Cases, CancelledDependency,
                         testing::Values(CancelCase{"InAQueue", true},
                                         CancelCase{"NeverQueued", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(OperationQueue, CancelAllSkipsWaitingOperationsAndLetsTheRunningOneFinish) {
    auto queue = OperationQueue::make();
    // Width one keeps waiting queued behind running.
    ASSERT_TRUE(queue->setMaxConcurrentOperationCount(1));
    Semaphore started, release;
    std::atomic<bool> runningFinished{false};
    auto running = std::make_shared<BlockOperation>([&] {
        started.signal();
        release.wait();
        runningFinished = true;
    });
    ASSERT_TRUE(queue->addOperation(running));
    std::atomic<bool> waitingRan{false};
    std::atomic<bool> completionRan{false};
    auto waiting = std::make_shared<BlockOperation>([&] { waitingRan = true; });
    waiting->setCompletionBlock([&] { completionRan = true; });
    ASSERT_TRUE(queue->addOperation(waiting));
    // Cancellation comes only once running is inside its body, so it is executing while waiting
    // has not started.
    ASSERT_TRUE(started.wait(kDeadline));
    // These checks follow with no wait, so cancelAllOperations must have finished the waiting
    // operation and run its completion block before it returns.
    queue->cancelAllOperations();
    EXPECT_TRUE(waiting->isFinished());
    EXPECT_TRUE(completionRan);
    // running is marked cancelled yet still executing: cancellation does not interrupt a body
    // already under way.
    EXPECT_TRUE(running->isCancelled());
    EXPECT_TRUE(running->isExecuting());
    release.signal();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(runningFinished);
    EXPECT_FALSE(waitingRan);
}

TEST(OperationQueue, OperationCancelledBeforeAddingFinishesWithoutRunning) {
    auto queue = OperationQueue::make();
    std::atomic<bool> ran{false};
    auto operation = std::make_shared<BlockOperation>([&] { ran = true; });
    operation->cancel();
    // An already-cancelled operation is accepted, is finished by the time addOperation returns
    // without its body running, and is not counted by the queue.
    ASSERT_TRUE(queue->addOperation(operation));
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, KnowsTheCurrentQueueAndOperation) {
    auto queue = OperationQueue::make();
    // The test thread is not running queue work, so there is no current queue.
    EXPECT_EQ(OperationQueue::current(), nullptr);
    OperationQueue* seenQueue = nullptr;
    Operation* seenOperation = nullptr;
    auto operation = std::make_shared<BlockOperation>([&] {
        // Inside a body, current and currentOperation give raw pointers to the queue and the
        // operation running it.
        seenQueue = OperationQueue::current();
        seenOperation = OperationQueue::currentOperation();
    });
    ASSERT_TRUE(queue->addOperation(operation));
    operation->waitUntilFinished();
    EXPECT_EQ(seenQueue, queue.get());
    EXPECT_EQ(seenOperation, operation.get());
}

TEST(OperationQueue, KeepsQualityOfService) {
    auto queue = OperationQueue::make();
    // QoS starts at default_, and a value that is set is read back unchanged.
    EXPECT_EQ(queue->qualityOfService(), QoS::default_);
    queue->setQualityOfService(QoS::utility);
    EXPECT_EQ(queue->qualityOfService(), QoS::utility);
}

TEST(OperationQueue, RunsItsOperationsAfterTheLastReferenceGoes) {
    Semaphore ran;
    {
        auto queue = OperationQueue::make();
        ASSERT_TRUE(queue->setMaxConcurrentOperationCount(1));
        // The queue goes out of scope with both operations added; the second must still run, so
        // queued work goes on without a caller holding the queue.
        queue->addOperation([] { std::this_thread::sleep_for(10ms); });
        queue->addOperation([&] { ran.signal(); });
    }
    EXPECT_TRUE(ran.wait(kDeadline));
}

TEST(OperationQueue, HammeredWithDependenciesAndCancelsFromManyThreads) {
    // Chains of dependent operations added and partly cancelled from several
    // threads: every operation must finish, and none may start before its
    // dependency has finished.
    auto queue = OperationQueue::make();
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<OperationPtr> all;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            OperationPtr previous;
            for (int i = 0; i < 300; ++i) {
                // A weak_ptr gives the body no ownership of its dependency; when the dependency is
                // already gone, lock yields null and the check is skipped.
                std::weak_ptr<Operation> dependency = previous;
                auto operation = std::make_shared<BlockOperation>([dependency, &violations] {
                    if (auto d = dependency.lock(); d && !d->isFinished())
                        violations++;
                });
                if (previous)
                    operation->addDependency(previous);
                ASSERT_TRUE(queue->addOperation(operation));
                // (i + t) % 7 spreads cancels over different links in each thread: thread 0
                // cancels i = 0, 7, 14, thread 1 cancels i = 6, 13, 20. They come after
                // addOperation, so an operation may already be running when cancelled.
                if ((i + t) % 7 == 0)
                    operation->cancel();
                {
                    // all is shared by the six threads, so pushes go under the mutex.
                    std::lock_guard lock(mutex);
                    all.push_back(operation);
                }
                previous = operation;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Joining first means every add has happened before this wait begins.
    queue->waitUntilAllOperationsAreFinished();
    for (auto& operation : all)
        EXPECT_TRUE(operation->isFinished());
    EXPECT_EQ(violations.load(), 0);
}

}  // namespace
