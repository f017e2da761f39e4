// The GTK backend's ordered main-loop queue, on a GLib main context without
// a display: what is posted runs on the loop's thread in the order posted,
// work posted by work runs after it, and once closed nothing more runs.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/gtk/GtkInternal.hpp"

namespace {

using platform::shell::gtk::MainLoopQueue;

// Iterates the default main context until `done` or the deadline.
bool iterateUntil(const std::function<bool()>& done,
                  std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
    return true;
}

TEST(GtkMainLoopQueue, RunsEachThreadsWorkInItsOrderOnTheLoopThread) {
    MainLoopQueue queue;
    constexpr int kThreads = 6, kEach = 2000;
    std::map<int, std::vector<int>> seen;  // touched on the loop thread only
    std::atomic<int> ran{0};
    std::atomic<bool> offThread{false};
    const auto loop = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(queue.post([&, t, i] {
                    if (std::this_thread::get_id() != loop)
                        offThread = true;
                    seen[t].push_back(i);
                    ++ran;
                }));
            }
        });
    }
    ASSERT_TRUE(iterateUntil([&] { return ran.load() == kThreads * kEach; }));
    for (auto& poster : posters)
        poster.join();
    EXPECT_FALSE(offThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
    queue.close();
}

TEST(GtkMainLoopQueue, WorkPostedByWorkRunsAfterWhatWasQueuedBefore) {
    MainLoopQueue queue;
    std::vector<std::string> order;
    queue.post([&] {
        order.push_back("first");
        queue.post([&] { order.push_back("posted by first"); });
    });
    queue.post([&] { order.push_back("second"); });
    ASSERT_TRUE(iterateUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
    queue.close();
}

TEST(GtkMainLoopQueue, OnceClosedNothingQueuedRunsAndPostsFail) {
    MainLoopQueue queue;
    bool ran = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    ASSERT_TRUE(queue.post([&ran, token] { ran = true; }));
    token.reset();
    queue.close();
    EXPECT_TRUE(watch.expired()) << "what was queued is released at close";
    EXPECT_FALSE(queue.post([&ran] { ran = true; }));
    for (int i = 0; i < 20; ++i)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(ran);
}

}  // namespace
