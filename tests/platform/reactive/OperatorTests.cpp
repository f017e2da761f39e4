/*
 * Single-threaded tests of the reactive operators, factories and await helpers. Values are pushed
 * through subjects and collected by Recording. Where it matters whether a chain let go of its
 * source, a Probe counts subscriptions and cancellations. Each test keeps the AnyCancellable
 * returned by attach alive until the test ends. Errors come from testError, so a test can compare
 * whole errors or just their codes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/reactive/Reactive.hpp"
#include "platform/reactive/Recording.hpp"

namespace rx = platform::reactive;
using platform::Error;
using platform::Result;
using rx::Completion;
using rx::Never;
using zp::test::Probe;
using zp::test::Recording;

namespace {

// Domain "Test" with the given code. Tests below compare errors built by two separate calls with
// the same code.
Error testError(int code) {
    return Error{"Test", code, "test error", {}, {}};
}

TEST(Map, TransformsEachValue) {
    rx::PassthroughSubject<int> subject;
    Recording<std::string> recording;
    // 1 and 5 become "2" and "10".
    auto handle = recording.attach(subject.map([](int v) { return std::to_string(v * 2); }));
    subject.send(1);
    subject.send(5);
    subject.sendFinished();
    EXPECT_EQ(recording.values(), (std::vector<std::string>{"2", "10"}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(CompactMap, DropsValuesMappedToNone) {
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject.compactMap(
        [](int v) { return v % 2 == 0 ? std::optional<int>(v / 2) : std::nullopt; }));
    for (int v : {1, 2, 3, 4})
        subject.send(v);
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2}));
}

TEST(TryMap, AnErrorFailsTheStreamAndCancelsTheUpstream) {
    Probe<int> probe;
    Recording<int, Error> recording;
    auto handle = recording.attach(probe.publisher().tryMap([](int v) -> Result<int> {
        // 1 gives 10, 2 fails the stream with code 2, and 3 is never transformed.
        if (v == 2)
            return platform::failure(testError(2));
        return v * 10;
    }));
    probe.subject.send(1);
    probe.subject.send(2);
    probe.subject.send(3);
    EXPECT_EQ(recording.values(), (std::vector<int>{10}));
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_EQ(recording.completions()[0].error(), testError(2));
    // The failing value makes tryMap cancel its upstream exactly once.
    EXPECT_EQ(probe.cancellations(), 1);
}

TEST(TryMap, PassesAnUpstreamFailureOn) {
    rx::PassthroughSubject<int, Error> subject;
    Recording<int, Error> recording;
    // A failure sent by the subject itself reaches the recording with its code 9.
    auto handle = recording.attach(subject.tryMap([](int v) -> Result<int> { return v; }));
    subject.send(Completion<Error>::failure(testError(9)));
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_EQ(recording.completions()[0].error().code, 9);
}

TEST(TryCompactMap, DropsNoneAndFailsOnError) {
    rx::PassthroughSubject<int> subject;
    Recording<int, Error> recording;
    auto handle = recording.attach(subject.tryCompactMap([](int v) -> Result<std::optional<int>> {
        if (v < 0)
            return platform::failure(testError(v));
        if (v == 0)
            return std::optional<int>();
        return std::optional<int>(v);
    }));
    // 1 and 2 pass, 0 is dropped, -4 fails the stream with code -4, and 5 is never seen.
    for (int v : {1, 0, 2, -4, 5})
        subject.send(v);
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2}));
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_EQ(recording.completions()[0].error().code, -4);
}

TEST(CatchError, ReplacesTheRestOfTheStream) {
    rx::PassthroughSubject<int> subject;
    rx::PassthroughSubject<int> replacement;
    std::vector<Error> caught;
    Recording<int> recording;
    auto handle = recording.attach(subject
                                       .tryMap([](int v) -> Result<int> {
                                           if (v < 0)
                                               return platform::failure(testError(v));
                                           return v;
                                       })
                                       .catchError([&](const Error& error) {
                                           caught.push_back(error);
                                           return replacement;
                                       }));
    subject.send(1);
    subject.send(-1);
    subject.send(2);  // the failed stream is over
    replacement.send(100);
    replacement.sendFinished();
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 100}));
    EXPECT_EQ(caught, (std::vector<Error>{testError(-1)}));
    // There is one completion only: the replacement's finish, not the original failure.
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(CatchError, WithAnEmptyReplacementEndsTheStream) {
    rx::PassthroughSubject<int, Error> subject;
    Recording<int> recording;
    // An empty replacement finishes straight away, turning the failure into a plain finish.
    auto handle =
        recording.attach(subject.catchError([](const Error&) { return rx::empty<int>(); }));
    subject.send(1);
    subject.send(Completion<Error>::failure(testError(1)));
    EXPECT_EQ(recording.values(), (std::vector<int>{1}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(CatchError, LetsAFinishedUpstreamFinish) {
    rx::PassthroughSubject<int, Error> subject;
    bool handlerRan = false;
    Recording<int> recording;
    auto handle = recording.attach(subject.catchError([&](const Error&) {
        handlerRan = true;
        return rx::empty<int>();
    }));
    // A finish is not an error, so the handler must not run.
    subject.sendFinished();
    EXPECT_FALSE(handlerRan);
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(CatchError, CancellingAfterTheSwitchCancelsTheReplacement) {
    rx::PassthroughSubject<int, Error> subject;
    Probe<int> replacement;
    Recording<int> recording;
    auto handle =
        recording.attach(subject.catchError([&](const Error&) { return replacement.publisher(); }));
    subject.send(Completion<Error>::failure(testError(1)));
    // The failure subscribes to the replacement once, and cancelling the downstream handle after
    // that must reach the replacement.
    EXPECT_EQ(replacement.subscriptions(), 1);
    handle.cancel();
    EXPECT_EQ(replacement.cancellations(), 1);
}

TEST(Merge, DeliversFromAllAndFinishesWhenAllHaveFinished) {
    rx::PassthroughSubject<int> a, b, c;
    Recording<int> recording;
    // Publishers and subjects can be mixed as arguments.
    auto handle = recording.attach(rx::merge(a.eraseToAnyPublisher(), b, c));
    a.send(1);
    b.send(2);
    c.send(3);
    a.sendFinished();
    b.sendFinished();
    // A source still running keeps delivering after the others have finished.
    c.send(4);
    EXPECT_TRUE(recording.completions().empty());
    c.sendFinished();
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(Merge, FirstFailureFailsAndCancelsTheOthers) {
    Probe<int, Error> a, b;
    Recording<int, Error> recording;
    auto handle = recording.attach(rx::merge(a.publisher(), b.publisher()));
    a.subject.send(Completion<Error>::failure(testError(5)));
    // b's value after the failure is not delivered, and b is cancelled once.
    b.subject.send(1);
    EXPECT_TRUE(recording.values().empty());
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_EQ(recording.completions()[0].error().code, 5);
    EXPECT_EQ(b.cancellations(), 1);
}

TEST(Merge, OfNothingFinishesAtOnce) {
    Recording<int> recording;
    // An empty list has nothing to wait for, so it finishes on subscription.
    auto handle = recording.attach(rx::merge(std::vector<rx::AnyPublisher<int>>{}));
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(Share, SubscribesOnceForAllSubscribers) {
    Probe<int> probe;
    int mapped = 0;
    auto shared = probe.publisher()
                      .map([&](int v) {
                          ++mapped;
                          return v;
                      })
                      .share();
    Recording<int> first, second;
    auto a = first.attach(shared);
    auto b = second.attach(shared);
    probe.subject.send(1);
    EXPECT_EQ(probe.subscriptions(), 1);
    EXPECT_EQ(mapped, 1);
    EXPECT_EQ(first.values(), (std::vector<int>{1}));
    EXPECT_EQ(second.values(), (std::vector<int>{1}));
}

TEST(Share, DisconnectsWhenTheLastSubscriberLeavesAndReconnectsForTheNext) {
    Probe<int> probe;
    auto shared = probe.publisher().share();
    Recording<int> first, second;
    auto a = first.attach(shared);
    auto b = second.attach(shared);
    a.cancel();
    // One subscriber remains, so the upstream stays connected; the second cancel disconnects it.
    EXPECT_EQ(probe.cancellations(), 0);
    b.cancel();
    EXPECT_EQ(probe.cancellations(), 1);
    Recording<int> third;
    // A subscriber after the disconnect subscribes the upstream afresh, the second subscription in
    // total.
    auto c = third.attach(shared);
    probe.subject.send(3);
    EXPECT_EQ(probe.subscriptions(), 2);
    EXPECT_EQ(third.values(), (std::vector<int>{3}));
}

TEST(Share, AfterTheUpstreamCompletedANewSubscriberGetsTheCompletion) {
    rx::PassthroughSubject<int> subject;
    auto shared = subject.share();
    Recording<int> first;
    auto a = first.attach(shared);
    subject.sendFinished();
    Recording<int> late;
    // The share keeps the completion and gives it to a subscriber who arrives after it.
    auto b = late.attach(shared);
    EXPECT_EQ(first.completions().size(), 1u);
    EXPECT_EQ(late.completions().size(), 1u);
}

TEST(Share, FirstSubscriberSeesWhatTheUpstreamSendsOnSubscription) {
    rx::CurrentValueSubject<int> subject(42);
    auto shared = subject.share();
    Recording<int> recording;
    auto handle = recording.attach(shared);
    // The current value 42, sent on subscription, reaches the first subscriber through the share.
    EXPECT_EQ(recording.values(), (std::vector<int>{42}));
}

TEST(Factories, JustEmptyAndFail) {
    Recording<int> justRecording;
    auto a = justRecording.attach(rx::just(3));
    EXPECT_EQ(justRecording.values(), (std::vector<int>{3}));
    EXPECT_EQ(justRecording.completions().size(), 1u);

    Recording<int, Error> failRecording;
    // fail completes with the error and delivers no value.
    auto b = failRecording.attach(rx::fail<int>(testError(4)));
    ASSERT_EQ(failRecording.completions().size(), 1u);
    EXPECT_EQ(failRecording.completions()[0].error().code, 4);
}

TEST(Await, ReturnsTheValuesAndTheCompletion) {
    // Values come in merge order, 1 then 2, followed by a finish.
    auto awaited = rx::awaitValues(rx::merge(rx::just(1), rx::just(2)));
    EXPECT_EQ(awaited.values, (std::vector<int>{1, 2}));
    EXPECT_TRUE(awaited.completion.isFinished());

    // Without a timeout, awaitCompletion returns the completion itself; a failure is not finished
    // and carries code 6.
    auto failed = rx::awaitCompletion(rx::fail<int>(testError(6)));
    ASSERT_FALSE(failed.isFinished());
    EXPECT_EQ(failed.error().code, 6);
}

TEST(Await, WaitsForACompletionFromAnotherThread) {
    rx::PassthroughSubject<int> subject;
    std::thread sender([subject] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        subject.send(1);
        subject.sendFinished();
    });
    // With a deadline the result is optional. It has a value here because the sender finishes
    // after about 20 ms.
    auto completion = rx::awaitCompletion(subject, zp::test::kDeadline);
    sender.join();
    EXPECT_TRUE(completion.has_value());
}

TEST(Await, GivesUpAfterTheTimeoutAndCancels) {
    Probe<int> probe;
    // The probe never completes, so the 1 ms wait runs out, returns nothing, and cancels the
    // subscription once.
    auto completion = rx::awaitCompletion(probe.publisher(), std::chrono::milliseconds(1));
    EXPECT_FALSE(completion.has_value());
    EXPECT_EQ(probe.cancellations(), 1);
}

TEST(Await, ReturnsAtOnceForAPublisherThatHasEnded) {
    rx::PassthroughSubject<int> subject;
    auto shared = subject.share();
    // keep holds the share connected so it sees the finish. The await afterwards gets that stored
    // completion instead of waiting.
    auto keep = shared.sink([](int) {});
    subject.sendFinished();
    EXPECT_TRUE(rx::awaitCompletion(shared).isFinished());
}

}  // namespace
