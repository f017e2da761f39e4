#pragma once

// A thread-safe value that publishes every assignment. Like `ThreadSafe<T>` it
// is a handle: copies share one box, which lives as long as its last handle.
//
// `projectedValue()` is the box's publisher: a subscriber receives the value
// published last (the initial value before any assignment) at once, then every
// later assignment. Every assignment is published, equal values included.
//
// Threading: any thread may get or set. A set stores the value under the lock,
// releases it, and only then publishes, on the assigning thread; subscribers
// may therefore read or assign the same box from their callbacks. Two threads
// assigning at the same moment may publish in the other order than they
// stored, so until the next assignment the value published last can differ
// from the stored one; `get` always returns the stored value.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/reactive/Subjects.hpp"

namespace ZPCore {

template <class T>
class ThreadSafePublished {
  public:
    ThreadSafePublished() : ThreadSafePublished(T{}) {}
    explicit ThreadSafePublished(T initial) : box_(std::make_shared<Box>(std::move(initial))) {}

    ThreadSafePublished(const ThreadSafePublished&) = default;
    ThreadSafePublished& operator=(const ThreadSafePublished&) = default;

    // The stored value; the subject is not consulted.
    T get() const {
        std::lock_guard lock(box_->mutex);
        return box_->value;
    }

    void set(T newValue) const {
        T replaced = newValue;
        {
            std::lock_guard lock(box_->mutex);
            std::swap(box_->value, replaced);
        }
        // `replaced` holds the old value and dies after publication, unlocked.
        box_->subject.send(std::move(newValue));
    }

    platform::reactive::AnyPublisher<T> projectedValue() const {
        return box_->subject.eraseToAnyPublisher();
    }

    // True when both handles share one box.
    bool sharesBoxWith(const ThreadSafePublished& other) const { return box_ == other.box_; }

  private:
    struct Box {
        explicit Box(T initial) : subject(initial), value(std::move(initial)) {}
        const platform::reactive::CurrentValueSubject<T> subject;
        // Allocated once with the box, so the lock never moves while the box exists.
        std::mutex mutex;
        T value;
    };

    // Never null: handles are only copied.
    std::shared_ptr<Box> box_;
};

}  // namespace ZPCore
