/*
 * Pins the behaviour of ThreadSafePublished<T>, a value box that threads read with get(), replace
 * with set() and watch through projectedValue().sink(). A subscriber first receives the value
 * current when it attaches, then one delivery per set(), equal values included, on the thread that
 * called set(). The tests also require that callbacks and a replaced value's destructor can call
 * get() and set() on the same box, that copies share one box which outlives the original, and that
 * concurrent writers and readers see only whole values. Seen gathers one subscriber's deliveries
 * into a shared vector for comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ZPCore/ThreadSafePublished.hpp"
#include "platform/reactive/Reactive.hpp"

using ZPCore::ThreadSafePublished;

namespace {

// What a subscriber has seen of a box.
template <class T>
struct Seen {
    // The vector sits behind a shared pointer that the sink closure captures by value, so the
    // closure appends to the same vector the test reads even if the Seen object is moved or
    // destroyed first.
    std::shared_ptr<std::vector<T>> values = std::make_shared<std::vector<T>>();
    platform::reactive::AnyCancellable attach(const ThreadSafePublished<T>& box) {
        // Every test keeps the returned handle in a local for its whole body, so the subscription
        // lasts until all assertions have run.
        return box.projectedValue().sink([values = values](T v) { values->push_back(v); });
    }
};

TEST(ThreadSafePublished, GetReturnsTheLastAssignment) {
    ThreadSafePublished<int> box(1);
    EXPECT_EQ(box.get(), 1);
    box.set(2);
    EXPECT_EQ(box.get(), 2);
}

// Attaching delivers the current "initial" at once, then set("next") delivers again, giving
// {"initial", "next"}.
TEST(ThreadSafePublished, SubscriberAttachedBeforeAnyAssignmentReceivesTheInitialValueFirst) {
    ThreadSafePublished<std::string> box("initial");
    Seen<std::string> seen;
    auto handle = seen.attach(box);
    box.set("next");
    EXPECT_EQ(*seen.values, (std::vector<std::string>{"initial", "next"}));
}

// Only the value current at attach time is replayed: 1 and 2 were replaced before the sink
// existed, so the list starts at 3 and then gets 4.
TEST(ThreadSafePublished, SubscriberAttachedAfterThreeAssignmentsReceivesTheThirdFirst) {
    ThreadSafePublished<int> box(0);
    box.set(1);
    box.set(2);
    box.set(3);
    Seen<int> seen;
    auto handle = seen.attach(box);
    box.set(4);
    EXPECT_EQ(*seen.values, (std::vector<int>{3, 4}));
}

// There is no deduplication: two sets of 5 give two deliveries after the replayed 0.
TEST(ThreadSafePublished, EqualAssignmentsArePublishedEachTime) {
    ThreadSafePublished<int> box(0);
    Seen<int> seen;
    auto handle = seen.attach(box);
    box.set(5);
    box.set(5);
    EXPECT_EQ(*seen.values, (std::vector<int>{0, 5, 5}));
}

TEST(ThreadSafePublished, SubscriberMayReadAndAssignTheBoxFromItsCallback) {
    ThreadSafePublished<int> box(0);
    std::vector<int> readInside;
    // Trace: attaching delivers 0 and the read sees 0; set(1) delivers 1, the read sees 1, and the
    // callback sets 2, whose delivery reads 2, so readInside is {0, 1, 2} and the box ends at 2.
    auto handle = box.projectedValue().sink([&](int value) {
        readInside.push_back(box.get());
        if (value == 1)
            box.set(2);  // no deadlock: the lock is not held here
    });
    box.set(1);
    EXPECT_EQ(readInside, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(box.get(), 2);
}

TEST(ThreadSafePublished, PublishesOnTheAssigningThread) {
    ThreadSafePublished<int> box(0);
    std::thread::id deliveredOn;
    // The sink first runs on the test thread when attached, so deliveredOn equals assignedOn only
    // if the delivery for set(1) ran on the assigner thread and overwrote it.
    auto handle = box.projectedValue().sink([&](int) { deliveredOn = std::this_thread::get_id(); });
    std::thread::id assignedOn;
    std::thread assigner([&] {
        assignedOn = std::this_thread::get_id();
        box.set(1);
    });
    // join makes the assigner's writes to deliveredOn and assignedOn visible before the comparison
    // on this thread.
    assigner.join();
    EXPECT_EQ(deliveredOn, assignedOn);
}

TEST(ThreadSafePublished, CopiesShareOneBoxThatOutlivesTheOriginal) {
    // The original lives on the heap so reset() can destroy it mid-test while the copy and the
    // subscription made through the original remain.
    auto original = std::make_unique<ThreadSafePublished<int>>(1);
    ThreadSafePublished<int> copy = *original;
    EXPECT_TRUE(copy.sharesBoxWith(*original));
    Seen<int> seen;
    auto handle = seen.attach(*original);
    original.reset();
    copy.set(2);
    EXPECT_EQ(copy.get(), 2);
    // The subscriber attached through the destroyed original still receives 2, so the copy and
    // that subscription reach the same shared state.
    EXPECT_EQ(*seen.values, (std::vector<int>{1, 2}));
}

// A replaced value is destroyed outside the lock, so its destructor may use
// the box that held it (a stored timer that reads its owner's state, say).
TEST(ThreadSafePublished, AReplacedValueMayUseTheBoxWhileItIsDestroyed) {
    struct OnDestroy {
        std::function<void()> action;
        ~OnDestroy() {
            if (action)
                action();
        }
    };
    // The shared pointer returned by get() below is a temporary released at the end of its
    // statement, leaving the box as sole owner, so set(nullptr) runs ~OnDestroy, whose action
    // calls get() on this same box.
    ThreadSafePublished<std::shared_ptr<OnDestroy>> box(std::make_shared<OnDestroy>());
    bool readDuringDestruction = false;
    box.get()->action = [&] {
        (void)box.get();
        readDuringDestruction = true;
    };
    box.set(nullptr);
    EXPECT_TRUE(readDuringDestruction);
}

// Values whose halves must always match: a torn read or publication would
// show a mismatch.
struct Pair {
    std::string left;
    std::string right;
};

TEST(ThreadSafePublished, ManyThreadsNeverObserveATornValueAndEveryAssignmentIsPublished) {
    constexpr int kWriters = 4, kReaders = 4, kPerWriter = 2000;
    ThreadSafePublished<Pair> box(Pair{"start", "start"});
    std::atomic<int> published{0};
    std::atomic<int> torn{0};
    // Runs on whichever thread assigns, so both counters are atomic; it also checks each published
    // Pair for matching halves.
    auto handle = box.projectedValue().sink([&](Pair p) {
        if (p.left != p.right)
            ++torn;
        ++published;
    });
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Writer w uses the letter 'a' + w and lengths 1 to 40 from (i + w) % 40 + 1, so
                // values differ in size and a mix of two writes would leave unequal halves.
                std::string text(static_cast<size_t>(1 + (i + w) % 40), static_cast<char>('a' + w));
                box.set(Pair{text, text});
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            while (writing) {
                Pair p = box.get();
                if (p.left != p.right)
                    ++torn;
            }
        });
    }
    // Writers fill the first kWriters slots of threads, so they are joined by index before writing
    // is cleared and the reader slots are joined.
    for (int w = 0; w < kWriters; ++w)
        threads[w].join();
    writing = false;
    for (size_t t = kWriters; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(torn, 0);
    // 8001 expected: one delivery of the initial Pair at attach time plus each of the 4 × 2000
    // assignments.
    EXPECT_EQ(published, 1 + kWriters * kPerWriter);
}

}  // namespace
