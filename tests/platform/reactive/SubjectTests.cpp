/*
 * Checks the reactive subjects and cancellation handles by attaching a Recording, driving the
 * subject with send and sendFinished, and comparing what the recording captured. A
 * PassthroughSubject forwards only what arrives while a subscriber is attached. A
 * CurrentValueSubject first hands each new subscriber its latest value. Once either is finished, a
 * late subscriber gets only the completion. A subscription lives as long as some AnyCancellable
 * copy or a CancellableSet holds it, and its callbacks may cancel, send, finish or subscribe again
 * while a value is being delivered.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/reactive/Reactive.hpp"
#include "platform/reactive/Recording.hpp"

namespace rx = platform::reactive;
using rx::Completion;
using rx::Never;
using zp::test::Probe;
using zp::test::Recording;

namespace {

TEST(PassthroughSubject, DeliversOnlyWhatIsSentWhileAttached) {
    rx::PassthroughSubject<int> subject;
    // Sent with no subscriber attached, so nothing keeps it, and the recording later sees only 2
    // and 3.
    subject.send(1);
    Recording<int> recording;
    auto handle = recording.attach(subject);
    subject.send(2);
    subject.send(3);
    EXPECT_EQ(recording.values(), (std::vector<int>{2, 3}));
    // No completion was sent, so the completion list stays empty while the handle is alive.
    EXPECT_TRUE(recording.completions().empty());
}

TEST(PassthroughSubject, CompletesOnceAndIgnoresLaterSends) {
    rx::PassthroughSubject<int, platform::Error> subject;
    Recording<int, platform::Error> recording;
    auto handle = recording.attach(subject);
    // The failure, with code 3, is the first terminal event, so the later finish and value 4 must
    // both be dropped, leaving exactly one completion and no values.
    subject.send(Completion<platform::Error>::failure({"Test", 3, {}, {}, {}}));
    subject.sendFinished();
    subject.send(4);
    // ASSERT rather than EXPECT, because indexing [0] below would be out of range if no completion
    // had arrived.
    ASSERT_EQ(recording.completions().size(), 1u);
    EXPECT_EQ(recording.completions()[0].error().code, 3);
    EXPECT_TRUE(recording.values().empty());
}

TEST(PassthroughSubject, LateSubscriberReceivesTheCompletionAtOnce) {
    rx::PassthroughSubject<int> subject;
    subject.send(1);
    subject.sendFinished();
    Recording<int> recording;
    // Attaching after the finish delivers the completion during attach, and the value 1 sent
    // earlier is not replayed.
    auto handle = recording.attach(subject);
    EXPECT_TRUE(recording.values().empty());
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(PassthroughSubject, EverySubscriberReceivesEveryValue) {
    rx::PassthroughSubject<int> subject;
    Recording<int> first, second;
    auto a = first.attach(subject);
    auto b = second.attach(subject);
    subject.send(7);
    // Cancelling the first handle detaches only that subscriber, so the second one still gets 8.
    a.cancel();
    subject.send(8);
    EXPECT_EQ(first.values(), (std::vector<int>{7}));
    EXPECT_EQ(second.values(), (std::vector<int>{7, 8}));
}

TEST(CurrentValueSubject, HandsTheCurrentValueToEachNewSubscriberFirst) {
    rx::CurrentValueSubject<std::string> subject("initial");
    Recording<std::string> early;
    // The early subscriber is given "initial" on attach, followed by each value sent afterwards.
    auto a = early.attach(subject);
    subject.send("one");
    subject.send("two");
    Recording<std::string> late;
    // Attaching after "two" hands the late subscriber "two" at once, but none of the older values,
    // so it sees {two, three}.
    auto b = late.attach(subject);
    subject.send("three");
    EXPECT_EQ(early.values(), (std::vector<std::string>{"initial", "one", "two", "three"}));
    EXPECT_EQ(late.values(), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(subject.value(), "three");
}

TEST(CurrentValueSubject, AfterCompletionGivesOnlyTheCompletion) {
    rx::CurrentValueSubject<int> subject(1);
    // Once the subject has finished, the stored value 1 is no longer replayed; a new subscriber
    // gets only the completion.
    subject.sendFinished();
    Recording<int> recording;
    auto handle = recording.attach(subject);
    EXPECT_TRUE(recording.values().empty());
    EXPECT_EQ(recording.completions().size(), 1u);
}

TEST(AnyCancellable, DroppingTheLastCopyCancels) {
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    {
        auto handle = recording.attach(subject);
        // Both copies share one subscription, which stays active until the last copy is dropped.
        auto copy = handle;
        // Overwriting the original with an empty handle releases one reference without cancelling,
        // so value 1 still arrives through the copy.
        handle = rx::AnyCancellable();
        subject.send(1);  // the copy still holds the subscription
    }
    // Both copies went out of scope at the end of the block, so 2 is not delivered and the values
    // stay {1}.
    subject.send(2);
    EXPECT_EQ(recording.values(), (std::vector<int>{1}));
}

TEST(AnyCancellable, StoredInASetLivesAsLongAsTheSet) {
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto set = std::make_unique<rx::CancellableSet>();
    // store keeps the subscription in the set, so it outlives the temporary handle returned by
    // attach.
    recording.attach(subject).store(*set);
    recording.attach(subject).store(*set);
    EXPECT_EQ(set->size(), 2u);
    subject.send(1);
    // Destroying the set cancels both subscriptions, so 2 reaches neither of them. Each got 1
    // once, giving {1, 1}.
    set.reset();
    subject.send(2);
    EXPECT_EQ(recording.values(), (std::vector<int>{1, 1}));
}

TEST(AnyCancellable, CancelTwiceAndDefaultHandleAreHarmless) {
    rx::PassthroughSubject<int> subject;
    Recording<int> recording;
    auto handle = recording.attach(subject);
    handle.cancel();
    // A second cancel, and a cancel on a default-constructed handle, must both do nothing and
    // throw nothing.
    handle.cancel();
    rx::AnyCancellable().cancel();
    subject.send(1);
    EXPECT_TRUE(recording.values().empty());
}

// A subscription that is over lets go of its handlers, so what they capture
// (often the object that subscribed) is not kept alive by the subject.
TEST(Subscription, ReleasesItsHandlersWhenCompletedOrCancelled) {
    rx::PassthroughSubject<int> subject;
    auto completedOwner = std::make_shared<int>(0);
    auto cancelledOwner = std::make_shared<int>(0);
    std::weak_ptr<int> completed = completedOwner, cancelled = cancelledOwner;
    // Each lambda captures a shared_ptr owner, and the weak_ptrs above observe whether the subject
    // still holds that lambda.
    auto a = subject.sink([owner = std::move(completedOwner)](int) {});
    auto b = subject.sink([owner = std::move(cancelledOwner)](int) {});
    b.cancel();
    // Cancel must drop this handler at once and release its captured owner, while the other
    // subscription still holds its own.
    EXPECT_TRUE(cancelled.expired());
    EXPECT_FALSE(completed.expired());
    subject.sendFinished();
    // Finishing ends the remaining subscription and releases its handler too, even though handle a
    // is still alive.
    EXPECT_TRUE(completed.expired());
}

TEST(Subscription, SubscriberMayCancelItselfFromItsCallback) {
    rx::PassthroughSubject<int> subject;
    std::vector<int> received;
    rx::AnyCancellable handle;
    // The lambda captures handle by reference, so the cancel call inside it ends this very
    // subscription during delivery.
    handle = subject.sink([&](int value) {
        received.push_back(value);
        handle.cancel();
    });
    Recording<int> other;
    auto otherHandle = other.attach(subject);
    subject.send(1);
    subject.send(2);
    // The self-cancelled sink gets only 1, while the other subscriber still gets both values.
    // Cancelling during delivery therefore does not disturb delivery to the others.
    EXPECT_EQ(received, (std::vector<int>{1}));
    EXPECT_EQ(other.values(), (std::vector<int>{1, 2}));
}

TEST(Subscription, SubscriberMaySendToItsOwnSubjectFromItsCallback) {
    rx::PassthroughSubject<int> subject;
    std::vector<int> received;
    auto handle = subject.sink([&](int value) {
        received.push_back(value);
        // Sending from inside the callback re-enters the subject. The guard stops at 3, giving 1,
        // 2, 3 in order.
        if (value < 3)
            subject.send(value + 1);
    });
    subject.send(1);
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

// A completion sent from inside a value callback waits until that callback
// has returned, so the subscriber never sees its completion mid-value.
TEST(Subscription, CompletionSentFromAValueCallbackArrivesAfterIt) {
    rx::PassthroughSubject<int> subject;
    std::vector<std::string> events;
    auto handle = subject.sink(
        [&](int value) {
            events.push_back("value " + std::to_string(value) + " begins");
            // The finish is held until this callback returns, and the value 2 sent after it is
            // never delivered.
            subject.sendFinished();
            subject.send(value + 1);
            events.push_back("value " + std::to_string(value) + " ends");
        },
        [&](Completion<Never>) { events.push_back("finished"); });
    subject.send(1);
    EXPECT_EQ(events, (std::vector<std::string>{"value 1 begins", "value 1 ends", "finished"}));
}

TEST(Subscription, SubscriberMaySubscribeFromItsCallback) {
    rx::PassthroughSubject<int> subject;
    Recording<int> inner;
    rx::CancellableSet handles;
    auto outer = subject.sink([&](int value) {
        // A subscription made while 1 is being delivered does not receive 1 itself, only later
        // values, so inner sees {2}. The set keeps it alive.
        if (value == 1)
            inner.attach(subject).store(handles);
    });
    subject.send(1);
    subject.send(2);
    EXPECT_EQ(inner.values(), (std::vector<int>{2}));
}

TEST(Subscription, CancellingAChainLetsGoOfItsSource) {
    // The probe's publisher heads a map-then-compactMap chain, and its counters show whether
    // subscribing and cancelling pass through both operators to the source.
    Probe<int> probe;
    Recording<std::string> recording;
    auto handle = recording.attach(
        probe.publisher()
            .map([](int v) { return std::to_string(v); })
            .compactMap([](std::string s) { return std::optional<std::string>(s); }));
    probe.subject.send(1);
    EXPECT_EQ(probe.subscriptions(), 1);
    // Cancelling the outer handle must reach the source as exactly one cancellation, after which 2
    // never becomes "2".
    handle.cancel();
    EXPECT_EQ(probe.cancellations(), 1);
    probe.subject.send(2);
    EXPECT_EQ(recording.values(), (std::vector<std::string>{"1"}));
}

}  // namespace
