#pragma once

// `AnyPublisher<T, E>`: a stream of values of type T that ends with at most
// one completion, either finished or failed with an E. E is `Never` for a
// stream that cannot fail, or `platform::Error`. Every publisher of this
// library is an `AnyPublisher` (subjects derive from it), so chains read left
// to right:
//
//     auto handle = subject.map(toText)
//                       .receiveOn(queue)
//                       .sink([](std::string text) { ... });
//
// A chain does nothing until something subscribes; each subscription runs its
// own copy of the chain, except past `share()`. The handle a `sink` returns
// keeps the subscription alive; dropping it cancels the whole chain.
//
// Threading, for every operator unless it says otherwise: a stage runs on the
// thread that delivers to it and hands its results on in the same call. The
// closures given to `map` and its kin may therefore run on several threads at
// once when the upstream is sent to from several threads; they must not
// capture unguarded mutable state for that case. The guarantees of Core.hpp
// hold at every stage.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"
#include "platform/reactive/AnyCancellable.hpp"
#include "platform/reactive/Core.hpp"
#include "platform/reactive/detail/SubjectCore.hpp"

namespace platform::reactive {

template <class T, class E = Never>
class AnyPublisher;

namespace detail {

template <class F, class T>
using MapResult = std::decay_t<std::invoke_result_t<F&, T&&>>;

// The publisher type a `catchError` handler returns (an AnyPublisher or a
// subject), as an AnyPublisher.
template <class P>
using ErasedPublisher = AnyPublisher<typename P::Output, typename P::Failure>;

}  // namespace detail

template <class T, class E>
class AnyPublisher {
    static_assert(std::is_same_v<E, Never> || std::is_same_v<E, Error>,
                  "a publisher never fails or fails with platform::Error");

  public:
    using Output = T;
    using Failure = E;
    using SubscribeFunction = std::function<Subscription(SubscriberPtr<T, E>)>;

    // `subscribe` attaches one subscriber and returns its handle (empty when
    // the subscription ended during the call).
    explicit AnyPublisher(SubscribeFunction subscribe)
        : subscribe_(std::make_shared<const SubscribeFunction>(std::move(subscribe))) {}

    // REQUIRES: subscriber != nullptr
    Subscription subscribe(SubscriberPtr<T, E> subscriber) const {
        return (*subscribe_)(std::move(subscriber));
    }

    // This publisher without what its own type adds (a subject's `send`).
    AnyPublisher eraseToAnyPublisher() const { return *this; }

    // Subscribes with handlers for the values and the completion. The handlers
    // run on the delivering thread; they may cancel the returned handle.
    [[nodiscard]] AnyCancellable sink(std::function<void(T)> receiveValue,
                                      std::function<void(Completion<E>)> receiveCompletion) const;

    // For a stream that cannot fail: values only.
    [[nodiscard]] AnyCancellable sink(
        std::function<void(T)> receiveValue) const requires std::is_same_v<E, Never>;

    // Each value through `transform`.
    template <class F>
    AnyPublisher<detail::MapResult<F, T>, E> map(F transform) const;

    // `transform` returns std::optional<U>; values it maps to none are dropped.
    template <class F>
    AnyPublisher<typename detail::MapResult<F, T>::value_type, E> compactMap(F transform) const;

    // `transform` returns platform::Result<U>; an error fails the stream with
    // it and cancels the upstream.
    template <class F>
    AnyPublisher<typename detail::MapResult<F, T>::value_type, Error> tryMap(F transform) const;

    // `transform` returns platform::Result<std::optional<U>>: none drops the
    // value, an error fails the stream as in `tryMap`.
    template <class F>
    AnyPublisher<typename detail::MapResult<F, T>::value_type::value_type, Error> tryCompactMap(
        F transform) const;

    // On a failure, `handler(error)` gives the publisher that replaces the
    // rest of the stream; a finished upstream finishes the stream. The
    // handler and the replacement's subscription run on the thread that
    // delivered the failure.
    template <class F>
    requires std::is_same_v<E, Error>
    auto catchError(F handler) const -> AnyPublisher<
        T, typename detail::ErasedPublisher<std::invoke_result_t<F&, const Error&>>::Failure>;

    // Delivers values and the completion on `scheduler`, in the order
    // received and one at a time, even when the scheduler runs work
    // concurrently. The subscription itself is made on the calling thread.
    // Throws std::invalid_argument for no scheduler.
    AnyPublisher receiveOn(dispatch::SchedulerPtr scheduler) const;

    // Collects the values of each window of `interval` on `scheduler`'s clock
    // and emits them as one vector, in arrival order, at the window's end on
    // `scheduler`. Windows start when the subscription is made. A window in
    // which nothing arrived emits nothing. When the upstream finishes, the
    // partly filled window (if anything arrived in it) is emitted, then the
    // stream finishes; when it fails, the partial window is dropped and the
    // failure passed on. Both happen on `scheduler`.
    //
    //     input:    -a-b---------c-|
    //     windows:  ----|---|---|---|   (one ends at each |, every 4 ticks)
    //     output:   ----x----------y|   x = [a,b]; no output for empty windows;
    //                                   y = [c], the partial window, at the finish
    //
    // Throws std::invalid_argument for an interval that is not positive or no
    // scheduler. The scheduler should be serial: windows and the completion are
    // then processed one after another.
    AnyPublisher<std::vector<T>, E> collectByTime(dispatch::Clock::duration interval,
                                                  dispatch::SchedulerPtr scheduler) const;

    // Passes a value on only once `dueTime` has gone by on `scheduler`'s
    // clock without a newer one; the value is delivered on `scheduler`. When
    // the upstream finishes, a value still waiting is delivered first (a
    // failure drops it), then the completion, both on `scheduler`. A dueTime
    // that is not positive passes each value on at the scheduler's next turn.
    // Throws std::invalid_argument for no scheduler.
    //
    //     dueTime = 3 ticks
    //     input:    a-b-------c-|
    //     output:   -----b------c|   b: 3 ticks of quiet after it; c: flushed at the finish
    AnyPublisher debounce(dispatch::Clock::duration dueTime,
                          dispatch::SchedulerPtr scheduler) const;

    // One subscription to this publisher, multicast to every subscriber of
    // the result. It is made when the first subscriber arrives (which so sees
    // what the upstream sends while subscribing, a current value say) and
    // cancelled when the last one leaves; the next subscriber connects anew.
    // Once the upstream has completed, a new subscriber receives that
    // completion at once. Copies of the result share the one subscription.
    AnyPublisher share() const;

  private:
    std::shared_ptr<const SubscribeFunction> subscribe_;
};

// ----------------------------------------------------------------------------
// Stages

namespace detail {

// A stage between one upstream and one downstream.
template <class In, class EIn, class Out, class EOut>
struct Stage : Subscriber<In, EIn>, Cancellable {
    explicit Stage(SubscriberPtr<Out, EOut> subscriber) : downstream(std::move(subscriber)) {}

    void receiveCompletion(Completion<EIn> completion) override {
        downstream.complete(widen<EOut>(std::move(completion)));
    }

    void cancel() override {
        downstream.cancel();
        upstream.cancel();
    }

    Downstream<Out, EOut> downstream;
    UpstreamSlot upstream;
};

inline void requireScheduler(const dispatch::SchedulerPtr& scheduler, const char* operation) {
    if (!scheduler)
        throw std::invalid_argument(std::string(operation) + " needs a scheduler");
}

// Subscribes `stage` to `source`; the stage is the downstream's handle.
template <class S, class In, class EIn>
Subscription attach(const std::shared_ptr<S>& stage, const AnyPublisher<In, EIn>& source) {
    stage->upstream.set(source.subscribe(stage));
    return stage;
}

template <class T, class E>
struct Sink final : Subscriber<T, E> {
    Sink(std::function<void(T)> onValue, std::function<void(Completion<E>)> onCompletion)
        : onValue(std::move(onValue)), onCompletion(std::move(onCompletion)) {}

    void receiveValue(T value) override {
        if (onValue)
            onValue(std::move(value));
    }
    void receiveCompletion(Completion<E> completion) override {
        if (onCompletion)
            onCompletion(std::move(completion));
    }

    std::function<void(T)> onValue;
    std::function<void(Completion<E>)> onCompletion;
};

template <class In, class E, class Out, class F>
struct MapStage final : Stage<In, E, Out, E> {
    MapStage(SubscriberPtr<Out, E> subscriber, F transform)
        : Stage<In, E, Out, E>(std::move(subscriber)), transform(std::move(transform)) {}

    void receiveValue(In value) override { this->downstream.send(transform(std::move(value))); }

    F transform;
};

template <class In, class E, class Out, class F>
struct CompactMapStage final : Stage<In, E, Out, E> {
    CompactMapStage(SubscriberPtr<Out, E> subscriber, F transform)
        : Stage<In, E, Out, E>(std::move(subscriber)), transform(std::move(transform)) {}

    void receiveValue(In value) override {
        auto mapped = transform(std::move(value));
        if (mapped)
            this->downstream.send(std::move(*mapped));
    }

    F transform;
};

// `tryMap` and `tryCompactMap`.
template <class In, class EIn, class Out, class F, bool compact>
struct TryMapStage final : Stage<In, EIn, Out, Error> {
    TryMapStage(SubscriberPtr<Out, Error> subscriber, F transform)
        : Stage<In, EIn, Out, Error>(std::move(subscriber)), transform(std::move(transform)) {}

    void receiveValue(In value) override {
        if (!this->downstream.isOpen())
            return;
        auto result = transform(std::move(value));
        if (!result) {
            this->downstream.complete(Completion<Error>::failure(std::move(result.error())));
            this->upstream.cancel();
            return;
        }
        if constexpr (compact) {
            if (*result)
                this->downstream.send(std::move(**result));
        } else {
            this->downstream.send(std::move(*result));
        }
    }

    F transform;
};

// Not a `Stage`: its upstream's failure never reaches the downstream as such.
template <class T, class EOut, class F>
struct CatchStage final : Subscriber<T, Error>,
                          Cancellable,
                          std::enable_shared_from_this<CatchStage<T, EOut, F>> {
    CatchStage(SubscriberPtr<T, EOut> subscriber, F handler)
        : downstream(std::move(subscriber)), handler(std::move(handler)) {}

    // Hands the replacement's events to this stage's downstream.
    struct Relay final : Subscriber<T, EOut> {
        explicit Relay(std::shared_ptr<CatchStage> stage) : stage(std::move(stage)) {}
        void receiveValue(T value) override { stage->downstream.send(std::move(value)); }
        void receiveCompletion(Completion<EOut> completion) override {
            stage->downstream.complete(std::move(completion));
        }
        std::shared_ptr<CatchStage> stage;
    };

    void receiveValue(T value) override { downstream.send(std::move(value)); }

    void receiveCompletion(Completion<Error> completion) override {
        if (completion.isFinished()) {
            downstream.complete(Completion<EOut>::finished());
            return;
        }
        if (!downstream.isOpen())
            return;
        AnyPublisher<T, EOut> next = handler(completion.error());
        replacement.set(next.subscribe(std::make_shared<Relay>(this->shared_from_this())));
    }

    void cancel() override {
        downstream.cancel();
        upstream.cancel();
        replacement.cancel();
    }

    Downstream<T, EOut> downstream;
    UpstreamSlot upstream;
    F handler;
    UpstreamSlot replacement;
};

template <class T, class E>
struct MergeStage final : Subscriber<T, E>, Cancellable {
    MergeStage(SubscriberPtr<T, E> subscriber, std::size_t count)
        : downstream(std::move(subscriber)),
          upstreams(std::make_unique<UpstreamSlot[]>(count)),
          count(count),
          remaining(count) {}

    void receiveValue(T value) override { downstream.send(std::move(value)); }

    void receiveCompletion(Completion<E> completion) override {
        if (!completion.isFinished()) {
            downstream.complete(std::move(completion));
            cancelUpstreams();
        } else if (remaining.fetch_sub(1) == 1) {
            downstream.complete(std::move(completion));
        }
    }

    void cancel() override {
        downstream.cancel();
        cancelUpstreams();
    }

    void cancelUpstreams() {
        for (std::size_t i = 0; i < count; ++i)
            upstreams[i].cancel();
    }

    Downstream<T, E> downstream;
    std::unique_ptr<UpstreamSlot[]> upstreams;
    const std::size_t count;
    std::atomic<std::size_t> remaining;
};

template <class T, class E>
struct ReceiveOnStage final : Stage<T, E, T, E>,
                              std::enable_shared_from_this<ReceiveOnStage<T, E>> {
    ReceiveOnStage(SubscriberPtr<T, E> subscriber, dispatch::SchedulerPtr scheduler)
        : Stage<T, E, T, E>(std::move(subscriber)), scheduler(std::move(scheduler)) {}

    using Event = std::variant<T, Completion<E>>;

    void receiveValue(T value) override {
        enqueue(Event(std::in_place_index<0>, std::move(value)));
    }
    void receiveCompletion(Completion<E> completion) override {
        enqueue(Event(std::in_place_index<1>, std::move(completion)));
    }

    void enqueue(Event event) {
        bool start;
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
            start = !draining;
            draining = true;
        }
        if (!start)
            return;
        scheduler->async([weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->drain();
        });
    }

    // One job at a time drains the queue, so events never overtake each other.
    void drain() {
        for (;;) {
            std::optional<Event> event;
            {
                std::lock_guard lock(mutex);
                if (events.empty()) {
                    draining = false;
                    return;
                }
                event.emplace(std::move(events.front()));
                events.pop_front();
            }
            if (event->index() == 0) {
                this->downstream.send(std::move(std::get<0>(*event)));
            } else {
                this->downstream.complete(std::move(std::get<1>(*event)));
            }
        }
    }

    dispatch::SchedulerPtr scheduler;
    std::mutex mutex;
    std::deque<Event> events;
    bool draining = false;
};

template <class T, class E>
struct CollectByTimeStage final : Stage<T, E, std::vector<T>, E>,
                                  std::enable_shared_from_this<CollectByTimeStage<T, E>> {
    CollectByTimeStage(SubscriberPtr<std::vector<T>, E> subscriber,
                       dispatch::Clock::duration interval, dispatch::SchedulerPtr scheduler)
        : Stage<T, E, std::vector<T>, E>(std::move(subscriber)),
          interval(interval),
          scheduler(std::move(scheduler)) {}

    void startWindows() {
        start = scheduler->now();
        scheduleTick(start + interval);
    }

    void scheduleTick(dispatch::Clock::time_point deadline) {
        scheduler->asyncAfter(deadline, [weak = this->weak_from_this(), deadline] {
            if (auto self = weak.lock())
                self->tick(deadline);
        });
    }

    void tick(dispatch::Clock::time_point deadline) {
        std::vector<T> window;
        {
            std::lock_guard lock(mutex);
            if (ended)
                return;
            window.swap(collected);
        }
        // A cancelled subscription stops its windows.
        if (!this->downstream.isOpen())
            return;
        if (!window.empty())
            this->downstream.send(std::move(window));
        // Windows keep to the grid laid at the start, even after a late tick.
        auto next = deadline + interval;
        const auto now = scheduler->now();
        if (next <= now)
            next = start + ((now - start) / interval + 1) * interval;
        scheduleTick(next);
    }

    void receiveValue(T value) override {
        std::lock_guard lock(mutex);
        if (!ended)
            collected.push_back(std::move(value));
    }

    void receiveCompletion(Completion<E> completion) override {
        scheduler->async([self = this->shared_from_this(), completion = std::move(completion)] {
            std::vector<T> window;
            {
                std::lock_guard lock(self->mutex);
                self->ended = true;
                window.swap(self->collected);
            }
            if (completion.isFinished() && !window.empty())
                self->downstream.send(std::move(window));
            self->downstream.complete(completion);
        });
    }

    const dispatch::Clock::duration interval;
    const dispatch::SchedulerPtr scheduler;
    dispatch::Clock::time_point start;
    std::mutex mutex;
    std::vector<T> collected;
    bool ended = false;
};

template <class T, class E>
struct DebounceStage final : Stage<T, E, T, E>, std::enable_shared_from_this<DebounceStage<T, E>> {
    DebounceStage(SubscriberPtr<T, E> subscriber, dispatch::Clock::duration dueTime,
                  dispatch::SchedulerPtr scheduler)
        : Stage<T, E, T, E>(std::move(subscriber)),
          dueTime(dueTime),
          scheduler(std::move(scheduler)) {}

    void receiveValue(T value) override {
        unsigned long long generation;
        {
            std::lock_guard lock(mutex);
            if (ended)
                return;
            waiting.emplace(std::move(value));
            generation = ++latest;
        }
        scheduler->asyncAfter(scheduler->now() + dueTime,
                              [weak = this->weak_from_this(), generation] {
                                  if (auto self = weak.lock())
                                      self->fire(generation);
                              });
    }

    void fire(unsigned long long generation) {
        std::optional<T> value;
        {
            std::lock_guard lock(mutex);
            // A newer value has restarted the wait.
            if (generation != latest || !waiting)
                return;
            value = std::move(waiting);
            waiting.reset();
        }
        this->downstream.send(std::move(*value));
    }

    void receiveCompletion(Completion<E> completion) override {
        scheduler->async([self = this->shared_from_this(), completion = std::move(completion)] {
            std::optional<T> value;
            {
                std::lock_guard lock(self->mutex);
                self->ended = true;
                ++self->latest;
                value = std::move(self->waiting);
                self->waiting.reset();
            }
            if (value && completion.isFinished())
                self->downstream.send(std::move(*value));
            self->downstream.complete(completion);
        });
    }

    const dispatch::Clock::duration dueTime;
    const dispatch::SchedulerPtr scheduler;
    std::mutex mutex;
    std::optional<T> waiting;
    unsigned long long latest = 0;
    bool ended = false;
};

template <class T, class E>
class ShareState : public std::enable_shared_from_this<ShareState<T, E>> {
  public:
    explicit ShareState(AnyPublisher<T, E> upstream)
        : upstream_(std::move(upstream)), core_(std::make_shared<SubjectCore<T, E>>()) {}

    Subscription subscribe(SubscriberPtr<T, E> subscriber) {
        Subscription inner = core_->subscribe(std::move(subscriber));
        if (!inner)
            return nullptr;  // the upstream had completed: the subscriber has its completion
        std::shared_ptr<UpstreamSlot> connect;
        {
            std::lock_guard lock(mutex_);
            ++count_;
            if (!connection_)
                connect = connection_ = std::make_shared<UpstreamSlot>();
        }
        if (connect)
            connect->set(upstream_.subscribe(std::make_shared<Forward>(core_)));
        return std::make_shared<Handle>(this->shared_from_this(), std::move(inner));
    }

  private:
    struct Forward final : Subscriber<T, E> {
        explicit Forward(std::shared_ptr<SubjectCore<T, E>> core) : core(std::move(core)) {}
        void receiveValue(T value) override { core->send(std::move(value)); }
        void receiveCompletion(Completion<E> completion) override {
            core->send(std::move(completion));
        }
        std::shared_ptr<SubjectCore<T, E>> core;
    };

    class Handle final : public Cancellable {
      public:
        Handle(std::shared_ptr<ShareState> state, Subscription inner)
            : state_(std::move(state)), inner_(std::move(inner)) {}
        void cancel() override {
            if (done_.exchange(true))
                return;
            inner_->cancel();
            state_->leave();
        }

      private:
        std::shared_ptr<ShareState> state_;
        Subscription inner_;
        std::atomic<bool> done_{false};
    };

    void leave() {
        std::shared_ptr<UpstreamSlot> connection;
        {
            std::lock_guard lock(mutex_);
            if (--count_ == 0)
                connection = std::move(connection_);
        }
        if (connection)
            connection->cancel();
    }

    const AnyPublisher<T, E> upstream_;
    const std::shared_ptr<SubjectCore<T, E>> core_;
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::shared_ptr<UpstreamSlot> connection_;
};

}  // namespace detail

// ----------------------------------------------------------------------------
// Operators

template <class T, class E>
AnyCancellable AnyPublisher<T, E>::sink(
    std::function<void(T)> receiveValue,
    std::function<void(Completion<E>)> receiveCompletion) const {
    return AnyCancellable(subscribe(std::make_shared<detail::Sink<T, E>>(
        std::move(receiveValue), std::move(receiveCompletion))));
}

template <class T, class E>
AnyCancellable AnyPublisher<T, E>::sink(
    std::function<void(T)> receiveValue) const requires std::is_same_v<E, Never> {
    return sink(std::move(receiveValue), {});
}

template <class T, class E>
template <class F>
AnyPublisher<detail::MapResult<F, T>, E> AnyPublisher<T, E>::map(F transform) const {
    using Out = detail::MapResult<F, T>;
    return AnyPublisher<Out, E>([source = *this, transform](SubscriberPtr<Out, E> subscriber) {
        return detail::attach(
            std::make_shared<detail::MapStage<T, E, Out, F>>(std::move(subscriber), transform),
            source);
    });
}

template <class T, class E>
template <class F>
AnyPublisher<typename detail::MapResult<F, T>::value_type, E> AnyPublisher<T, E>::compactMap(
    F transform) const {
    using Out = typename detail::MapResult<F, T>::value_type;
    static_assert(std::is_same_v<detail::MapResult<F, T>, std::optional<Out>>,
                  "compactMap's transform returns std::optional");
    return AnyPublisher<Out, E>([source = *this, transform](SubscriberPtr<Out, E> subscriber) {
        return detail::attach(std::make_shared<detail::CompactMapStage<T, E, Out, F>>(
                                  std::move(subscriber), transform),
                              source);
    });
}

template <class T, class E>
template <class F>
AnyPublisher<typename detail::MapResult<F, T>::value_type, Error> AnyPublisher<T, E>::tryMap(
    F transform) const {
    using Out = typename detail::MapResult<F, T>::value_type;
    static_assert(std::is_same_v<detail::MapResult<F, T>, Result<Out>>,
                  "tryMap's transform returns platform::Result");
    return AnyPublisher<Out, Error>(
        [source = *this, transform](SubscriberPtr<Out, Error> subscriber) {
            return detail::attach(std::make_shared<detail::TryMapStage<T, E, Out, F, false>>(
                                      std::move(subscriber), transform),
                                  source);
        });
}

template <class T, class E>
template <class F>
AnyPublisher<typename detail::MapResult<F, T>::value_type::value_type, Error>
AnyPublisher<T, E>::tryCompactMap(F transform) const {
    using Out = typename detail::MapResult<F, T>::value_type::value_type;
    static_assert(std::is_same_v<detail::MapResult<F, T>, Result<std::optional<Out>>>,
                  "tryCompactMap's transform returns platform::Result<std::optional<U>>");
    return AnyPublisher<Out, Error>(
        [source = *this, transform](SubscriberPtr<Out, Error> subscriber) {
            return detail::attach(std::make_shared<detail::TryMapStage<T, E, Out, F, true>>(
                                      std::move(subscriber), transform),
                                  source);
        });
}

template <class T, class E>
template <class F>
requires std::is_same_v<E, Error>
auto AnyPublisher<T, E>::catchError(F handler) const -> AnyPublisher<
    T, typename detail::ErasedPublisher<std::invoke_result_t<F&, const Error&>>::Failure> {
    using Replacement = detail::ErasedPublisher<std::invoke_result_t<F&, const Error&>>;
    using EOut = typename Replacement::Failure;
    static_assert(std::is_same_v<typename Replacement::Output, T>,
                  "the replacement publishes the same values");
    return AnyPublisher<T, EOut>([source = *this, handler](SubscriberPtr<T, EOut> subscriber) {
        return detail::attach(
            std::make_shared<detail::CatchStage<T, EOut, F>>(std::move(subscriber), handler),
            source);
    });
}

template <class T, class E>
AnyPublisher<T, E> AnyPublisher<T, E>::receiveOn(dispatch::SchedulerPtr scheduler) const {
    detail::requireScheduler(scheduler, "receiveOn");
    return AnyPublisher([source = *this, scheduler](SubscriberPtr<T, E> subscriber) {
        return detail::attach(
            std::make_shared<detail::ReceiveOnStage<T, E>>(std::move(subscriber), scheduler),
            source);
    });
}

template <class T, class E>
AnyPublisher<std::vector<T>, E> AnyPublisher<T, E>::collectByTime(
    dispatch::Clock::duration interval, dispatch::SchedulerPtr scheduler) const {
    detail::requireScheduler(scheduler, "collectByTime");
    if (interval <= dispatch::Clock::duration::zero()) {
        throw std::invalid_argument("collectByTime needs a positive interval");
    }
    return AnyPublisher<std::vector<T>, E>(
        [source = *this, interval, scheduler](SubscriberPtr<std::vector<T>, E> subscriber) {
            auto stage = std::make_shared<detail::CollectByTimeStage<T, E>>(std::move(subscriber),
                                                                            interval, scheduler);
            stage->startWindows();
            return detail::attach(stage, source);
        });
}

template <class T, class E>
AnyPublisher<T, E> AnyPublisher<T, E>::debounce(dispatch::Clock::duration dueTime,
                                                dispatch::SchedulerPtr scheduler) const {
    detail::requireScheduler(scheduler, "debounce");
    return AnyPublisher([source = *this, dueTime, scheduler](SubscriberPtr<T, E> subscriber) {
        return detail::attach(std::make_shared<detail::DebounceStage<T, E>>(std::move(subscriber),
                                                                            dueTime, scheduler),
                              source);
    });
}

template <class T, class E>
AnyPublisher<T, E> AnyPublisher<T, E>::share() const {
    auto state = std::make_shared<detail::ShareState<T, E>>(*this);
    return AnyPublisher([state](SubscriberPtr<T, E> subscriber) {
        return state->subscribe(std::move(subscriber));
    });
}

// ----------------------------------------------------------------------------
// Making and combining publishers

// The values of all `publishers` as they arrive. Finishes when all have
// finished (at once when there are none); the first failure fails it and
// cancels the others. Subscribes to them in order.
template <class T, class E>
AnyPublisher<T, E> merge(std::vector<AnyPublisher<T, E>> publishers) {
    return AnyPublisher<T, E>([publishers = std::move(publishers)](SubscriberPtr<T, E> subscriber) {
        if (publishers.empty()) {
            subscriber->receiveCompletion(Completion<E>::finished());
            return Subscription();
        }
        auto stage =
            std::make_shared<detail::MergeStage<T, E>>(std::move(subscriber), publishers.size());
        for (std::size_t i = 0; i < publishers.size() && stage->downstream.isOpen(); ++i) {
            stage->upstreams[i].set(publishers[i].subscribe(stage));
        }
        return Subscription(stage);
    });
}

template <class T, class E, class... Rest>
AnyPublisher<T, E> merge(const AnyPublisher<T, E>& first, const Rest&... rest) {
    return merge(std::vector<AnyPublisher<T, E>>{first, AnyPublisher<T, E>(rest)...});
}

// Finishes at once, with no values.
template <class T, class E = Never>
AnyPublisher<T, E> empty() {
    return AnyPublisher<T, E>([](SubscriberPtr<T, E> subscriber) {
        subscriber->receiveCompletion(Completion<E>::finished());
        return Subscription();
    });
}

// Sends `value` to each subscriber, then finishes.
template <class T>
AnyPublisher<T> just(T value) {
    return AnyPublisher<T>([value](SubscriberPtr<T, Never> subscriber) {
        subscriber->receiveValue(value);
        subscriber->receiveCompletion(Completion<Never>::finished());
        return Subscription();
    });
}

// Fails each subscriber at once with `error`.
template <class T>
AnyPublisher<T, Error> fail(Error error) {
    return AnyPublisher<T, Error>([error](SubscriberPtr<T, Error> subscriber) {
        subscriber->receiveCompletion(Completion<Error>::failure(error));
        return Subscription();
    });
}

}  // namespace platform::reactive
