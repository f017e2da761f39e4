#pragma once

// Waiting for a publisher to end: the blocking counterpart of iterating a
// publisher as an asynchronous sequence until it ends.
//
// REQUIRES of every function here: the calling thread is not one the
// publisher needs in order to complete (the serial queue its last stage
// delivers on, say); waiting there would never end.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/reactive/Publisher.hpp"

namespace platform::reactive {

template <class T, class E>
struct Awaited {
    std::vector<T> values;
    Completion<E> completion;
};

namespace detail {

template <class T, class E>
struct AwaitState {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<T> values;
    std::optional<Completion<E>> completion;
};

template <class T, class E>
std::shared_ptr<AwaitState<T, E>> startAwaiting(const AnyPublisher<T, E>& publisher,
                                                bool keepValues, AnyCancellable& handle) {
    auto state = std::make_shared<AwaitState<T, E>>();
    handle = publisher.sink(
        [state, keepValues](T value) {
            if (!keepValues)
                return;
            std::lock_guard lock(state->mutex);
            state->values.push_back(std::move(value));
        },
        [state](Completion<E> completion) {
            std::lock_guard lock(state->mutex);
            state->completion = std::move(completion);
            state->ended.notify_all();
        });
    return state;
}

}  // namespace detail

// Subscribes, discards the values, and returns the completion once it came.
template <class T, class E>
Completion<E> awaitCompletion(const AnyPublisher<T, E>& publisher) {
    AnyCancellable handle;
    auto state = detail::startAwaiting(publisher, false, handle);
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [&] { return state->completion.has_value(); });
    return *state->completion;
}

// The same, giving up after `timeout` (none then; the subscription is
// cancelled).
template <class T, class E>
std::optional<Completion<E>> awaitCompletion(const AnyPublisher<T, E>& publisher,
                                             dispatch::Clock::duration timeout) {
    AnyCancellable handle;
    auto state = detail::startAwaiting(publisher, false, handle);
    std::unique_lock lock(state->mutex);
    state->ended.wait_for(lock, timeout, [&] { return state->completion.has_value(); });
    return state->completion;
}

// Subscribes and returns every value, in arrival order, with the completion.
template <class T, class E>
Awaited<T, E> awaitValues(const AnyPublisher<T, E>& publisher) {
    AnyCancellable handle;
    auto state = detail::startAwaiting(publisher, true, handle);
    std::unique_lock lock(state->mutex);
    state->ended.wait(lock, [&] { return state->completion.has_value(); });
    return Awaited<T, E>{std::move(state->values), *state->completion};
}

}  // namespace platform::reactive
