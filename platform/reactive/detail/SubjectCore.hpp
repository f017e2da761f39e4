/*
 * Shared state for a subject: sends, completions and subscribes each take the mutex only long
 * enough to read or swap the copy-on-write subscriber list, then call subscribers without it, so a
 * subscriber may send or cancel from inside a delivery. A subscriber becomes a Record; when there
 * is a current value, the Record queues any deliveries until `subscribe` has sent that value, and
 * `releaseHeld` then replays the queue in order. The first completion is stored and clears the
 * list. Later sends are dropped, and later subscribers are completed at once. Cancelling goes
 * through a Handle that reaches the core by a weak pointer.
 */
#pragma once

// The shared state behind both subjects and behind `share()`: the list of
// current subscribers, the completion once sent, and (for a current-value
// subject) the current value.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/reactive/Core.hpp"

namespace platform::reactive::detail {

template <class T, class E>
class SubjectCore : public std::enable_shared_from_this<SubjectCore<T, E>> {
  public:
    // With a current value the subject hands it to each new subscriber first.
    explicit SubjectCore(std::optional<T> current = std::nullopt) : current_(std::move(current)) {}

    void send(T value) {
        std::shared_ptr<const List> list;
        {
            std::lock_guard lock(mutex_);
            if (completion_)
                return;
            // Updated under the same lock that snapshots the list, so a subscriber attaching after
            // this point is primed with the new value and is absent from this send's snapshot; one
            // attaching before it is in the snapshot and gets old value, then this one.
            if (current_)
                *current_ = value;
            list = subscribers_;
        }
        if (!list)
            return;
        for (const auto& record : *list)
            record->deliver(value);
    }

    void send(Completion<E> completion) {
        std::shared_ptr<const List> list;
        {
            std::lock_guard lock(mutex_);
            if (completion_)
                return;
            completion_ = completion;
            // Taking the list out drops every record from the subject, so records and their
            // subscribers live on only through snapshots and handles.
            list = std::move(subscribers_);
            subscribers_.reset();
        }
        if (!list)
            return;
        for (const auto& record : *list)
            record->finish(completion);
    }

    Subscription subscribe(SubscriberPtr<T, E> subscriber) {
        // current_ is never emptied, so whether it holds a value is fixed at construction and can
        // be read before taking the lock.
        const bool primes = current_.has_value();
        auto record = std::make_shared<Record>(std::move(subscriber), primes);
        std::optional<T> initial;
        std::optional<Completion<E>> ended;
        {
            std::lock_guard lock(mutex_);
            if (completion_) {
                ended = completion_;
            } else {
                if (primes)
                    initial = *current_;
                // A fresh list each time: snapshots already taken by running sends stay unchanged,
                // so this subscriber misses any send that began before it was added.
                auto next =
                    subscribers_ ? std::make_shared<List>(*subscribers_) : std::make_shared<List>();
                next->push_back(record);
                subscribers_ = std::move(next);
            }
        }
        if (ended) {
            record->downstream.complete(std::move(*ended));
            // An ended subject gives no subscription handle; the subscriber got its completion
            // above.
            return nullptr;
        }
        if (initial) {
            // Sends that raced with this subscription were held back by the
            // record, so the current value is never overtaken by a later one.
            record->downstream.send(std::move(*initial));
            // If the completion raced in too, it sits in held behind the values and is replayed
            // last.
            record->releaseHeld();
        }
        // weak_from_this requires the core to be owned by a shared_ptr, as both subjects create
        // it.
        return std::make_shared<Handle>(this->weak_from_this(), std::move(record));
    }

    std::optional<T> currentValue() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    bool isCompleted() const {
        std::lock_guard lock(mutex_);
        return completion_.has_value();
    }

  private:
    struct Record {
        Record(SubscriberPtr<T, E> subscriber, bool primes)
            : downstream(std::move(subscriber)), primes(primes), priming(primes) {}

        // Only priming-capable records take the record mutex; others deliver straight through.
        void deliver(T value) {
            if (primes) {
                std::lock_guard lock(mutex);
                if (priming) {
                    held.emplace_back(std::move(value));
                    return;
                }
            }
            downstream.send(std::move(value));
        }

        // Finish mirrors deliver, so a completion never overtakes a held value.
        void finish(Completion<E> completion) {
            if (primes) {
                std::lock_guard lock(mutex);
                if (priming) {
                    held.emplace_back(std::move(completion));
                    return;
                }
            }
            downstream.complete(std::move(completion));
        }

        // priming is cleared under the lock that found held empty, so a concurrent deliver either
        // lands in held before that check or goes straight downstream after it.
        void releaseHeld() {
            for (;;) {
                std::optional<std::variant<T, Completion<E>>> event;
                {
                    std::lock_guard lock(mutex);
                    if (held.empty()) {
                        priming = false;
                        return;
                    }
                    event.emplace(std::move(held.front()));
                    held.pop_front();
                }
                if (event->index() == 0) {
                    downstream.send(std::move(std::get<0>(*event)));
                } else {
                    downstream.complete(std::move(std::get<1>(*event)));
                }
            }
        }

        Downstream<T, E> downstream;
        const bool primes;
        std::mutex mutex;
        bool priming;
        std::deque<std::variant<T, Completion<E>>> held;
    };

    using List = std::vector<std::shared_ptr<Record>>;

    class Handle : public Cancellable {
      public:
        Handle(std::weak_ptr<SubjectCore> core, std::shared_ptr<Record> record)
            : core_(std::move(core)), record_(std::move(record)) {}

        // Downstream is cancelled before removal. The weak pointer means a handle never keeps the
        // subject alive, and cancelling after the subject is gone only cancels downstream.
        void cancel() override {
            record_->downstream.cancel();
            if (auto core = core_.lock())
                core->remove(record_);
        }

      private:
        std::weak_ptr<SubjectCore> core_;
        std::shared_ptr<Record> record_;
    };

    void remove(const std::shared_ptr<Record>& record) {
        std::shared_ptr<const List> previous;
        std::lock_guard lock(mutex_);
        if (!subscribers_)
            return;
        auto next = std::make_shared<List>();
        next->reserve(subscribers_->size());
        for (const auto& each : *subscribers_) {
            if (each != record)
                next->push_back(each);
        }
        // The record was not in the list (already removed or cleared by a completion): nothing
        // changes.
        if (next->size() == subscribers_->size())
            return;
        // The old list dies after the unlock (declared before the guard).
        previous = std::move(subscribers_);
        // An empty list is stored as null, matching the state before the first subscriber.
        if (next->empty()) {
            subscribers_.reset();
        } else {
            subscribers_ = std::move(next);
        }
    }

    mutable std::mutex mutex_;
    std::optional<T> current_;
    std::optional<Completion<E>> completion_;
    // Copied on change, so that a send takes a reference under the lock and
    // delivers without it.
    std::shared_ptr<const List> subscribers_;
};

}  // namespace platform::reactive::detail
