#pragma once

// A value that can only be reached while its mutex is held. Private to
// platform/shell.

#include <mutex>
#include <utility>

namespace platform::shell {

template <class T>
class Guarded {
  public:
    // Calls `f(T&)` with the lock held and returns a copy of what it returns,
    // so nothing of the value escapes the lock by reference.
    // REQUIRES: `f` never waits for another thread and takes no lock under
    // which this one is ever taken.
    template <class F>
    auto withLocked(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    auto withLocked(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace platform::shell
