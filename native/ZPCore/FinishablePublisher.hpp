#pragma once

// A publisher that relays an upstream and can be finished on demand, whatever
// the upstream does. Capture wraps its buffer stream in one and finishes it on
// stop, so that everything downstream completes and hands on its last values.
//
// Values sent while nobody is attached are lost; a subscriber that attaches
// after the end receives the completion at once. After `finish()` later
// upstream values are dropped and a later upstream completion is ignored.
//
// Threading: values and the upstream's completion are relayed on the thread
// the upstream delivers on. `finish()` may be called from any thread; the
// completion is delivered on that thread, or, while a value is still being
// delivered on another thread, right after that value on that thread. A value
// that races with `finish()` is delivered before the completion or dropped,
// never after it.

#include <memory>
#include <utility>

#include "ZPCore/ThreadSafe.hpp"
#include "platform/reactive/Subjects.hpp"

namespace ZPCore {

template <class T, class E = platform::reactive::Never>
class FinishablePublisher : public platform::reactive::AnyPublisher<T, E> {
  public:
    // Subscribes to `upstream` at once.
    explicit FinishablePublisher(platform::reactive::AnyPublisher<T, E> upstream)
        : FinishablePublisher(std::make_shared<State>(), std::move(upstream)) {}

    // Finishes the stream once; later calls do nothing.
    void finish() const {
        if (state_->isFinished.get())
            return;
        state_->subject.sendFinished();
        state_->isFinished.set(true);
    }

  private:
    struct State {
        platform::reactive::PassthroughSubject<T, E> subject;
        ThreadSafe<bool> isFinished{false};
        platform::reactive::AnyCancellable subscription;
    };

    // Subscribers attach to the subject; every publisher made from this one
    // keeps the state, and with it the upstream subscription, alive.
    FinishablePublisher(std::shared_ptr<State> state,
                        platform::reactive::AnyPublisher<T, E> upstream)
        : platform::reactive::AnyPublisher<T, E>(
              [state](platform::reactive::SubscriberPtr<T, E> subscriber) {
                  return state->subject.subscribe(std::move(subscriber));
              }),
          state_(std::move(state)) {
        std::weak_ptr<State> weak = state_;
        state_->subscription = upstream.sink(
            [weak](T value) {
                auto state = weak.lock();
                if (!state || state->isFinished.get())
                    return;
                state->subject.send(std::move(value));
            },
            [weak](platform::reactive::Completion<E> completion) {
                if (auto state = weak.lock())
                    state->subject.send(std::move(completion));
            });
    }

    std::shared_ptr<State> state_;
};

// `publisher` wrapped so that it can be finished on demand.
template <class T, class E>
FinishablePublisher<T, E> finishable(const platform::reactive::AnyPublisher<T, E>& publisher) {
    return FinishablePublisher<T, E>(publisher);
}

}  // namespace ZPCore
