#pragma once

// The process-wide pool of worker threads. It serves the global queues and the
// serial queues (which borrow a worker while they have work) and runs the
// native layer's asynchronous work: functions that may block for as long as
// they need, while whoever waits for them blocks on a semaphore.
//
// The pool grows instead of queueing: when work arrives and no worker is idle,
// it starts another thread (up to a high safety cap), so work that blocks never
// starves other work. Idle workers stay for reuse.
//
// At process exit the exit sequence (ProcessExit.hpp) stops it: once the
// timers of asyncAfter have stopped and the waits of in-flight work have been
// cancelled, every job already submitted or submitted meanwhile runs to its
// end, and every worker is joined, so no worker runs into static destruction.
// The pool object itself is never destroyed: a submission after the stop is
// refused (submit returns false) instead of touching a dead object.
// REQUIRES: work submitted here returns eventually; a job still running a
// second into the exit sequence makes the process end without the rest of its
// exit handlers (ProcessExit.hpp).

#include <cstddef>
#include <functional>

namespace platform::dispatch {

class WorkerPool {
  public:
    static WorkerPool& shared();

    // Runs `job` on a worker. False when the pool has already shut down (process
    // exit); the job is then dropped and the caller decides what to do instead.
    virtual bool submit(std::function<void()> job) = 0;

    // Like submit, but runs `job` on the calling thread when the pool has shut
    // down, so that a waiter for it is never left hanging.
    void run(std::function<void()> job);

    // True on a worker thread of this pool.
    virtual bool isWorkerThread() const = 0;

    // Workers started so far (for diagnostics and tests).
    virtual std::size_t threadCount() const = 0;

  protected:
    ~WorkerPool() = default;
};

}  // namespace platform::dispatch
