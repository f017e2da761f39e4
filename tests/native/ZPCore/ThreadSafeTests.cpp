#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZPCore/ThreadSafe.hpp"

using ZPCore::ThreadSafe;

namespace {

TEST(ThreadSafe, AtomicSetReturnsThePreviousValue) {
    ThreadSafe<bool> flag(false);
    EXPECT_FALSE(flag.get());
    EXPECT_FALSE(flag.atomicSet(true));
    EXPECT_TRUE(flag.get());
    EXPECT_TRUE(flag.atomicSet(true));
}

TEST(ThreadSafe, CopiesShareOneBox) {
    ThreadSafe<int> a(1);
    ThreadSafe<int> b = a;
    b.set(2);
    EXPECT_EQ(a.get(), 2);
    EXPECT_TRUE(a.sharesBoxWith(b));
    ThreadSafe<int> c(2);
    EXPECT_FALSE(a.sharesBoxWith(c));
}

TEST(ThreadSafe, BoxLivesAsLongAsItsLastHandle) {
    auto tracked = std::make_shared<int>(7);
    std::weak_ptr<int> watch = tracked;
    std::optional<ThreadSafe<std::shared_ptr<int>>> last;
    {
        ThreadSafe<std::shared_ptr<int>> first(std::move(tracked));
        last = first;
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(*last->get(), 7);
    last.reset();
    EXPECT_TRUE(watch.expired());
}

// A value whose destructor reads the box that held it: replacing it must not
// deadlock on the box's own lock.
struct ReadsBoxOnDestruction {
    std::shared_ptr<ThreadSafe<std::shared_ptr<ReadsBoxOnDestruction>>> box;
    std::shared_ptr<bool> sawNewValue;
    ~ReadsBoxOnDestruction() {
        if (box)
            *sawNewValue = box->get() != nullptr;
    }
};

TEST(ThreadSafe, ReplacedValueIsDestroyedOutsideTheLock) {
    auto box = std::make_shared<ThreadSafe<std::shared_ptr<ReadsBoxOnDestruction>>>();
    auto saw = std::make_shared<bool>(false);
    box->set(std::make_shared<ReadsBoxOnDestruction>(ReadsBoxOnDestruction{box, saw}));
    box->set(std::make_shared<ReadsBoxOnDestruction>());  // ends the first one
    EXPECT_TRUE(*saw);
}

TEST(ThreadSafe, ConcurrentReadersNeverSeeATornValue) {
    // Each value is a string of one repeated letter, long enough to need many
    // stores; a torn read would mix letters.
    ThreadSafe<std::string> box(std::string(256, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 5000; ++i) {
                box.set(std::string(256 + (i % 7), static_cast<char>('a' + (w + i) % 26)));
                (void)box.atomicSet(std::string(300, static_cast<char>('a' + w)));
            }
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::string value = box.get();
                if (value.find_first_not_of(value[0]) != std::string::npos)
                    torn.fetch_add(1);
            }
        });
    }
    for (int w = 0; w < 4; ++w)
        threads[w].join();
    stop = true;
    for (size_t t = 4; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(ThreadSafe, AtomicSetHandsEveryValueOnExactlyOnce) {
    // Each thread swaps in its own tokens; every token must come out once
    // (from a swap, or as the final value), none lost or duplicated.
    ThreadSafe<int> box(-1);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<int>> outs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                outs[t].push_back(box.atomicSet(t * kPerThread + i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::vector<int> seen(kThreads * kPerThread + 1, 0);
    auto mark = [&](int v) { seen[v + 1]++; };
    for (auto& out : outs)
        for (int v : out)
            mark(v);
    mark(box.get());
    for (int count : seen)
        EXPECT_EQ(count, 1);
}

}  // namespace
