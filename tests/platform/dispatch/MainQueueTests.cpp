/*
 * Tests the main dispatch queue in its three modes. By default it runs work on a thread of its
 * own. After useManualPumpForTesting, work runs only when the test calls pumpForTesting or
 * pumpUntil. Once installMainLoopHook is given a function, work is handed to that function.
 * FakeMainLoop plays the host loop that receives the work. The hand-over tests check that
 * switching modes neither loses nor reorders queued work, and that work posted after installation
 * runs on the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

namespace {

// Upper bound on every wait, so lost work fails a test instead of hanging it.
constexpr auto kDeadline = 10s;

// Every test leaves the main queue as it found it: on its own thread.
class MainQueue : public testing::Test {
  protected:
    void TearDown() override { platform::dispatch::installMainLoopHook(nullptr); }
};

TEST_F(MainQueue, RunsOnItsOwnThreadWithoutAHook) {
    Semaphore done;
    std::atomic<bool> current{false};
    std::thread::id ranOn;
    Queue::main()->async([&] {
        current = Queue::main()->isCurrent();
        ranOn = std::this_thread::get_id();
        done.signal();
    });
    ASSERT_TRUE(done.wait(kDeadline));
    EXPECT_TRUE(current);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(Queue::main()->isSerial());
    // isCurrent is true only inside work the queue runs, not on the test thread.
    EXPECT_FALSE(Queue::main()->isCurrent());
}

TEST_F(MainQueue, PumpedModeRunsWorkOnlyWhenPumpedAndInOrder) {
    platform::dispatch::useManualPumpForTesting();
    std::vector<int> order;
    Queue::main()->async([&] {
        order.push_back(1);
        Queue::main()->async([&] { order.push_back(3); });
    });
    Queue::main()->async([&] { order.push_back(2); });
    // Long enough for a background thread to have run the work if pumped mode did not hold it
    // back.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(order.empty());
    // Closure 3 was queued while closure 1 ran and is still counted, so one pump drains the queue,
    // including work added during it.
    EXPECT_EQ(platform::dispatch::pumpForTesting(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(platform::dispatch::pumpForTesting(), 0u);
}

TEST_F(MainQueue, PumpUntilWaitsForWorkFromOtherThreads) {
    platform::dispatch::useManualPumpForTesting();
    std::atomic<bool> ran{false};
    bool current = false;
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        Queue::main()->async([&] {
            current = Queue::main()->isCurrent();
            ran = true;
        });
    });
    // The work is posted 20 ms after pumping starts, so pumpUntil must keep waiting rather than
    // return on an empty queue.
    EXPECT_TRUE(platform::dispatch::pumpUntil([&] { return ran.load(); }, kDeadline));
    EXPECT_TRUE(current);
    producer.join();
    // Returns false when the deadline passes with the predicate still false.
    EXPECT_FALSE(platform::dispatch::pumpUntil([] { return false; }, 10ms));
}

TEST_F(MainQueue, SyncFromAnotherThreadCompletesInPumpedMode) {
    platform::dispatch::useManualPumpForTesting();
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        // sync blocks this thread until the closure has run, which happens only because the test
        // thread pumps.
        Queue::main()->sync([] {});
        returned = true;
    });
    EXPECT_TRUE(platform::dispatch::pumpUntil([&] { return returned.load(); }, kDeadline));
    caller.join();
}

// A stand-in for the shell's main loop: a thread that runs posted closures.
class FakeMainLoop {
  public:
    // The thread starts in the initializer list. mutex_, changed_ and posted_ are declared before
    // thread_, so they already exist when loop() begins.
    FakeMainLoop() : thread_([this] { loop(); }) {}
    ~FakeMainLoop() {
        // A null closure tells loop() to stop. It is queued behind everything posted earlier, so
        // that work runs first.
        post(nullptr);
        thread_.join();
    }
    void post(std::function<void()> closure) {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(closure));
        }
        changed_.notify_one();
    }
    std::thread::id id() const { return thread_.get_id(); }
    void install() {
        // The hook is installed from the loop's own thread, as the shell does.
        Semaphore installed;
        post([&] {
            platform::dispatch::installMainLoopHook(
                [this](std::function<void()> c) { post(std::move(c)); });
            installed.signal();
        });
        // Returns only once the hook is in place, so main-queue work submitted afterwards goes
        // through it.
        installed.wait();
    }

  private:
    void loop() {
        for (;;) {
            std::function<void()> closure;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers closures posted before this thread began waiting, as well
                // as spurious wakeups.
                changed_.wait(lock, [&] { return !posted_.empty(); });
                closure = std::move(posted_.front());
                posted_.pop_front();
            }
            if (!closure)
                return;
            // Runs outside the lock, because a closure may call post, which takes the same mutex.
            closure();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> posted_;
    std::thread thread_;
};

TEST_F(MainQueue, RunsOnTheHookedMainLoopOnceInstalled) {
    FakeMainLoop loop;
    loop.install();
    std::thread::id ranOn;
    // Called from the test thread, yet the closure runs on the loop thread.
    Queue::main()->sync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, loop.id());
    bool currentOnLoop = false;
    Semaphore checked;
    loop.post([&] {
        currentOnLoop = Queue::main()->isCurrent();
        checked.signal();
    });
    ASSERT_TRUE(checked.wait(kDeadline));
    EXPECT_TRUE(currentOnLoop);
    EXPECT_FALSE(Queue::main()->isCurrent());
    platform::dispatch::installMainLoopHook(nullptr);
}

// Work posted from another thread while the loop installs its hook: what was
// posted before runs first and in order, wherever it runs; what was posted
// once the installation had returned runs on the loop, never on the drain of
// the queue's own thread.
TEST_F(MainQueue, TheHandOverToTheHookRunsLaterWorkOnlyOnTheLoop) {
    // 100 rounds vary the interleaving. The hook is installed after 50 posts, and posting
    // continues until 50 have been made with installed already true.
    constexpr int kRounds = 100, kInstallAfter = 50, kPostAfterInstallation = 50;
    for (int round = 0; round < kRounds; ++round) {
        struct Ran {
            int index;
            std::thread::id thread;
            bool postedAfterInstallation;
        };
        std::mutex mutex;
        std::vector<Ran> ran;
        std::atomic<bool> installed{false};
        std::atomic<int> posted{0};
        FakeMainLoop loop;
        std::thread poster([&] {
            for (int i = 0, after = 0; after < kPostAfterInstallation; ++i) {
                // Read before posting, so work marked as posted after installation was posted
                // after installMainLoopHook had returned.
                const bool installedBefore = installed.load();
                Queue::main()->async([&, i, installedBefore] {
                    std::lock_guard lock(mutex);
                    ran.push_back({i, std::this_thread::get_id(), installedBefore});
                });
                posted = i + 1;
                after += installedBefore ? 1 : 0;
            }
        });
        while (posted.load() < kInstallAfter)
            std::this_thread::yield();
        loop.post([&] {
            platform::dispatch::installMainLoopHook(
                [&loop](std::function<void()> c) { loop.post(std::move(c)); });
            installed = true;
        });
        poster.join();
        // Returns after all earlier work has run, so ran is complete when it is checked.
        Queue::main()->sync([] {});
        // Cleared before loop is destroyed at the end of the round, so the hook never posts to a
        // joined thread.
        platform::dispatch::installMainLoopHook(nullptr);

        std::lock_guard lock(mutex);
        const int total = posted.load();
        ASSERT_EQ(ran.size(), static_cast<std::size_t>(total)) << "round " << round;
        for (int i = 0; i < total; ++i) {
            // Run order must equal post order, so the hand-over reorders nothing.
            ASSERT_EQ(ran[i].index, i) << "round " << round;
            if (ran[i].postedAfterInstallation) {
                ASSERT_EQ(ran[i].thread, loop.id()) << "round " << round << ", work " << i;
            }
        }
    }
}

TEST_F(MainQueue, SwitchingModeKeepsOrderOfQueuedWork) {
    platform::dispatch::useManualPumpForTesting();
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 50; ++i) {
        Queue::main()->async([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    // Leaves pumped mode with 50 closures still queued, which must then run in order on the
    // queue's own thread.
    platform::dispatch::installMainLoopHook(nullptr);
    Queue::main()->sync([] {});
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}

}  // namespace
