/*
 * Tests of Queue in its serial and global forms, of the WorkerPool that runs their work, and of
 * Semaphore, which most tests use to hand results back to the test thread with a bounded wait.
 * Serial queues are checked for order, exclusion, reentrant sync, timers and keeping work alive
 * after the last reference; global queues, one per QoS, are checked for running work concurrently.
 * Two tests read worker thread names through pthread to see that a worker carries a queue's label
 * only while it runs that queue's work. Several tests block many pool workers at once and check
 * that the pool still starts the work that releases them.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/WorkerPool.hpp"

using namespace std::chrono_literals;
using platform::dispatch::Clock;
using platform::dispatch::QoS;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using platform::dispatch::WorkerPool;

namespace {

// Upper bound for waits that should succeed quickly, so a failure ends the test instead of hanging
// it.
constexpr auto kDeadline = 10s;

// Reads the calling thread's name into a zeroed 16-byte buffer, which holds Linux's 15 visible
// bytes plus the terminator, so the string stops at the name's end.
std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// What top -H and a debugger show: the queue's label, cut to Linux's 15
// bytes, while the queue's work runs.
TEST(QueueThreads, CarryTheQueuesLabelWhileItsWorkRuns) {
    // Each case pairs a label with the name expected while its work runs: a short label is kept
    // whole, a long one is cut to its first 15 bytes.
    struct Case {
        std::string label;
        std::string expected;
    };
    for (const Case& c :
         {Case{"zp.short", "zp.short"}, Case{"com.example.zephandor.collect", "com.example.zep"}}) {
        std::string seen;
        // The temporary queue lives until sync returns, and the name is read from inside the
        // queue's work.
        Queue::makeSerial(c.label)->sync([&] { seen = currentThreadName(); });
        EXPECT_EQ(seen, c.expected) << c.label;
    }
    auto global = Queue::global(QoS::utility);
    std::string seen;
    global->sync([&] { seen = currentThreadName(); });
    // Global queues follow the same rule, checked against their own label cut to 15 bytes.
    EXPECT_EQ(seen, global->label().substr(0, 15));
}

// A worker keeps a queue's label only while it runs that queue's work: work
// handed to the pool itself runs under the idle name.
TEST(QueueThreads, PoolWorkAfterAQueuesWorkRunsUnderTheIdleName) {
    // Twenty rounds of labelled queue work followed by pool work give a worker that kept the label
    // many chances to pick up the pool job.
    for (int round = 0; round < 20; ++round) {
        Queue::makeSerial("test.named")->sync([] {});
        Semaphore done;
        std::string seen;
        // run hands the closure to the pool outside any queue, so the worker must show the idle
        // name zp-worker.
        WorkerPool::shared().run([&] {
            seen = currentThreadName();
            done.signal();
        });
        ASSERT_TRUE(done.wait(kDeadline));
        EXPECT_EQ(seen, "zp-worker") << "round " << round;
    }
}

TEST(SerialQueue, RunsItemsOneAtATimeInSubmissionOrder) {
    auto queue = Queue::makeSerial("test.order");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    Semaphore done;
    constexpr int kItems = 500;
    for (int i = 0; i < kItems; ++i) {
        queue->async([&, i] {
            // fetch_add returns the count before this item entered, so any nonzero value means two
            // items overlapped.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            // order has no lock; serial exclusion is what makes this push sound.
            order.push_back(i);
            running.fetch_sub(1);
            // The last item signals done, and since items run in order every earlier one has
            // finished by then.
            if (i == kItems - 1)
                done.signal();
        });
    }
    ASSERT_TRUE(done.wait(kDeadline));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, KeepsOrderAcrossManySubmittingThreads) {
    auto queue = Queue::makeSerial("test.hammer");
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    // One vector per submitting thread: order across threads is not fixed, but each thread's items
    // must come in the order that thread added them.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue->async([&, t, i] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // An empty sync runs after all earlier items, acting as a barrier before the vectors are read.
    queue->sync([] {});
    EXPECT_FALSE(overlapped);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST(SerialQueue, SyncRunsAfterEarlierWorkAndReturnsAfterItsOwn) {
    auto queue = Queue::makeSerial("test.sync");
    std::vector<int> order;
    queue->async([&] {
        // The 20 ms sleep keeps the async item running when sync is called, so sync must wait for
        // it.
        std::this_thread::sleep_for(20ms);
        order.push_back(1);
    });
    queue->sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, SyncFromItsOwnWorkRunsInPlaceInsteadOfDeadlocking) {
    auto queue = Queue::makeSerial("test.reentrant");
    bool inner = false;
    // The inner sync is called from work on the same serial queue; it runs in place, and isCurrent
    // is still true inside it.
    queue->sync([&] { queue->sync([&] { inner = queue->isCurrent(); }); });
    EXPECT_TRUE(inner);
}

TEST(SerialQueue, IsCurrentOnlyInsideItsOwnWork) {
    auto queue = Queue::makeSerial("test.current");
    auto other = Queue::makeSerial("test.other");
    EXPECT_FALSE(queue->isCurrent());
    bool inside = false;
    // otherInside and fromOther start true, so a closure that never ran would fail the checks.
    bool otherInside = true;
    queue->sync([&] {
        inside = queue->isCurrent();
        otherInside = other->isCurrent();
    });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(otherInside);
    bool fromOther = true;
    // Inside another queue's work, queue is not current.
    other->sync([&] { fromOther = queue->isCurrent(); });
    EXPECT_FALSE(fromOther);
}

TEST(SerialQueue, KeepsLabelAndKind) {
    auto queue = Queue::makeSerial("audio-speaker-capture-queue", QoS::userInitiated);
    EXPECT_EQ(queue->label(), "audio-speaker-capture-queue");
    // Serial queues report isSerial; global ones do not.
    EXPECT_TRUE(queue->isSerial());
    EXPECT_FALSE(Queue::global(QoS::utility)->isSerial());
}

TEST(SerialQueue, QueuedWorkRunsAfterTheLastReferenceGoes) {
    Semaphore ran;
    {
        auto queue = Queue::makeSerial("test.dropped");
        queue->async([] { std::this_thread::sleep_for(10ms); });
        // The queue goes out of scope with both items queued; the second must still run.
        queue->async([&] { ran.signal(); });
    }
    EXPECT_TRUE(ran.wait(kDeadline));
}

TEST(SerialQueue, AsyncAfterRunsNoEarlierThanTheDeadlineAndInDeadlineOrder) {
    auto queue = Queue::makeSerial("test.after");
    std::mutex mutex;
    std::vector<int> order;
    Semaphore done;
    auto start = Clock::now();
    Clock::time_point firstRanAt;
    // Added in reverse deadline order, 60 ms, 30 ms, then one already past; they must still run 0,
    // 1, 2, the past deadline running at once.
    queue->asyncAfter(start + 60ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done.signal();
    });
    queue->asyncAfter(start + 30ms, [&] {
        std::lock_guard lock(mutex);
        firstRanAt = Clock::now();
        order.push_back(1);
    });
    queue->asyncAfter(start - 1s, [&] {
        std::lock_guard lock(mutex);
        order.push_back(0);
    });
    ASSERT_TRUE(done.wait(kDeadline));
    // The lock also orders these reads after the writes made on the queue's thread.
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Only the 30 ms item's start is checked against its deadline.
    EXPECT_GE(firstRanAt, start + 30ms);
}

// The workers keep the timers: one must still fire when the work that set it
// and every other worker wait for it.
TEST(SerialQueue, AsyncAfterFiresWhileEveryWorkerWaitsForIt) {
    // Forty pool jobs each wait on release, tying up workers before the timer is set.
    constexpr int kBlocked = 40;
    auto queue = Queue::makeSerial("test.after.blocked");
    Semaphore release, finished;
    for (int i = 0; i < kBlocked; ++i) {
        WorkerPool::shared().submit([&] {
            if (release.wait(kDeadline))
                finished.signal();
        });
    }
    // The job that sets the timer then waits too, so the work that set it is blocked as well.
    WorkerPool::shared().submit([&] {
        queue->asyncAfter(Clock::now() + 20ms, [&] {
            // One pass releases all 41 waiters: the 40 blocked jobs and the job that set the
            // timer.
            for (int i = 0; i <= kBlocked; ++i)
                release.signal();
        });
        if (release.wait(kDeadline))
            finished.signal();
    });
    // <= kBlocked counts 41 finished signals, one per waiter.
    for (int i = 0; i <= kBlocked; ++i)
        ASSERT_TRUE(finished.wait(kDeadline));
}

TEST(GlobalQueue, IsOnePerQualityOfService) {
    std::set<const Queue*> queues;
    std::set<std::string> labels;
    for (QoS qos : {QoS::userInteractive, QoS::userInitiated, QoS::default_, QoS::utility,
                    QoS::background, QoS::unspecified}) {
        // Repeated calls for one QoS return the same queue.
        EXPECT_EQ(Queue::global(qos), Queue::global(qos));
        queues.insert(Queue::global(qos).get());
        labels.insert(Queue::global(qos)->label());
    }
    // Six QoS values give six distinct queues with six distinct labels.
    EXPECT_EQ(queues.size(), 6u);
    EXPECT_EQ(labels.size(), 6u);
}

TEST(GlobalQueue, RunsItemsConcurrently) {
    // Two items that each wait for the other can only finish side by side.
    auto queue = Queue::global(QoS::default_);
    Semaphore a, b, done;
    // Run one at a time, the first item would time out and done would be signalled only once.
    queue->async([&] {
        a.signal();
        if (b.wait(kDeadline))
            done.signal();
    });
    queue->async([&] {
        b.signal();
        if (a.wait(kDeadline))
            done.signal();
    });
    EXPECT_TRUE(done.wait(kDeadline));
    EXPECT_TRUE(done.wait(kDeadline));
}

TEST(GlobalQueue, RunsEveryItemSubmittedFromManyThreads) {
    auto queue = Queue::global(QoS::utility);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::atomic<int> count{0};
    Semaphore done;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                queue->async([&] {
                    // fetch_add returns the old value, so the item that brings the count to 8 *
                    // 2000 = 16000 is the one that signals done.
                    if (count.fetch_add(1) + 1 == kThreads * kPerThread)
                        done.signal();
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(done.wait(kDeadline));
    EXPECT_EQ(count.load(), kThreads * kPerThread);
}

TEST(GlobalQueue, IsCurrentInsideItsWork) {
    auto queue = Queue::global(QoS::background);
    bool inside = false;
    queue->sync([&] { inside = queue->isCurrent(); });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(WorkerPool, BlockingJobsDoNotStarveLaterOnes) {
    // More blocked jobs than cores: the pool must still start the one that
    // releases them.
    constexpr int kBlocked = 40;
    Semaphore release, finished;
    for (int i = 0; i < kBlocked; ++i) {
        WorkerPool::shared().submit([&] {
            // Waits with no time limit, so the releasing job can run only if the pool does not
            // leave it queued behind these forty.
            release.wait();
            finished.signal();
        });
    }
    WorkerPool::shared().submit([&] {
        for (int i = 0; i < kBlocked; ++i)
            release.signal();
    });
    for (int i = 0; i < kBlocked; ++i)
        ASSERT_TRUE(finished.wait(kDeadline));
}

TEST(WorkerPool, KnowsItsOwnThreads) {
    // The test thread is not a pool worker, while a closure given to run is on one.
    EXPECT_FALSE(WorkerPool::shared().isWorkerThread());
    Semaphore done;
    std::atomic<bool> onWorker{false};
    WorkerPool::shared().run([&] {
        onWorker = WorkerPool::shared().isWorkerThread();
        done.signal();
    });
    ASSERT_TRUE(done.wait(kDeadline));
    EXPECT_TRUE(onWorker);
}

TEST(Semaphore, CountsSignalsAndTimesOut) {
    Semaphore semaphore(1);
    // A count of 1 lets one zero-length wait succeed at once; the next finds zero and times out
    // after 1 ms.
    EXPECT_TRUE(semaphore.wait(0ms));
    EXPECT_FALSE(semaphore.wait(1ms));
    // Signals accumulate: two signals allow two waits.
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0ms));
    EXPECT_TRUE(semaphore.wait(0ms));
    // With the count back at zero, a deadline of now has already passed, so waitUntil fails.
    EXPECT_FALSE(semaphore.waitUntil(Clock::now()));
}

TEST(Semaphore, NegativeInitialCountIsZero) {
    // A negative start is taken as zero, so one signal is enough; a count left at -3 would need
    // four.
    Semaphore semaphore(-3);
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0ms));
}

TEST(Semaphore, WakesAWaiterOnAnotherThread) {
    Semaphore semaphore;
    std::thread waker([&] {
        std::this_thread::sleep_for(10ms);
        semaphore.signal();
    });
    // The wait blocks until the other thread signals after 10 ms, well inside kDeadline.
    EXPECT_TRUE(semaphore.wait(kDeadline));
    waker.join();
}

}  // namespace
