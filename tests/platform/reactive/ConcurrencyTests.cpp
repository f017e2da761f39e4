/*
 * Stress tests that drive the reactive library from several threads at once and then check counts:
 * nothing lost, a completion delivered once and last, no value out of order, and share connections
 * matched by disconnections. onThreads starts its threads, hands each one its index, and joins
 * them all, so every assertion runs after all sends have returned. Counters are atomics or sit
 * behind a Recording's mutex, since sinks may run on any sending thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/reactive/Reactive.hpp"
#include "platform/reactive/Recording.hpp"

namespace rx = platform::reactive;
using namespace std::chrono_literals;
using zp::test::Probe;
using zp::test::Recording;

namespace {

constexpr int kThreads = 8;

template <class Body>
void onThreads(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(body, i);
    for (auto& t : threads)
        t.join();
}

TEST(Concurrency, SendsFromManyThreadsAreAllDelivered) {
    constexpr int kPerThread = 10000;
    rx::PassthroughSubject<int> subject;
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    // Each delivery is v+1, so one thread's 0..9999 arrive as 1..10000 and sum to 10000×10001/2 =
    // 50005000. Eight threads give 400040000.
    auto handle = subject.map([](int v) { return v + 1; }).sink([&](int v) {
        sum += v;
        ++count;
    });
    onThreads(kThreads, [&](int) {
        for (int i = 0; i < kPerThread; ++i)
            subject.send(i);
    });
    // Exact counts show that no send was lost or doubled while eight threads sent at once.
    EXPECT_EQ(count, kThreads * kPerThread);
    EXPECT_EQ(sum, static_cast<long long>(kThreads) * kPerThread * (kPerThread + 1) / 2);
}

TEST(Concurrency, ACompletionRacingWithSendsIsDeliveredOnceAndLast) {
    // A hundred rounds give the race many chances to show.
    for (int round = 0; round < 100; ++round) {
        rx::PassthroughSubject<int> subject;
        Recording<int> recording;
        auto handle = recording.attach(subject);
        std::atomic<int> ready{0};
        onThreads(6, [&](int index) {
            // A spin barrier: no thread acts until all six are running, so finishes and values
            // overlap.
            ++ready;
            while (ready < 6)
                std::this_thread::yield();
            // Two threads finish and four send 200 values each. Only one completion may arrive,
            // and no value after it.
            if (index < 2) {
                subject.sendFinished();
            } else {
                for (int i = 0; i < 200; ++i)
                    subject.send(i);
            }
        });
        EXPECT_EQ(recording.completions().size(), 1u);
        EXPECT_FALSE(recording.valueAfterCompletion());
    }
}

// Subscribers come and go, cancel themselves and send from their callbacks
// while other threads send: nothing deadlocks or crashes.
TEST(Concurrency, SubscribersComeAndGoWhileOthersSend) {
    rx::PassthroughSubject<int> subject;
    std::atomic<bool> stop{false};
    std::atomic<int> echoes{0};
    // Sends 1 back into the subject from inside its own callback. Because 1 is not 0, the echo
    // does not repeat.
    auto echo = subject.sink([&](int v) {
        if (v == 0) {
            ++echoes;
            subject.send(1);  // a send from inside a callback
        }
    });
    std::thread churn([&] {
        while (!stop) {
            struct Holder {
                std::mutex mutex;
                rx::AnyCancellable handle;
                // Copies the handle under the lock and cancels the copy unlocked, so the Holder's
                // mutex is never held while cancel runs, even when this is called from the sink's
                // own callback.
                void cancel() {
                    std::unique_lock lock(mutex);
                    auto copy = handle;
                    lock.unlock();
                    copy.cancel();
                }
            };
            auto self = std::make_shared<Holder>();
            auto handle = subject.sink([self](int) { self->cancel(); });
            {
                std::lock_guard lock(self->mutex);
                self->handle = handle;
            }
            // A subscription cancelled at once, adding churn to the subscriber list.
            auto plain = subject.sink([](int) {});
            plain.cancel();
            self->cancel();  // in case no value came: the closure holds its own handle
        }
    });
    onThreads(4, [&](int) {
        for (int i = 0; i < 5000; ++i)
            subject.send(i % 3);
    });
    stop = true;
    churn.join();
    // Only zeros are echoed. Each sender sends 0 for i = 0, 3, …, 4998, which is 1667 times, so
    // the total is 4 × 1667 = 6668; the echoed 1s add nothing.
    EXPECT_EQ(echoes, 4 * (5000 / 3 + 1));
}

// A subscriber attaching while a value is being sent sees the current value
// first and never an older value after a newer one.
TEST(Concurrency, CurrentValueIsNeverOvertakenBySends) {
    constexpr int kLast = 20000;
    rx::CurrentValueSubject<int> subject(0);
    std::atomic<bool> done{false};
    std::atomic<int> disorder{0};
    std::thread sender([&] {
        for (int i = 1; i <= kLast; ++i)
            subject.send(i);
        done = true;
    });
    onThreads(4, [&](int) {
        while (!done) {
            // -1 is below every value sent, so the first value, the current one, always passes.
            auto last = std::make_shared<int>(-1);
            auto handle = subject.sink([last, &disorder](int v) {
                // A value lower than the previous one means an older value arrived after a newer
                // one.
                if (v < *last)
                    ++disorder;
                *last = v;
            });
        }
    });
    sender.join();
    EXPECT_EQ(disorder, 0);
}

TEST(Concurrency, MergeOfThreadsDeliversEverythingAndFinishesOnce) {
    constexpr int kPerThread = 5000;
    // One subject per thread. Each thread sends 5000 values and then finishes its own subject, so
    // the merge sees eight finishes arriving from different threads.
    std::vector<rx::PassthroughSubject<int>> subjects(kThreads);
    std::vector<rx::AnyPublisher<int>> publishers(subjects.begin(), subjects.end());
    Recording<int> recording;
    auto handle = recording.attach(rx::merge(publishers));
    onThreads(kThreads, [&](int index) {
        for (int i = 0; i < kPerThread; ++i)
            subjects[index].send(i);
        subjects[index].sendFinished();
    });
    // 8 × 5000 = 40000 values, and exactly one completion after all eight subjects finished.
    EXPECT_EQ(recording.values().size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(recording.completions().size(), 1u);
    EXPECT_FALSE(recording.valueAfterCompletion());
}

// Every value sent lands in exactly one window, even while windows are cut
// on another thread.
TEST(Concurrency, CollectByTimeLosesNothingWhileWindowsAreCut) {
    constexpr int kPerThread = 5000;
    auto scheduler = std::make_shared<platform::dispatch::VirtualScheduler>();
    rx::PassthroughSubject<int> subject;
    Recording<std::vector<int>> recording;
    auto handle = recording.attach(subject.collectByTime(10ms, scheduler));
    std::atomic<bool> sending{true};
    // Advances the scheduler in 10 ms steps, one window each, for as long as the senders run, so
    // windows are cut while sends arrive.
    std::thread clock([&] {
        while (sending)
            scheduler->advance(10ms);
    });
    onThreads(4, [&](int) {
        for (int i = 0; i < kPerThread; ++i)
            subject.send(i);
    });
    sending = false;
    clock.join();
    subject.sendFinished();
    // Runs whatever is still due on the scheduler after the finish, before the checks read the
    // recording.
    scheduler->runDue();
    ASSERT_EQ(recording.completions().size(), 1u);
    size_t total = 0;
    for (const auto& window : recording.values()) {
        // Every window must hold something, and the window sizes must add up to 4 × 5000 = 20000.
        EXPECT_FALSE(window.empty());
        total += window.size();
    }
    EXPECT_EQ(total, static_cast<size_t>(4 * kPerThread));
}

// Concurrent subscribers of a share connect and disconnect in balance.
TEST(Concurrency, ShareConnectsAndDisconnectsInBalance) {
    Probe<int> probe;
    auto shared = probe.publisher().share();
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop)
            probe.subject.send(1);
    });
    onThreads(4, [&](int) {
        // Each iteration subscribes and lets the handle go at once, so 8000 short-lived
        // subscribers race the sender.
        for (int i = 0; i < 2000; ++i) {
            auto handle = shared.sink([](int) {});
        }
    });
    stop = true;
    sender.join();
    // At least one connection must have happened, and every one must have been cancelled once the
    // subscribers were gone.
    EXPECT_GT(probe.subscriptions(), 0);
    EXPECT_EQ(probe.subscriptions(), probe.cancellations());
}

}  // namespace
