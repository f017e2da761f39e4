/*
 * Holds the process-exit state: an exiting flag, a mutex and condition variable for sleepers, and
 * a list of steps for each phase. beginProcessExit sets the flag and wakes every
 * sleepUnlessExiting caller. runExitPhase marks its phase as run, takes its steps under the lock,
 * then runs them. atProcessExit queues a step until its phase has run, and after that runs it at
 * once.
 */
#include "platform/dispatch/ProcessExit.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/WorkerPool.hpp"

namespace platform::dispatch {

namespace {

struct ExitState {
    std::atomic<bool> exiting{false};
    std::mutex mutex;
    std::condition_variable exitBegan;  // wakes the sleepers
    // Index 0 holds cancelWaits steps and index 1 afterWorkers, as indexOf maps them.
    std::vector<std::function<void()>> steps[2];
    bool phaseRan[2] = {false, false};
};

// Never destroyed: sleepers and late steps reach it while the process exits.
ExitState& state() {
    static auto* const instance = new ExitState;
    return *instance;
}

std::size_t indexOf(ExitPhase phase) {
    return phase == ExitPhase::cancelWaits ? 0 : 1;
}

}  // namespace

void atProcessExit(ExitPhase phase, std::function<void()> step) {
    if (!step)
        return;
    // The handler that runs the steps is registered with the runtime.
    (void)WorkerPool::shared();
    auto& exit = state();
    {
        std::lock_guard lock(exit.mutex);
        // Checking and pushing under the lock that runExitPhase swaps under means each step is
        // either taken by that swap or run here, never lost.
        if (!exit.phaseRan[indexOf(phase)]) {
            exit.steps[indexOf(phase)].push_back(std::move(step));
            return;
        }
    }
    step();
}

bool isProcessExiting() {
    return state().exiting.load(std::memory_order_acquire);
}

bool sleepUnlessExiting(Clock::duration duration) {
    auto& exit = state();
    std::unique_lock lock(exit.mutex);
    return !exit.exitBegan.wait_until(lock, Clock::now() + duration,
                                      [&] { return exit.exiting.load(); });
}

Error processExitingError() {
    return Error{kProcessExitErrorDomain, 1, "The process is exiting.", {}, {}};
}

namespace detail {

void beginProcessExit() {
    auto& exit = state();
    {
        std::lock_guard lock(exit.mutex);
        // Storing under the mutex keeps a sleeper from seeing false and then missing the notify.
        exit.exiting.store(true, std::memory_order_release);
    }
    exit.exitBegan.notify_all();
}

void runExitPhase(ExitPhase phase) {
    std::vector<std::function<void()>> steps;
    {
        auto& exit = state();
        std::lock_guard lock(exit.mutex);
        exit.phaseRan[indexOf(phase)] = true;
        steps.swap(exit.steps[indexOf(phase)]);
    }
    // Steps run unlocked, so one may call atProcessExit without deadlock.
    for (auto& step : steps)
        step();
}

}  // namespace detail

}  // namespace platform::dispatch
