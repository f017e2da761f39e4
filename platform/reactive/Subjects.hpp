#pragma once

// Subjects: publishers that code sends to by hand. Both are handles: copies
// share one subject, and every operator of AnyPublisher applies to them
// directly.
//
// Threading: `send` may be called from any thread, also from inside a
// subscriber of the same subject. It delivers synchronously, on the calling
// thread, to the subscribers attached when it began; no lock is held while
// they run. After a completion the subject ignores further sends, and a
// subscriber that attaches later receives that completion at once.

#include <memory>
#include <optional>
#include <utility>

#include "platform/reactive/Publisher.hpp"

namespace platform::reactive {

// Relays what it is sent to the subscribers of that moment; keeps nothing for
// subscribers that attach later.
template <class T, class E = Never>
class PassthroughSubject : public AnyPublisher<T, E> {
    using Core = detail::SubjectCore<T, E>;

  public:
    PassthroughSubject() : PassthroughSubject(std::make_shared<Core>()) {}

    void send(T value) const { core_->send(std::move(value)); }
    void send(Completion<E> completion) const { core_->send(std::move(completion)); }
    void sendFinished() const { send(Completion<E>::finished()); }

  private:
    explicit PassthroughSubject(std::shared_ptr<Core> core)
        : AnyPublisher<T, E>([core](SubscriberPtr<T, E> subscriber) {
              return core->subscribe(std::move(subscriber));
          }),
          core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

// Holds a current value: each new subscriber receives it first, then every
// value sent after it attached. `send` replaces the current value. A value
// sent while a subscriber is attaching is delivered to it after the current
// value, never before.
template <class T, class E = Never>
class CurrentValueSubject : public AnyPublisher<T, E> {
    using Core = detail::SubjectCore<T, E>;

  public:
    explicit CurrentValueSubject(T initial)
        : CurrentValueSubject(std::make_shared<Core>(std::optional<T>(std::move(initial)))) {}

    // The last value sent (the initial value if none was).
    T value() const { return *core_->currentValue(); }

    void send(T value) const { core_->send(std::move(value)); }
    void send(Completion<E> completion) const { core_->send(std::move(completion)); }
    void sendFinished() const { send(Completion<E>::finished()); }

  private:
    explicit CurrentValueSubject(std::shared_ptr<Core> core)
        : AnyPublisher<T, E>([core](SubscriberPtr<T, E> subscriber) {
              return core->subscribe(std::move(subscriber));
          }),
          core_(std::move(core)) {}

    std::shared_ptr<Core> core_;
};

}  // namespace platform::reactive
