#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ZPCore/CallbackSlot.hpp"

using ZPCore::CallbackSlot;

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
// Long enough for a replacement that wrongly returns early to have done so.
constexpr auto kMoment = std::chrono::milliseconds(100);

// A gate that one call waits at until the test opens it.
class Gate {
  public:
    void waitInside() {
        std::unique_lock lock(mutex_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitUntilInside(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return inside_ >= count; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

TEST(CallbackSlot, CallsTheCurrentCallbackAndReportsWhenThereIsNone) {
    CallbackSlot<int> slot;
    EXPECT_FALSE(slot.isSet());
    EXPECT_FALSE(slot.call(1));
    int sum = 0;
    slot.replace([&](int value) { sum += value; });
    EXPECT_TRUE(slot.isSet());
    EXPECT_TRUE(slot.call(2));
    EXPECT_TRUE(slot.call(3));
    EXPECT_EQ(sum, 5);
    slot.replace(nullptr);
    EXPECT_FALSE(slot.isSet());
    EXPECT_FALSE(slot.call(4));
    EXPECT_EQ(sum, 5);
}

// A replacement waits for every earlier callback, not only the one it replaced.
TEST(CallbackSlot, EveryReplacementWaitsForACallOfAnyEarlierCallback) {
    CallbackSlot<> slot;
    Gate gate;
    std::atomic<bool> holdNext{true};
    std::atomic<bool> finished{false};
    slot.replace([&] {
        if (!holdNext.exchange(false))
            return;
        gate.waitInside();
        finished = true;
    });
    std::thread caller([&] { slot.call(); });
    ASSERT_TRUE(gate.waitUntilInside(1));

    int secondCalls = 0;
    auto second = std::async(std::launch::async, [&] {
        slot.replace([&] { ++secondCalls; });
        return finished.load();
    });
    // Calls made meanwhile go to the second callback without waiting.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (secondCalls == 0 && std::chrono::steady_clock::now() < end) {
        slot.call();
        std::this_thread::yield();
    }
    ASSERT_EQ(secondCalls, 1);
    auto third = std::async(std::launch::async, [&] {
        slot.replace([] {});
        return finished.load();
    });
    EXPECT_EQ(second.wait_for(kMoment), std::future_status::timeout);
    EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.open();
    caller.join();
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(third.get());
}

TEST(CallbackSlot, CallsOfOneCallbackRunAtTheSameTime) {
    CallbackSlot<> slot;
    Gate gate;
    slot.replace([&] { gate.waitInside(); });
    std::thread a([&] { slot.call(); });
    std::thread b([&] { slot.call(); });
    EXPECT_TRUE(gate.waitUntilInside(2));
    gate.open();
    a.join();
    b.join();
}

TEST(CallbackSlot, AThrowingCallbackLeavesItsCall) {
    CallbackSlot<> slot;
    slot.replace([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(slot.call(), std::runtime_error);
    auto replaced = std::async(std::launch::async, [&] { slot.replace(nullptr); });
    EXPECT_EQ(replaced.wait_for(kDeadline), std::future_status::ready);
}

// The old callback keeps running after its own replacement returns; another
// thread's replacement does not wait for it while it is itself replacing.
TEST(CallbackSlot, ReplacementsFromInsideTwoRunningCallsDoNotWaitForEachOther) {
    // Shared with the detached threads: were they to wait for each other for
    // ever, the test still ends, and they touch nothing that it frees.
    struct Shared {
        CallbackSlot<> slot;
        Gate gate;
        std::atomic<int> newCalls{0};
        std::atomic<int> returned{0};
        std::mutex mutex;
        std::condition_variable changed;
        int done = 0;
    };
    auto owner = std::make_shared<Shared>();
    Shared* shared = owner.get();  // the callbacks are the slot's own: no cycle
    shared->slot.replace([shared] {
        shared->gate.waitInside();
        shared->slot.replace([shared] { ++shared->newCalls; });
        ++shared->returned;
        shared->slot.call();  // reaches the new callback at once
    });
    for (int i = 0; i < 2; ++i) {
        std::thread([owner] {
            owner->slot.call();
            std::lock_guard lock(owner->mutex);
            ++owner->done;
            owner->changed.notify_all();
        }).detach();
    }
    ASSERT_TRUE(shared->gate.waitUntilInside(2));
    shared->gate.open();
    std::unique_lock lock(shared->mutex);
    ASSERT_TRUE(shared->changed.wait_for(lock, kDeadline, [&] { return shared->done == 2; }));
    EXPECT_EQ(shared->returned.load(), 2);
    EXPECT_EQ(shared->newCalls.load(), 2);
}

}  // namespace
