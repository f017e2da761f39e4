#pragma once

// The handle a `sink` returns. Copies share one subscription, and dropping the
// last copy cancels it, so a subscription lives exactly as long as someone
// keeps its handle: in a member, or in a `CancellableSet`.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/reactive/Core.hpp"

namespace platform::reactive {

class AnyCancellable;
using CancellableSet = std::unordered_set<AnyCancellable>;

class AnyCancellable {
  public:
    // A handle that cancels nothing.
    AnyCancellable() = default;

    explicit AnyCancellable(Subscription subscription)
        : handle_(std::make_shared<Handle>(std::move(subscription))) {}

    // Cancels once, whichever copy asks first; later calls do nothing.
    void cancel() const {
        if (handle_)
            handle_->cancel();
    }

    // Keeps this handle (a copy) in `set`.
    void store(CancellableSet& set) const;

    friend bool operator==(const AnyCancellable& a, const AnyCancellable& b) {
        return a.handle_ == b.handle_;
    }

  private:
    friend struct std::hash<AnyCancellable>;

    class Handle {
      public:
        explicit Handle(Subscription subscription) : subscription_(std::move(subscription)) {}
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { cancel(); }

        void cancel() {
            Subscription subscription;
            {
                std::lock_guard lock(mutex_);
                subscription = std::move(subscription_);
            }
            if (subscription)
                subscription->cancel();
        }

      private:
        std::mutex mutex_;
        Subscription subscription_;
    };

    std::shared_ptr<Handle> handle_;
};

}  // namespace platform::reactive

template <>
struct std::hash<platform::reactive::AnyCancellable> {
    std::size_t operator()(const platform::reactive::AnyCancellable& cancellable) const noexcept {
        return std::hash<const void*>{}(cancellable.handle_.get());
    }
};

namespace platform::reactive {

inline void AnyCancellable::store(CancellableSet& set) const {
    set.insert(*this);
}

}  // namespace platform::reactive
