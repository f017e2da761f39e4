#pragma once

// What happens to the process's own threads when it exits.
//
// One exit handler, registered when the dispatch runtime is made, runs this
// sequence on the thread that called exit(). Exit handlers and the destructors
// of statics run in the reverse order of their registration: the sequence runs
// after those registered later than the runtime (a library loaded later, for
// one) and before those registered earlier.
//
//   1. The process counts as exiting: timers (asyncAfter) fire no more,
//      operations of operation queues that have not started never start (they
//      finish as cancelled), and sleepUnlessExiting returns at once.
//   2. The steps of ExitPhase::cancelWaits run: whatever in-flight work is
//      blocked on fails now instead of timing out, and stops handing new work
//      to the runtime (the sound server's requests, for one).
//   3. Work already running runs to its end, and what it hands on through the
//      queues still runs, so that nothing is left waiting for good; then every
//      worker is stopped and joined. This waits for at most one second from
//      the start of the sequence: work still running then is stuck, or runs
//      in a library that earlier exit handlers have torn down.
//   4. The steps of ExitPhase::afterWorkers run: what the workers needed until
//      they stopped (the sound server's loop) and buffered output (the logs).
//   5. When step 3 gave up, jobs not yet started are dropped, standard I/O is
//      flushed, and the process ends at once (_Exit) with the status it was
//      given, without the exit handlers and destructors still to come.
//
// So a thread of ours never runs into static destruction. What the work of
// step 3 touches must still be there: made before the runtime, or never
// destroyed (the loggers, the queues' own state, the platform's singletons).
//
// When exit() is called on a worker of the runtime, step 3 does not wait for
// the other workers: any of them may be waiting for the exiting one.

#include <functional>

#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"

namespace platform::dispatch {

inline constexpr const char* kProcessExitErrorDomain = "platform.dispatch.ProcessExit";

enum class ExitPhase {
    cancelWaits,
    afterWorkers,
};

// Adds `step` to `phase` of the exit sequence; steps of one phase run in the
// order added. A step added once its phase has run (by work that runs during
// the exit) runs at once, on the calling thread.
void atProcessExit(ExitPhase phase, std::function<void()> step);

// True from the start of the exit sequence on.
bool isProcessExiting();

// Registers the exit handler once more, so that the sequence runs before every
// exit handler registered so far (it still runs once). For the platform's
// wrappers of a third-party library that registers exit handlers of its own
// when it is first used, possibly on a worker: made to register them first,
// they then run only once the workers have stopped.
void registerExitSequenceAgain();

// Sleeps for `duration`; returns false, at once, when the process is exiting
// or begins to exit meanwhile.
bool sleepUnlessExiting(Clock::duration duration);

// The error of a wait given up because the process is exiting.
Error processExitingError();

namespace detail {
// For the dispatch runtime's exit handler only.
void beginProcessExit();
void runExitPhase(ExitPhase phase);
}  // namespace detail

}  // namespace platform::dispatch
