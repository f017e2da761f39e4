/*
 * Tests a publisher that relays an upstream publisher's values and completion and can also be
 * ended on demand by finish(). Each test attaches a Recording and checks the values and
 * completions it received. finish ends a stream whose upstream never completes, and a second
 * finish or a later upstream completion adds nothing. An earlier upstream failure is kept, and a
 * late subscriber gets the completion at once. Values sent from other threads while finish runs
 * never arrive after it. A Probe counts upstream subscriptions and cancellations to show when the
 * wrapper lets go of its upstream.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ZPCore/FinishablePublisher.hpp"
#include "platform/reactive/Reactive.hpp"
#include "platform/reactive/Recording.hpp"

namespace rx = platform::reactive;
using platform::Error;
using rx::Completion;
using zp::test::Probe;
using zp::test::Recording;
using ZPCore::FinishablePublisher;

namespace {

TEST(FinishablePublisher, RelaysUpstreamValuesAndItsCompletion) {
    rx::PassthroughSubject<int> upstream;
    FinishablePublisher<int> publisher(upstream);
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    upstream.send(1);
    upstream.send(2);
    // The upstream's own completion is relayed as the single completion.
    upstream.sendFinished();
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(FinishablePublisher, FinishEndsAStreamWhoseUpstreamNeverCompletes) {
    rx::PassthroughSubject<int> upstream;
    FinishablePublisher<int> publisher(upstream);
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    upstream.send(1);
    publisher.finish();
    // Both this send and the upstream completion come after finish, so neither reaches the
    // recording.
    upstream.send(2);
    upstream.sendFinished();
    EXPECT_EQ(recording.values(), (std::vector<int>{1}));
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_TRUE(recording.completions()[0].isFinished());
}

TEST(FinishablePublisher, FinishingTwiceDeliversOneCompletion) {
    rx::PassthroughSubject<int> upstream;
    FinishablePublisher<int> publisher(upstream);
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    publisher.finish();
    // The second finish adds no completion.
    publisher.finish();
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(FinishablePublisher, AnUpstreamFailureBeforeFinishReachesTheSubscriber) {
    rx::PassthroughSubject<int, Error> upstream;
    FinishablePublisher<int, Error> publisher(upstream);
    Recording<int, Error> recording;
    auto handle = recording.attach(publisher);
    // The failure arrives first, so the later finish adds nothing, and the one completion stays a
    // failure with domain Upstream.
    upstream.send(Completion<Error>::failure(Error{"Upstream", 4, {}, {}, {}}));
    publisher.finish();
    ASSERT_EQ(recording.completions().size(), 1u);
    ASSERT_FALSE(recording.completions()[0].isFinished());
    EXPECT_EQ(recording.completions()[0].error().domain, "Upstream");
}

TEST(FinishablePublisher, ValuesBeforeAnySubscriberAreLost) {
    rx::PassthroughSubject<int> upstream;
    FinishablePublisher<int> publisher(upstream);
    // This value is sent while nobody is subscribed, so only 2 reaches the recording.
    upstream.send(1);
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    upstream.send(2);
    EXPECT_EQ(recording.values(), (std::vector<int>{2}));
}

TEST(FinishablePublisher, ASubscriberAfterTheEndReceivesTheCompletionAtOnce) {
    rx::PassthroughSubject<int> upstream;
    FinishablePublisher<int> publisher(upstream);
    // The stream has already ended before anyone attaches.
    publisher.finish();
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    EXPECT_EQ(recording.completions().size(), 1u);
}

// It subscribes when made, before anyone subscribes to it, and lets go of
// the upstream only when nothing made from it is left.
TEST(FinishablePublisher, HoldsItsUpstreamSubscriptionWhileAnythingMadeFromItLives) {
    Probe<int> probe;
    std::optional<FinishablePublisher<int>> publisher;
    publisher.emplace(probe.publisher());
    EXPECT_EQ(probe.subscriptions(), 1);
    // chain is built from the publisher, and the publisher is then destroyed. Values must still
    // flow through chain.
    auto chain = publisher->map([](int v) { return v * 2; });
    publisher.reset();
    Recording<int> recording;
    auto handle = recording.attach(chain);
    // The map doubles 3 to 6.
    probe.subject.send(3);
    EXPECT_EQ(recording.values(), (std::vector<int>{6}));
    EXPECT_EQ(probe.cancellations(), 0);
    // Both the subscription and chain are let go before the cancellation count is checked.
    handle.cancel();
    { auto drop = std::move(chain); }
    EXPECT_EQ(probe.cancellations(), 1);
}

TEST(FinishablePublisher, FinishableWrapsAnyPublisher) {
    rx::PassthroughSubject<int> upstream;
    // finishable wraps a type-erased publisher, and finish then behaves the same way.
    auto publisher = ZPCore::finishable(upstream.eraseToAnyPublisher());
    Recording<int> recording;
    auto handle = recording.attach(publisher);
    publisher.finish();
    EXPECT_EQ(recording.completions().size(), 1u);
}

// Values race with finish() from several threads: each is delivered before
// the one completion or dropped, never after it.
TEST(FinishablePublisher, ValuesRacingWithFinishNeverFollowTheCompletion) {
    // The run is repeated 100 times because the interleaving differs from round to round.
    for (int round = 0; round < 100; ++round) {
        rx::PassthroughSubject<int> upstream;
        FinishablePublisher<int> publisher(upstream);
        Recording<int> recording;
        auto handle = recording.attach(publisher);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                // Each thread spins until all six have started, so the finish calls and sends
                // overlap.
                ++ready;
                while (ready < 6)
                    std::this_thread::yield();
                // Two threads call finish and four send 100 values each, so finish runs twice here
                // and must still yield one completion.
                if (t < 2) {
                    publisher.finish();
                } else {
                    for (int i = 0; i < 100; ++i)
                        upstream.send(i);
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(recording.completions().size(), 1u);
        EXPECT_FALSE(recording.valueAfterCompletion());
    }
}

}  // namespace
