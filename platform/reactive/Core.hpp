#pragma once

// The contract between a publisher and its subscribers, and the two small
// pieces every stage of a chain uses to keep it: `Downstream`, the delivery
// end of one subscription, and `UpstreamSlot`, the handle a stage holds on the
// stage before it.
//
// The guarantees a subscriber can rely on, whatever the threads of the sends:
// - no lock of the library is held while the subscriber runs, so it may send,
//   subscribe or cancel from inside its own callback;
// - at most one completion arrives, and no value starts after it: a completion
//   that races with values still being delivered waits for them and is then
//   delivered by the thread that finishes the last of them;
// - after `cancel()` returns no new delivery starts (one already running on
//   another thread may still be finishing).
// Values sent from several threads at the same moment may reach a subscriber
// concurrently; values sent from one thread arrive in the order sent.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/error/Error.hpp"

namespace platform::reactive {

// The failure type of a publisher that never fails. It has no values, so a
// `Completion<Never>` can only be `finished`.
struct Never {
    Never() = delete;
    friend bool operator==(const Never&, const Never&) { return true; }
};

template <class E>
class Completion {
  public:
    Completion() = default;  // finished

    static Completion finished() { return Completion(); }
    static Completion failure(E error) {
        Completion completion;
        completion.error_.emplace(std::move(error));
        return completion;
    }

    bool isFinished() const { return !error_.has_value(); }

    // REQUIRES: !isFinished()
    const E& error() const { return *error_; }

    friend bool operator==(const Completion& a, const Completion& b) {
        return a.error_ == b.error_;
    }

  private:
    std::optional<E> error_;
};

namespace detail {

// A completion of a stage whose failure type is wider than its upstream's
// (a never-failing stream entering a stage that can fail).
template <class To, class From>
Completion<To> widen(Completion<From> completion) {
    if constexpr (std::is_same_v<To, From>) {
        return completion;
    } else {
        static_assert(std::is_same_v<From, Never>, "only a never-failing completion widens");
        return Completion<To>::finished();
    }
}

}  // namespace detail

template <class T, class E>
class Subscriber {
  public:
    virtual ~Subscriber() = default;
    virtual void receiveValue(T value) = 0;
    virtual void receiveCompletion(Completion<E> completion) = 0;
};

template <class T, class E>
using SubscriberPtr = std::shared_ptr<Subscriber<T, E>>;

class Cancellable {
  public:
    virtual ~Cancellable() = default;
    // Ends the subscription. Safe from any thread, any number of times, and
    // from inside the subscriber's own callbacks.
    virtual void cancel() = 0;
};

// What `subscribe` hands back. Empty for a subscription that ended at once.
using Subscription = std::shared_ptr<Cancellable>;

// The delivery end of one subscription: it enforces the guarantees above for
// the subscriber it holds, and releases that subscriber (and so whatever its
// closures capture) as soon as the subscription is over.
template <class T, class E>
class Downstream {
  public:
    explicit Downstream(SubscriberPtr<T, E> subscriber) : subscriber_(std::move(subscriber)) {}

    Downstream(const Downstream&) = delete;
    Downstream& operator=(const Downstream&) = delete;

    // Delivers `value` unless the subscription is over; returns whether it did.
    bool send(T value) {
        Subscriber<T, E>* target;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::open)
                return false;
            ++inFlight_;
            // Stays alive: nothing releases it while a delivery is in flight.
            target = subscriber_.get();
        }
        struct Leave {
            Downstream* self;
            ~Leave() { self->leave(); }
        } leave{this};
        target->receiveValue(std::move(value));
        return true;
    }

    // Delivers the completion once; later completions and values are dropped.
    void complete(Completion<E> completion) {
        SubscriberPtr<T, E> target;
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::open)
                return;
            if (inFlight_ > 0) {
                state_ = State::completing;
                pending_.emplace(std::move(completion));
                return;
            }
            state_ = State::closed;
            target = std::move(subscriber_);
        }
        target->receiveCompletion(std::move(completion));
    }

    void cancel() {
        SubscriberPtr<T, E> released;
        {
            std::lock_guard lock(mutex_);
            state_ = State::closed;
            pending_.reset();
            if (inFlight_ == 0)
                released = std::move(subscriber_);
        }
        // `released` dies here, outside the lock: its destruction may cancel
        // further subscriptions.
    }

    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return state_ == State::open;
    }

  private:
    enum class State { open, completing, closed };

    void leave() {
        SubscriberPtr<T, E> target;
        std::optional<Completion<E>> completion;
        {
            std::lock_guard lock(mutex_);
            if (--inFlight_ > 0)
                return;
            if (state_ == State::completing) {
                state_ = State::closed;
                completion = std::move(pending_);
                pending_.reset();
            }
            if (state_ == State::closed)
                target = std::move(subscriber_);
        }
        if (completion)
            target->receiveCompletion(std::move(*completion));
    }

    mutable std::mutex mutex_;
    State state_ = State::open;
    int inFlight_ = 0;
    std::optional<Completion<E>> pending_;
    SubscriberPtr<T, E> subscriber_;
};

// A stage's handle on its upstream subscription. The upstream may deliver
// (even complete) before `subscribe` has returned its handle, and the stage
// may be cancelled in that moment; a handle that arrives after a cancel is
// cancelled at once.
class UpstreamSlot {
  public:
    void set(Subscription subscription) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_) {
                subscription_ = std::move(subscription);
                return;
            }
        }
        if (subscription)
            subscription->cancel();
    }

    void cancel() {
        Subscription subscription;
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
            subscription = std::move(subscription_);
        }
        if (subscription)
            subscription->cancel();
    }

  private:
    std::mutex mutex_;
    bool cancelled_ = false;
    Subscription subscription_;
};

}  // namespace platform::reactive
