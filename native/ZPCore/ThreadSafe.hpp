#pragma once

// A value that several threads read and assign. `ThreadSafe<T>` is a handle:
// copies of it share one box, and the box lives as long as its last handle.
//
// A single get, a single set and one atomicSet are each atomic with respect to
// every other operation on the same box. A get followed by a set is two lock
// holds: another thread's assignment in between is overwritten. Only atomicSet
// exchanges a value within one hold.
//
// The lock is held only while the value is copied in or out. A value replaced
// by set is destroyed after the lock is released, so the destructor of a stored
// value (a timer, say) may itself use the box without deadlocking.

#include <memory>
#include <mutex>
#include <utility>

namespace ZPCore {

template <class T>
class ThreadSafe {
  public:
    ThreadSafe() : box_(std::make_shared<Box>(T{})) {}
    explicit ThreadSafe(T initial) : box_(std::make_shared<Box>(std::move(initial))) {}

    // Copies share the box.
    ThreadSafe(const ThreadSafe&) = default;
    ThreadSafe& operator=(const ThreadSafe&) = default;

    T get() const {
        std::lock_guard lock(box_->mutex);
        return box_->value;
    }

    void set(T newValue) const {
        {
            std::lock_guard lock(box_->mutex);
            std::swap(box_->value, newValue);
        }
        // `newValue` now holds the replaced value; it dies here, unlocked.
    }

    // Stores `newValue` and returns the value it replaced, in one lock hold.
    T atomicSet(T newValue) const {
        std::lock_guard lock(box_->mutex);
        std::swap(box_->value, newValue);
        return newValue;
    }

    // True when both handles share one box.
    bool sharesBoxWith(const ThreadSafe& other) const { return box_ == other.box_; }

  private:
    struct Box {
        explicit Box(T initial) : value(std::move(initial)) {}
        // Allocated once with the box, so the lock never moves while the box exists.
        std::mutex mutex;
        T value;
    };

    // Never null: a moved-from handle would have no box, so handles are only copied.
    std::shared_ptr<Box> box_;
};

}  // namespace ZPCore
