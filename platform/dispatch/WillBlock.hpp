#pragma once

// A pool worker that hands work to the pool while it runs a job does not wake
// a sleeping worker for it: it takes that work itself when its job returns
// (Queue.cpp). If the job instead blocks until that work has run, only someone
// else can run it, so every wait of ours calls willBlock() first: it gives
// every such deferred job in the pool a worker. Waits that do not call it (a
// foreign library's, a long job's) are covered by an age bound instead: see
// ElasticPool in Queue.cpp.

#include <atomic>
#include <cstddef>

namespace platform::dispatch {

namespace detail {
extern std::atomic<std::size_t> deferredJobs;
void giveDeferredJobsWorkers();
}  // namespace detail

// Call right before blocking in a wait that work on the pool may end. Cheap
// when nothing is deferred.
inline void willBlock() {
    if (detail::deferredJobs.load(std::memory_order_relaxed) != 0)
        detail::giveDeferredJobsWorkers();
}

}  // namespace platform::dispatch
