#pragma once

// One callback that any number of threads call at the same moment and that
// can be replaced while they do.
//
// A host that hands us a callback and a context pointer may free the context
// as soon as it has replaced the callback, so a replacement must leave nothing
// of the old callback running or about to run. Once `replace` has returned:
//   - no call of an earlier callback starts, and
//   - every call of an earlier callback that another thread started has
//     finished,
// with two exceptions, both about calls that cannot be waited for:
//   - the calling thread's own calls: a callback that replaces itself is still
//     running when its replacement returns, and carries on afterwards;
//   - calls on a thread that is itself inside `replace` at that moment, that
//     is, callbacks busy replacing the callback (the first exception, seen
//     from another thread): two of them at once would otherwise each wait for
//     the other for ever.
//
// Calls never wait for one another: the lock is held only to enter and to
// leave a call, never while the callback runs, so callbacks run concurrently
// and may call into the slot again (call it, or replace the callback). A
// replacement waits only for calls of earlier callbacks; calls that start
// while it waits go to the new callback at once.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ZPCore {

template <class... Args>
class CallbackSlot {
  public:
    using Callback = std::function<void(Args...)>;

    CallbackSlot() = default;
    CallbackSlot(const CallbackSlot&) = delete;
    CallbackSlot& operator=(const CallbackSlot&) = delete;

    // Whether a callback is installed right now.
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return current_ != nullptr;
    }

    // Calls the current callback, on this thread; returns false when there is
    // none. The callback runs without any lock of the slot held.
    bool call(Args... args) const {
        ActiveCall self{0, std::this_thread::get_id()};
        std::shared_ptr<const Callback> callback;
        {
            std::lock_guard lock(mutex_);
            if (current_ == nullptr)
                return false;
            callback = current_;
            self.generation = generation_;
            active_.push_back(&self);
        }
        // Leaves the call even when the callback throws; the reference to the
        // callback is dropped after the lock is released, so that destroying
        // the last reference never runs under it.
        struct Leave {
            const CallbackSlot& slot;
            ActiveCall& call;
            ~Leave() { slot.leave(call); }
        } leave{*this, self};
        (*callback)(std::forward<Args>(args)...);
        return true;
    }

    // Installs `next` (an empty function: none) and returns once no call of an
    // earlier callback runs on another thread, with the exceptions above.
    void replace(Callback next) {
        auto installed = next ? std::make_shared<const Callback>(std::move(next)) : nullptr;
        const auto self = std::this_thread::get_id();
        std::shared_ptr<const Callback> previous;
        std::unique_lock lock(mutex_);
        previous = std::exchange(current_, std::move(installed));
        const std::uint64_t generation = ++generation_;
        // Being listed here exempts this thread's own calls from every wait,
        // this one's included; a replacement waiting for one of them may now
        // go on.
        replacing_.push_back(self);
        changed_.notify_all();
        ++waiting_;
        changed_.wait(lock, [&] {
            return std::none_of(active_.begin(), active_.end(), [&](const ActiveCall* call) {
                return call->generation < generation && !isReplacing(call->thread);
            });
        });
        --waiting_;
        replacing_.erase(std::find(replacing_.begin(), replacing_.end(), self));
        lock.unlock();
        // `previous` is released here, unlocked, unless a call of this thread
        // still holds it.
    }

  private:
    struct ActiveCall {
        std::uint64_t generation;  // of the callback that the call entered
        std::thread::id thread;
    };

    void leave(ActiveCall& call) const {
        std::lock_guard lock(mutex_);
        active_.erase(std::find(active_.begin(), active_.end(), &call));
        if (waiting_ > 0)
            changed_.notify_all();
    }

    bool isReplacing(std::thread::id thread) const {
        return std::find(replacing_.begin(), replacing_.end(), thread) != replacing_.end();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const Callback> current_;
    // Counts replacements; a call carries the count at the moment it entered.
    std::uint64_t generation_ = 0;
    // The calls running now, each an object on its caller's stack.
    mutable std::vector<ActiveCall*> active_;
    // Threads inside `replace`, once for each replacement they are in.
    std::vector<std::thread::id> replacing_;
    int waiting_ = 0;
};

}  // namespace ZPCore
