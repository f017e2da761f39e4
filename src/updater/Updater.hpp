#pragma once

// Self-update: a pass at start-up and every 1800 s after the previous one
// ends; the relaunch waits while the page says audio is being recorded.
//
// A pass blocks on the network for as long as a download takes, so it runs
// on a thread of its own (never on a pool worker), and the sleep between
// passes is a timer that holds no thread at all.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/shell/Shell.hpp"

namespace app_lib {

// The update task: starts the periodic check for the life of the process and
// returns; the loop goes on in the runtime's callbacks and never ends.
// Spawned once, detached, on the async runtime.
void observe_app_updates(platform::shell::ShellHandle handle);

// The body of "audio_recording_state_changed". Main thread.
void audio_recording_state_changed(const std::string& state);

}  // namespace app_lib

namespace app_lib::updater {

using Duration = platform::shell::AsyncRuntime::Duration;

inline constexpr std::chrono::seconds UPDATE_CHECK_PERIOD{1800};

// A boolean behind a mutex that can only be reached with the mutex held.
class RecordingFlag {
  public:
    // Calls `f(bool&)` with the lock held and returns what it returns.
    // REQUIRES: `f` takes no other lock of the program and never waits for
    // the main thread (the main thread takes this lock too).
    template <class F>
    decltype(auto) withLocked(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(recording_);
    }

  private:
    std::mutex mutex_;
    // Until the page first says otherwise, it may be recording.
    bool recording_ = true;
};

// True: no relaunch now. Created on first use, never destroyed. Only the
// command writes it; the update pass and the posted relaunch read it.
RecordingFlag& IS_RECORDING_AUDIO();

// Where the loop runs its passes and its sleeps: the shell's async runtime in
// the program, a hand-driven one in tests.
class LoopScheduler {
  public:
    virtual ~LoopScheduler() = default;
    // Runs `task`, which may block for long, without holding a pool worker.
    virtual void runBlocking(std::function<void()> task) = 0;
    // Runs `task` once `delay` has passed on the monotonic clock.
    virtual void runAfter(Duration delay, std::function<void()> task) = 0;
};

// spawnBlocking and spawnAfter of `runtime`, which must outlive the loop (the
// shared runtime is never destroyed).
std::shared_ptr<LoopScheduler> runtimeScheduler(platform::shell::AsyncRuntime& runtime);

// One pass at once, then one `period` after the end of each pass, for ever.
// Returns as soon as the first pass is scheduled.
void periodic_update_check(platform::shell::ShellHandle handle);
void periodic_update_check(platform::shell::ShellHandle handle,
                           std::shared_ptr<LoopScheduler> scheduler, Duration period);

// One pass: check, download and install, and relaunch unless recording.
// Blocks the calling thread for the whole pass; every failure is logged here.
// Any thread but the main thread.
void auto_check_and_update(platform::shell::ShellHandle handle);

}  // namespace app_lib::updater
