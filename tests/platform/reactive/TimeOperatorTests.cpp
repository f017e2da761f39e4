/*
 * Checks the time-based operators collectByTime, debounce and receiveOn, mostly against a
 * VirtualScheduler whose clock moves only when advance or runDue is called, so every window and
 * quiet time can be hit to the millisecond. The fixtures subscribe in their member initialisers,
 * so the subscription, and with it the window grid, starts at the scheduler's current time before
 * each test body runs. collectByTime and receiveOn put the completion on the scheduler rather than
 * delivering it inline, so these tests run pending work before checking it. The tests on real
 * threads check only order, completeness and uniqueness, since real timing varies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/reactive/Reactive.hpp"
#include "platform/reactive/Recording.hpp"

namespace rx = platform::reactive;
using namespace std::chrono_literals;
using platform::Error;
using platform::dispatch::VirtualScheduler;
using rx::Completion;
using zp::test::Probe;
using zp::test::Recording;

namespace {

using Windows = std::vector<std::vector<int>>;

// Member order matters: scheduler and subject are declared before handle, whose initialiser
// subscribes a 200 ms collectByTime to them.
class CollectByTime : public testing::Test {
  protected:
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<std::vector<int>> recording;
    rx::AnyCancellable handle = recording.attach(subject.collectByTime(200ms, scheduler));
};

TEST_F(CollectByTime, EmitsEachWindowAtItsEndInArrivalOrder) {
    subject.send(1);
    scheduler->advance(100ms);
    subject.send(2);
    // At 100 ms the first window [0, 200) is still open, so nothing has been emitted yet.
    EXPECT_TRUE(recording.values().empty());
    scheduler->advance(100ms);
    // 1 at 0 ms and 2 at 100 ms made up the window emitted at 200 ms. 3 arrives at exactly 200 ms,
    // so it belongs to [200, 400) and is emitted by the advance to 400 ms.
    subject.send(3);
    scheduler->advance(200ms);
    EXPECT_EQ(recording.values(), (Windows{{1, 2}, {3}}));
}

TEST_F(CollectByTime, EmitsNothingForAWindowInWhichNothingArrived) {
    subject.send(1);
    // The 1 s advance passes five window ends, and only the first has content. The empty windows
    // emit nothing, and 2 arrives at 1000 ms, to be emitted at 1200 ms.
    scheduler->advance(1s);
    subject.send(2);
    scheduler->advance(200ms);
    EXPECT_EQ(recording.values(), (Windows{{1}, {2}}));
}

TEST_F(CollectByTime, OnFinishEmitsThePartialWindowThenFinishesOnTheScheduler) {
    subject.send(1);
    scheduler->advance(200ms);
    subject.send(2);
    subject.send(3);
    // The finish arrives mid-window. The partial window {2, 3} and the completion are scheduled
    // rather than sent now, so the checks right after see neither.
    subject.sendFinished();
    EXPECT_EQ(recording.values(), (Windows{{1}}));
    EXPECT_TRUE(recording.completions().empty());
    // runDue runs the work already due without moving the clock, delivering {2, 3} first and then
    // the completion.
    scheduler->runDue();
    EXPECT_EQ(recording.values(), (Windows{{1}, {2, 3}}));
    EXPECT_EQ(recording.completions().size(), 1u);
    // Advancing past further window ends must not emit anything after the completion.
    scheduler->advance(1s);
    EXPECT_FALSE(recording.valueAfterCompletion());
}

TEST_F(CollectByTime, FinishWithAnEmptyWindowOnlyFinishes) {
    subject.send(1);
    scheduler->advance(200ms);
    // The window that opened at 200 ms is empty, so finishing emits no empty vector, only the
    // completion.
    subject.sendFinished();
    scheduler->runDue();
    EXPECT_EQ(recording.values(), (Windows{{1}}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST_F(CollectByTime, CancellingStopsTheWindows) {
    subject.send(1);
    // Cancelling before the first window ends drops the buffered 1 and must also remove the
    // pending window work, leaving the scheduler with nothing queued.
    handle.cancel();
    scheduler->advance(1s);
    EXPECT_TRUE(recording.values().empty());
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST(CollectByTimeFailure, DropsThePartialWindowAndPassesTheFailureOn) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int, Error> subject;
    Recording<std::vector<int>, Error> recording;
    auto handle = recording.attach(subject.collectByTime(200ms, scheduler));
    subject.send(1);
    // A failure, unlike a finish, discards the buffered {1} instead of flushing it.
    subject.send(Completion<Error>::failure({"Test", 1, {}, {}, {}}));
    scheduler->runDue();
    EXPECT_TRUE(recording.values().empty());
    ASSERT_EQ(recording.completions().size(), 1u);
    // isFinished is false, which marks this completion as the failure rather than a normal finish.
    EXPECT_FALSE(recording.completions()[0].isFinished());
}

// A window boundary is kept to the grid laid at subscription, so a late tick
// does not shift later windows.
TEST(CollectByTimeGrid, WindowsStartWhenTheSubscriptionIsMade) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    // The clock is already at 50 ms when the subscription is made, so the first window ends at 250
    // ms rather than 200 ms.
    scheduler->advance(50ms);
    rx::PassthroughSubject<int> subject;
    Recording<std::vector<int>> recording;
    auto handle = recording.attach(subject.collectByTime(200ms, scheduler));
    subject.send(1);
    // At 249 ms the window is still open, and the 1 ms advance to 250 ms closes it.
    scheduler->advance(199ms);
    EXPECT_TRUE(recording.values().empty());
    scheduler->advance(1ms);
    EXPECT_EQ(recording.values(), (Windows{{1}}));
}

class Debounce : public testing::Test {
  protected:
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    // A value passes only after 2 s in which no newer value arrived.
    rx::AnyCancellable handle = recording.attach(subject.debounce(2s, scheduler));
};

TEST_F(Debounce, PassesOnlyTheLastValueOfABurstAfterTheQuietTime) {
    subject.send(1);
    scheduler->advance(1s);
    // 2 at 1 s replaces the waiting 1 and restarts the quiet time, so it is due at 3 s; at 2999 ms
    // nothing has passed yet.
    subject.send(2);
    scheduler->advance(1999ms);
    EXPECT_TRUE(recording.values().empty());
    scheduler->advance(1ms);
    EXPECT_EQ(recording.values(), (std::vector<int>{2}));
    // 3 starts a new burst on its own and passes 2 s later, at 5 s.
    subject.send(3);
    scheduler->advance(2s);
    EXPECT_EQ(recording.values(), (std::vector<int>{2, 3}));
}

TEST_F(Debounce, OnFinishDeliversTheWaitingValueThenFinishes) {
    subject.send(1);
    // Finishing while 1 waits sends 1 through the scheduler without waiting out the 2 s, since
    // runDue does not move the clock, and then sends the completion.
    subject.sendFinished();
    scheduler->runDue();
    EXPECT_EQ(recording.values(), (std::vector<int>{1}));
    EXPECT_EQ(recording.completions().size(), 1u);
    // Passing the waiting value's original due time must not deliver 1 a second time.
    scheduler->advance(5s);
    EXPECT_EQ(recording.values(), (std::vector<int>{1}));
}

TEST_F(Debounce, CancellingDropsTheWaitingValue) {
    subject.send(1);
    // Cancelling while 1 waits discards it, and no later timer may deliver it.
    handle.cancel();
    scheduler->advance(5s);
    EXPECT_TRUE(recording.values().empty());
}

TEST(ReceiveOn, DeliversOnTheSchedulerInOrder) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject.receiveOn(scheduler));
    subject.send(1);
    subject.send(2);
    subject.sendFinished();
    // Nothing is delivered inline: the values and the finish wait on the scheduler until runDue.
    EXPECT_TRUE(recording.values().empty());
    scheduler->runDue();
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(ReceiveOn, DeliversNothingOnceCancelled) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject.receiveOn(scheduler));
    subject.send(1);
    // Work already queued for 1 runs after the cancel but must deliver nothing.
    handle.cancel();
    scheduler->runDue();
    EXPECT_TRUE(recording.values().empty());
}

// On a scheduler that runs work concurrently, values still arrive one at a
// time and in order, and the completion last.
TEST(ReceiveOn, KeepsOrderOnAConcurrentScheduler) {
    // Starts a new thread for each piece of work, so queued deliveries may run in parallel. Any
    // order in the result must therefore come from receiveOn itself.
    struct Concurrent : platform::dispatch::Scheduler {
        platform::dispatch::Clock::time_point now() const override {
            return platform::dispatch::Clock::now();
        }
        // The mutex guards the thread list against async calls made at the same time.
        void async(std::function<void()> work) override {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(work));
        }
        // The due time is ignored, so delayed work starts at once on a new thread.
        void asyncAfter(platform::dispatch::Clock::time_point,
                        std::function<void()> work) override {
            async(std::move(work));
        }
        ~Concurrent() override {
            // The last reference may go on one of its own threads.
            for (auto& t : threads) {
                // A thread cannot join itself, so the thread that runs the destructor is detached
                // instead.
                if (t.get_id() == std::this_thread::get_id()) {
                    t.detach();
                } else {
                    t.join();
                }
            }
        }
        std::mutex mutex;
        std::vector<std::thread> threads;
    };
    auto scheduler = std::make_shared<Concurrent>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject.receiveOn(scheduler));
    // 2000 values give the threads plenty of chances to overlap.
    constexpr int kCount = 2000;
    for (int i = 0; i < kCount; ++i)
        subject.send(i);
    subject.sendFinished();
    // ASSERT stops the test if waiting for the completion fails, before the values are read.
    ASSERT_TRUE(recording.waitForCompletion());
    auto values = recording.values();
    ASSERT_EQ(values.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(values[i], i);
    EXPECT_FALSE(recording.valueAfterCompletion());
    handle.cancel();
}

TEST(RealTime, CollectByTimeCutsWindowsOnARealScheduler) {
    auto scheduler = std::make_shared<zp::test::ThreadScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<std::vector<int>> recording;
    auto handle = recording.attach(subject.collectByTime(20ms, scheduler));
    subject.send(1);
    subject.send(2);
    ASSERT_TRUE(recording.waitForValues(1));
    subject.send(3);
    subject.sendFinished();
    ASSERT_TRUE(recording.waitForCompletion());
    std::vector<int> all;
    // Real timing decides how the values split into windows, so the test checks only that no
    // window is empty and that all windows joined give {1, 2, 3} in order.
    for (const auto& window : recording.values()) {
        EXPECT_FALSE(window.empty());
        all.insert(all.end(), window.begin(), window.end());
    }
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3}));
    handle.cancel();
}

TEST(RealTime, DebounceDeliversTheLastValueOnARealScheduler) {
    auto scheduler = std::make_shared<zp::test::ThreadScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject.debounce(20ms, scheduler));
    for (int i = 1; i <= 5; ++i)
        subject.send(i);
    // A sender held up longer than the quiet time lets an earlier value
    // through as well; the last one always arrives, and each at most once.
    ASSERT_TRUE(
        recording.waitUntil([](const std::vector<int>& v) { return !v.empty() && v.back() == 5; }));
    auto values = recording.values();
    // Sorted with no equal neighbours means strictly increasing: no value arrives twice and none
    // out of order.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
    handle.cancel();
}

}  // namespace

namespace {

TEST(TimeOperators, RefuseAMissingSchedulerOrANonPositiveInterval) {
    rx::PassthroughSubject<int> subject;
    auto scheduler = std::make_shared<VirtualScheduler>();
    // A zero or negative interval, or a null scheduler, must throw std::invalid_argument when the
    // operator is built. The void cast discards the built publisher.
    EXPECT_THROW((void)subject.collectByTime(0ms, scheduler), std::invalid_argument);
    EXPECT_THROW((void)subject.collectByTime(-1ms, scheduler), std::invalid_argument);
    EXPECT_THROW((void)subject.collectByTime(1ms, nullptr), std::invalid_argument);
    EXPECT_THROW((void)subject.debounce(1ms, nullptr), std::invalid_argument);
    EXPECT_THROW((void)subject.receiveOn(nullptr), std::invalid_argument);
}

TEST(TimeOperators, DebounceWithoutDueTimePassesEachValueAtTheSchedulersNextTurn) {
    auto scheduler = std::make_shared<VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    // Unlike collectByTime, debounce accepts a zero quiet time, which turns it into a hand-off at
    // the scheduler's next turn.
    auto handle = recording.attach(subject.debounce(0ms, scheduler));
    subject.send(1);
    // Each value needs its own runDue to pass. Because the two runs are separate, 2 does not
    // replace 1, and both arrive.
    scheduler->runDue();
    subject.send(2);
    scheduler->runDue();
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2}));
}

}  // namespace
