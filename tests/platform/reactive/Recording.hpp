#pragma once

// Test doubles for publisher tests: a recording subscriber, a probe publisher
// that counts subscriptions and cancellations, and a scheduler on one real
// thread for the few tests that need real time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/Scheduler.hpp"
#include "platform/reactive/Reactive.hpp"

namespace zp::test {

using namespace std::chrono_literals;

// Generous: a wait ends as soon as its event happens.
inline constexpr auto kDeadline = 10s;

// Records what a publisher delivers; notes any value after a completion.
template <class T, class E = platform::reactive::Never>
class Recording {
  public:
    platform::reactive::AnyCancellable attach(
        const platform::reactive::AnyPublisher<T, E>& publisher) {
        return publisher.sink(
            [state = state_](T value) {
                std::lock_guard lock(state->mutex);
                if (!state->completions.empty())
                    state->valueAfterCompletion = true;
                state->values.push_back(std::move(value));
                state->changed.notify_all();
            },
            [state = state_](platform::reactive::Completion<E> completion) {
                std::lock_guard lock(state->mutex);
                state->completions.push_back(std::move(completion));
                state->changed.notify_all();
            });
    }

    std::vector<T> values() const {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    std::vector<platform::reactive::Completion<E>> completions() const {
        std::lock_guard lock(state_->mutex);
        return state_->completions;
    }
    bool valueAfterCompletion() const {
        std::lock_guard lock(state_->mutex);
        return state_->valueAfterCompletion;
    }

    bool waitForValues(std::size_t count) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kDeadline,
                                        [&] { return state_->values.size() >= count; });
    }
    bool waitUntil(const std::function<bool(const std::vector<T>&)>& condition) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kDeadline, [&] { return condition(state_->values); });
    }
    bool waitForCompletion() const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kDeadline,
                                        [&] { return !state_->completions.empty(); });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<T> values;
        std::vector<platform::reactive::Completion<E>> completions;
        bool valueAfterCompletion = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A subject seen through a publisher that counts who subscribes and who
// cancels, so a test can tell whether a chain let go of its source.
template <class T, class E = platform::reactive::Never>
class Probe {
  public:
    platform::reactive::PassthroughSubject<T, E> subject;

    platform::reactive::AnyPublisher<T, E> publisher() const {
        return platform::reactive::AnyPublisher<T, E>(
            [subject = subject,
             counts = counts_](platform::reactive::SubscriberPtr<T, E> subscriber)
                -> platform::reactive::Subscription {
                ++counts->subscriptions;
                return std::make_shared<Counted>(subject.subscribe(std::move(subscriber)), counts);
            });
    }

    int subscriptions() const { return counts_->subscriptions; }
    int cancellations() const { return counts_->cancellations; }

  private:
    struct Counts {
        std::atomic<int> subscriptions{0};
        std::atomic<int> cancellations{0};
    };
    class Counted : public platform::reactive::Cancellable {
      public:
        Counted(platform::reactive::Subscription inner, std::shared_ptr<Counts> counts)
            : inner_(std::move(inner)), counts_(std::move(counts)) {}
        void cancel() override {
            if (done_.exchange(true))
                return;
            ++counts_->cancellations;
            if (inner_)
                inner_->cancel();
        }

      private:
        platform::reactive::Subscription inner_;
        std::shared_ptr<Counts> counts_;
        std::atomic<bool> done_{false};
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Runs work on one thread of its own in deadline order. Work still pending
// when it is destroyed is dropped. The thread works on a state of its own, so
// that the scheduler may even be destroyed by the work it runs.
class ThreadScheduler : public platform::dispatch::Scheduler {
  public:
    ThreadScheduler() : thread_([state = state_] { run(*state); }) {}
    ~ThreadScheduler() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // it ends as soon as this work returns
        } else {
            thread_.join();
        }
    }

    platform::dispatch::Clock::time_point now() const override {
        return platform::dispatch::Clock::now();
    }
    void async(std::function<void()> work) override { asyncAfter(now(), std::move(work)); }
    void asyncAfter(platform::dispatch::Clock::time_point deadline,
                    std::function<void()> work) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->pending.emplace(std::make_pair(deadline, state_->sequence++), std::move(work));
        }
        state_->wake.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        unsigned long long sequence = 0;
        std::map<std::pair<platform::dispatch::Clock::time_point, unsigned long long>,
                 std::function<void()>>
            pending;
    };

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (state.pending.empty()) {
                state.wake.wait(lock);
                continue;
            }
            auto first = state.pending.begin();
            if (first->first.first > platform::dispatch::Clock::now()) {
                state.wake.wait_until(lock, first->first.first);
                continue;
            }
            auto work = std::move(first->second);
            state.pending.erase(first);
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
        // Dropped work may hold the last reference to something that schedules
        // on this state; release it unlocked.
        auto dropped = std::move(state.pending);
        lock.unlock();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

}  // namespace zp::test
