/*
 * Tests a repeating or one-shot timer that calls a handler after each interval. Most tests run it
 * on a virtual scheduler that moves only when the test advances it, so firing times are exact. A
 * fixture records the clock's time at each firing, and tests compare those times or count firings
 * across pause, resume, cancel and destruction. Other tests destroy the timer from inside its own
 * handler and check that bad intervals are refused with an error. The last two tests use real
 * dispatch queues: one hammers pause and resume from many threads, the other checks real-time
 * firing on a given serial queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZPCore/DispatchTimer.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"

using namespace std::chrono_literals;
using platform::dispatch::Clock;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using platform::dispatch::VirtualScheduler;
using ZPCore::DispatchTimer;

namespace {

// Every timer here shares one virtual scheduler, and time moves only through advance or runDue.
// That is why firings land on exact points such as start + 2s.
class DispatchTimerOnVirtualTime : public testing::Test {
  protected:
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    // Read once at construction, before any timer exists, so each expected firing can be written
    // as an offset from it.
    Clock::time_point start = clock->now();
    std::vector<Clock::time_point> firings;

    // The interval is in seconds. When make refuses, this records a test failure and returns null
    // instead of a timer.
    std::shared_ptr<DispatchTimer> makeTimer(double interval, bool repeats) {
        auto timer = DispatchTimer::make(interval, clock, repeats,
                                         [this] { firings.push_back(clock->now()); });
        EXPECT_TRUE(timer.has_value());
        return timer.value_or(nullptr);
    }
};

TEST_F(DispatchTimerOnVirtualTime, RepeatingTimerFirstFiresOneIntervalAfterCreation) {
    auto timer = makeTimer(2.0, true);
    // This stops one millisecond short of the first firing at 2s. The next 4001ms brings the total
    // to 6s, so the timer fires at 2, 4 and 6 seconds.
    clock->advance(1999ms);
    EXPECT_TRUE(firings.empty());
    clock->advance(4001ms);
    EXPECT_EQ(firings, (std::vector<Clock::time_point>{start + 2s, start + 4s, start + 6s}));
}

TEST_F(DispatchTimerOnVirtualTime, NonRepeatingTimerFiresExactlyOnce) {
    auto timer = makeTimer(3.0, false);
    // Thirty seconds is ten intervals, yet only the firing at 3s is recorded.
    clock->advance(30s);
    EXPECT_EQ(firings, (std::vector<Clock::time_point>{start + 3s}));
    // After a one-shot timer has fired, it is still not reported as suspended.
    EXPECT_FALSE(timer->isSuspended());
}

TEST_F(DispatchTimerOnVirtualTime, IsSuspendedFollowsPauseAndResume) {
    auto timer = makeTimer(1.0, true);
    EXPECT_FALSE(timer->isSuspended());
    timer->pause();
    EXPECT_TRUE(timer->isSuspended());
    timer->resume();
    EXPECT_FALSE(timer->isSuspended());
}

TEST_F(DispatchTimerOnVirtualTime, OneResumeUndoesAnyNumberOfPauses) {
    auto timer = makeTimer(1.0, true);
    timer->pause();
    timer->pause();
    clock->advance(3s);
    EXPECT_TRUE(firings.empty());
    timer->resume();
    clock->runDue();  // the firing missed while paused
    clock->advance(1s);
    // Three seconds passed while the timer was paused, yet only two firings exist in total. The
    // missed intervals come out as one firing on resume.
    EXPECT_EQ(firings.size(), 2u);
    timer->resume();  // does nothing
    EXPECT_FALSE(timer->isSuspended());
    // The extra resume did not add firings: one more second gives exactly one more.
    clock->advance(1s);
    EXPECT_EQ(firings.size(), 3u);
}

TEST_F(DispatchTimerOnVirtualTime, DestroyingAPausedTimerNeitherCrashesNorFires) {
    auto timer = makeTimer(1.0, true);
    timer->pause();
    // This drops the only reference, so the timer is destroyed while paused. The five seconds that
    // follow must bring no firing and no crash.
    timer.reset();
    clock->advance(5s);
    EXPECT_TRUE(firings.empty());
}

TEST_F(DispatchTimerOnVirtualTime, TimerWithoutHandlerRunsWithoutEffect) {
    // The handler argument is left out.
    auto timer = DispatchTimer::make(1.0, clock, true);
    ASSERT_TRUE(timer);
    // Three intervals pass with no handler, and the timer must still report itself as not
    // suspended.
    clock->advance(3s);
    EXPECT_FALSE((*timer)->isSuspended());
}

// what becomes the test's name; the two flags choose which calls follow cancel.
struct AfterCancelCase {
    const char* what;
    bool pauseAfterCancel;
    bool resumeAfterPause;
};

class DispatchTimerAfterCancel : public DispatchTimerOnVirtualTime,
                                 public testing::WithParamInterface<AfterCancelCase> {};

TEST_P(DispatchTimerAfterCancel, NeverFiresAgainAndIsSafeToDestroy) {
    auto timer = makeTimer(1.0, true);
    clock->advance(1s);
    ASSERT_EQ(firings.size(), 1u);
    // After one firing the timer is cancelled, and then, depending on the case, paused and maybe
    // resumed.
    timer->cancel();
    if (GetParam().pauseAfterCancel)
        timer->pause();
    if (GetParam().resumeAfterPause)
        timer->resume();
    // Cancelling leaves the paused/resumed state alone.
    EXPECT_EQ(timer->isSuspended(), GetParam().pauseAfterCancel && !GetParam().resumeAfterPause);
    // The clock is advanced both before and after destruction, so neither the cancelled timer nor
    // its teardown can let the handler run again.
    clock->advance(5s);
    timer.reset();
    clock->advance(5s);
    EXPECT_EQ(firings.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchTimerAfterCancel,
                         testing::Values(AfterCancelCase{"Running", false, false},
                                         AfterCancelCase{"Paused", true, false},
                                         AfterCancelCase{"PausedThenResumed", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(DispatchTimerOnVirtualTime, HandlerMayPauseResumeAndCancelItsOwnTimer) {
    std::shared_ptr<DispatchTimer> timer;
    int calls = 0;
    // The handler reaches its own timer through the shared_ptr assigned below. Pausing and
    // resuming inside a firing keeps it going, and cancel on the second call keeps calls at 2 over
    // ten seconds.
    auto made = DispatchTimer::make(1.0, clock, true, [&] {
        ++calls;
        timer->pause();
        timer->resume();
        if (calls == 2)
            timer->cancel();
    });
    ASSERT_TRUE(made);
    // This is assigned before the clock moves, so the handler never sees a null timer.
    timer = *made;
    clock->advance(10s);
    EXPECT_EQ(calls, 2);
}

TEST_F(DispatchTimerOnVirtualTime, LastReferenceDroppedInsideTheHandlerIsSafe) {
    auto holder = std::make_shared<std::shared_ptr<DispatchTimer>>();
    int calls = 0;
    // holder ends up owning the only reference. reset inside the first firing therefore destroys
    // the timer during its own handler, and calls staying at 1 shows nothing fired afterwards.
    auto made = DispatchTimer::make(1.0, clock, true, [holder, &calls] {
        ++calls;
        holder->reset();
    });
    ASSERT_TRUE(made);
    *holder = *made;
    // Overwriting the Result with a failure releases its copy of the timer, which leaves holder as
    // the last owner.
    made = platform::failure(platform::Error{});
    clock->advance(5s);
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTimerOnVirtualTime, DestructionReleasesTheHandlersCaptures) {
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    // The lambda's copy of capture keeps the int alive after the local pointer is reset.
    auto timer = DispatchTimer::make(1.0, clock, true, [capture] {});
    capture.reset();
    ASSERT_TRUE(timer);
    EXPECT_FALSE(watch.expired());
    // Destroying the timer by overwriting the Result must release the handler and expire the
    // weak_ptr.
    timer = platform::failure(platform::Error{});
    EXPECT_TRUE(watch.expired());
}

struct BadIntervalCase {
    const char* what;
    double interval;
};

class DispatchTimerBadInterval : public testing::TestWithParam<BadIntervalCase> {};

TEST_P(DispatchTimerBadInterval, IsRefusedWithAClearError) {
    // A null scheduler is passed, so these cases pass only if the interval alone leads to refusal.
    auto timer = DispatchTimer::make(GetParam().interval, nullptr, true, [] {});
    ASSERT_FALSE(timer);
    // The refusal is identified by domain and code, and it must also carry a description.
    EXPECT_EQ(timer.error().domain, ZPCore::kDispatchTimerErrorDomain);
    EXPECT_EQ(timer.error().code,
              static_cast<int64_t>(ZPCore::DispatchTimerError::invalidInterval));
    EXPECT_FALSE(timer.error().description.empty());
}

// 1e10 seconds is about 317 years. NaN, negative, infinite and this value must all be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTimerBadInterval,
    testing::Values(BadIntervalCase{"NaN", std::nan("")}, BadIntervalCase{"Negative", -1.0},
                    BadIntervalCase{"Infinite", std::numeric_limits<double>::infinity()},
                    BadIntervalCase{"BeyondACentury", 1e10}),
    [](const auto& info) { return std::string(info.param.what); });

// A 1ms timer on a background queue keeps firing while six threads each make 2000 pause or resume
// calls. The index offset means half the threads start with pause and half with resume.
TEST(DispatchTimerOnQueues, HammeredPauseAndResumeStayBalanced) {
    // A call already running when the timer goes runs to its end, so what the
    // handler touches must outlive the test body.
    struct Shared {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
    };
    auto shared = std::make_shared<Shared>();
    auto made = DispatchTimer::make(0.001, Queue::global(platform::dispatch::QoS::background), true,
                                    [shared] {
                                        // A nonzero value from fetch_add means another call is
                                        // still inside, so two calls overlapped.
                                        if (shared->running.fetch_add(1) != 0)
                                            shared->overlapped = true;
                                        shared->running.fetch_sub(1);
                                    });
    ASSERT_TRUE(made);
    auto timer = *made;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 2) {
                    timer->pause();
                } else {
                    timer->resume();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // A final pause puts the timer in a known state, whatever order the threads ended in.
    timer->pause();
    EXPECT_TRUE(timer->isSuspended());
    timer.reset();  // destroyed while paused: must resume its source first
    EXPECT_FALSE(shared->overlapped);
}

TEST(DispatchTimerOnQueues, FiresInRealTimeOnTheGivenQueue) {
    auto queue = Queue::makeSerial("test.dispatch-timer");
    Semaphore fired;
    std::atomic<int> onQueue{0};
    auto start = Clock::now();
    std::atomic<Clock::rep> firstAfter{0};
    // Each call adds 1 when it runs on the given queue and 1000 otherwise. A total under 1000
    // therefore shows every call ran there.
    auto made = DispatchTimer::make(0.02, queue, true, [&] {
        // Only the first call sees 0, and it stores the ticks elapsed since start.
        if (onQueue.fetch_add(queue->isCurrent() ? 1 : 1000) == 0) {
            firstAfter = (Clock::now() - start).count();
        }
        fired.signal();
    });
    ASSERT_TRUE(made);
    // This waits for three firings, allowing each up to ten seconds.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fired.wait(10s));
    (*made)->cancel();
    queue->sync([] {});               // a call that was running when cancelled has ended
    EXPECT_LT(onQueue.load(), 1000);  // every call ran on the queue
    // The first firing must come no sooner than one interval, 20ms, after make.
    EXPECT_GE(Clock::duration(firstAfter.load()), 20ms);
}

}  // namespace
