#pragma once

// How the main queue (Queue::main()) is served.
//
// - By default it runs on a thread of its own (a pool worker borrowed while it
//   has work), so the native library also works in a host without a main loop.
// - Once the shell installs its hook, main-queue work runs on the shell's main
//   loop: the queue hands `post` a closure that runs the queued work in order;
//   `post` must run that closure later on the main loop and return at once.
//   The thread that installs the hook counts as the main queue's thread for
//   Queue::main()->isCurrent().
// - Tests may switch to a pumped mode, where main-queue work runs only inside
//   pumpForTesting() / pumpUntil(), on the pumping thread.
//
// Switching mode hands over queued work in order; work never runs on two
// threads at once. installMainLoopHook(nullptr) returns to the default.

#include <cstddef>
#include <functional>

#include "platform/dispatch/Scheduler.hpp"

namespace platform::dispatch {

void installMainLoopHook(std::function<void(std::function<void()>)> post);

void useManualPumpForTesting();

// Runs queued main-queue work (including work queued by it) until none is left;
// returns how many items ran. Does nothing unless the pumped mode is on.
std::size_t pumpForTesting();

// Pumps until `predicate` holds (checked after each round of pumping) or
// `timeout` runs out; returns the predicate's last value.
bool pumpUntil(const std::function<bool()>& predicate, Clock::duration timeout);

}  // namespace platform::dispatch
