/*
 * Tests of TimerSource, mostly on a VirtualScheduler whose time moves only when a test calls
 * advance or runDue, so firing times can be compared exactly. A source starts suspended; schedule
 * sets the first deadline and an optional repeat, resume and suspend move a suspend count, and
 * cancel stops firings for good. The last three tests run sources on real queues and threads,
 * checking that handler calls never overlap and that late firings merge.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"

using namespace std::chrono_literals;
using platform::dispatch::Clock;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using platform::dispatch::TimerSource;
using platform::dispatch::VirtualScheduler;

namespace {

// Fixture whose timers run on one VirtualScheduler and record the virtual time of each firing in
// firings.
class TimerSourceOnVirtualTime : public testing::Test {
  protected:
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::vector<Clock::time_point> firings;

    // Returns a still-suspended timer whose handler appends the clock's time, first due first
    // after now and repeating by repeat if given; the caller must resume it.
    std::unique_ptr<TimerSource> makeTimer(Clock::duration first,
                                           std::optional<Clock::duration> repeat) {
        auto timer = std::make_unique<TimerSource>(clock);
        timer->setEventHandler([this] { firings.push_back(clock->now()); });
        timer->schedule(clock->now() + first, repeat);
        return timer;
    }
};

TEST_F(TimerSourceOnVirtualTime, IsCreatedSuspendedAndFiresOnlyOnceResumed) {
    auto start = clock->now();
    auto timer = makeTimer(2s, 2s);
    EXPECT_EQ(timer->suspendCount(), 1u);
    // Advancing 1 s while suspended fires nothing.
    clock->advance(1s);
    EXPECT_TRUE(timer->resume().has_value());
    clock->advance(4s);
    // Resumed at 1 s and advanced to 5 s, the timer fires at 2 s and 4 s, deadlines counted from
    // when it was scheduled, not from resume.
    EXPECT_EQ(firings, (std::vector<Clock::time_point>{start + 2s, start + 4s}));
}

TEST_F(TimerSourceOnVirtualTime, OneShotFiresOnce) {
    auto timer = makeTimer(1s, std::nullopt);
    ASSERT_TRUE(timer->resume());
    // A nullopt repeat fires once however far time moves.
    clock->advance(10s);
    EXPECT_EQ(firings.size(), 1u);
}

TEST_F(TimerSourceOnVirtualTime, FiringsWhileSuspendedMergeIntoOneOnResume) {
    auto timer = makeTimer(1s, 1s);
    ASSERT_TRUE(timer->resume());
    clock->advance(1s);
    ASSERT_EQ(firings.size(), 1u);
    timer->suspend();
    // Five 1 s deadlines pass while suspended.
    clock->advance(5s);
    EXPECT_EQ(firings.size(), 1u);
    ASSERT_TRUE(timer->resume());
    // runDue runs what is due now without moving time; the missed deadlines come out as one call.
    clock->runDue();
    EXPECT_EQ(firings.size(), 2u);
    clock->advance(1s);  // the schedule itself kept its cadence
    EXPECT_EQ(firings.size(), 3u);
}

TEST_F(TimerSourceOnVirtualTime, SuspendCountsMustAllBeUndone) {
    auto timer = makeTimer(1s, 1s);
    // makeTimer leaves the count at 1; this raises it to 2, so one resume still leaves the timer
    // suspended.
    timer->suspend();
    ASSERT_TRUE(timer->resume());
    clock->advance(3s);
    EXPECT_TRUE(firings.empty());
    ASSERT_TRUE(timer->resume());
    clock->advance(1s);
    EXPECT_FALSE(firings.empty());
}

TEST_F(TimerSourceOnVirtualTime, UnbalancedResumeIsRefused) {
    auto timer = makeTimer(1s, 1s);
    ASSERT_TRUE(timer->resume());
    // A resume with the count already at 0 fails with code 1 in the timer's error domain and
    // leaves the count at 0.
    auto result = timer->resume();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, platform::dispatch::kTimerSourceErrorDomain);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(timer->suspendCount(), 0u);
}

TEST_F(TimerSourceOnVirtualTime, CancelStopsFiringsForGood) {
    auto timer = makeTimer(1s, 1s);
    ASSERT_TRUE(timer->resume());
    clock->advance(1s);
    timer->cancel();
    EXPECT_TRUE(timer->isCancelled());
    clock->advance(10s);
    // Suspend and resume after cancel do not revive the timer; the one firing at 1 s stays the
    // only one.
    timer->suspend();
    ASSERT_TRUE(timer->resume());
    clock->advance(10s);
    EXPECT_EQ(firings.size(), 1u);
}

TEST_F(TimerSourceOnVirtualTime, RescheduleReplacesTheEarlierSchedule) {
    auto start = clock->now();
    auto timer = makeTimer(1s, std::nullopt);
    ASSERT_TRUE(timer->resume());
    // A second schedule before the first deadline replaces it, so only the 5 s firing happens.
    timer->schedule(start + 5s, std::nullopt);
    clock->advance(10s);
    EXPECT_EQ(firings, (std::vector<Clock::time_point>{start + 5s}));
}

TEST_F(TimerSourceOnVirtualTime, DestroyingASuspendedSourceIsSafeAndSilent) {
    {
        auto timer = makeTimer(1s, 1s);
        ASSERT_TRUE(timer->resume());
        timer->suspend();
    }
    clock->advance(5s);
    EXPECT_TRUE(firings.empty());
}

TEST_F(TimerSourceOnVirtualTime, HandlerMayPauseAndCancelItsOwnTimer) {
    auto timer = std::make_unique<TimerSource>(clock);
    int calls = 0;
    timer->setEventHandler([&] {
        ++calls;
        // The handler suspends and cancels the timer running it; later deadlines bring no further
        // calls.
        timer->suspend();
        timer->cancel();
    });
    timer->schedule(clock->now() + 1s, 1s);
    ASSERT_TRUE(timer->resume());
    clock->advance(5s);
    EXPECT_EQ(calls, 1);
}

TEST_F(TimerSourceOnVirtualTime, ReplacedHandlerIsReleased) {
    auto timer = makeTimer(1s, 1s);
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    timer->setEventHandler([capture] {});
    // Dropping the test's reference leaves the handler's copy as the only owner.
    capture.reset();
    EXPECT_FALSE(watch.expired());
    // Replacing the handler with nullptr releases the old closure and the int it captured.
    timer->setEventHandler(nullptr);
    EXPECT_TRUE(watch.expired());
}

TEST(TimerSourceOnQueues, CallsNeverOverlapOnAConcurrentQueueAndLateFiringsMerge) {
    // A 1 ms timer whose handler takes 20 ms: without merging the calls would
    // pile up and overlap on the global queue.
    TimerSource timer(Queue::global(platform::dispatch::QoS::utility));
    // A call already running when the timer is cancelled runs to its end, so
    // what the handler touches must outlive the test body.
    struct Shared {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> calls{0};
        Semaphore enough;
    };
    auto shared = std::make_shared<Shared>();
    timer.setEventHandler([shared] {
        if (shared->running.fetch_add(1) != 0)
            shared->overlapped = true;
        std::this_thread::sleep_for(20ms);
        shared->running.fetch_sub(1);
        // fetch_add returns the old count, so the fifth call signals enough.
        if (shared->calls.fetch_add(1) + 1 == 5)
            shared->enough.signal();
    });
    // Due at once and repeating every 1 ms, far shorter than the handler's 20 ms.
    timer.schedule(Clock::now(), 1ms);
    ASSERT_TRUE(timer.resume());
    ASSERT_TRUE(shared->enough.wait(10s));
    timer.cancel();
    EXPECT_FALSE(shared->overlapped);
}

TEST(TimerSourceOnQueues, FiresInRealTimeOnTheTargetQueue) {
    auto queue = Queue::makeSerial("test.timer");
    // A serial target lets the handler check isCurrent on it.
    TimerSource timer(queue);
    Semaphore fired;
    std::atomic<bool> onQueue{false};
    auto start = Clock::now();
    std::atomic<Clock::rep> firedAfter{0};
    timer.setEventHandler([&] {
        onQueue = queue->isCurrent();
        // Stored as a tick count so the elapsed time fits an atomic of Clock::rep.
        firedAfter = (Clock::now() - start).count();
        fired.signal();
    });
    timer.schedule(start + 50ms, std::nullopt);
    ASSERT_TRUE(timer.resume());
    ASSERT_TRUE(fired.wait(10s));
    EXPECT_TRUE(onQueue);
    // The firing comes no earlier than the 50 ms deadline.
    EXPECT_GE(Clock::duration(firedAfter.load()), 50ms);
}

TEST(TimerSourceOnQueues, HammeredSuspendResumeAndCancelFromManyThreads) {
    TimerSource timer(nullptr);
    struct Shared {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
    };
    auto shared = std::make_shared<Shared>();
    timer.setEventHandler([shared] {
        if (shared->running.fetch_add(1) != 0)
            shared->overlapped = true;
        shared->running.fetch_sub(1);
    });
    timer.schedule(Clock::now(), 1ms);
    ASSERT_TRUE(timer.resume());
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // Six threads each make 2000 suspend/resume pairs while the 1 ms timer fires; every
            // resume must succeed under any interleaving.
            for (int i = 0; i < 2000; ++i) {
                timer.suspend();
                ASSERT_TRUE(timer.resume());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // All pairs balanced, the count ends at the 0 left by the first resume.
    EXPECT_EQ(timer.suspendCount(), 0u);
    timer.cancel();
    EXPECT_FALSE(shared->overlapped);
}

}  // namespace
