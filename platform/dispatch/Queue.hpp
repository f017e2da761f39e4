#pragma once

// Dispatch queues: serial queues with labels, the global concurrent queues by
// quality of service, and the main queue. Work submitted to a serial queue runs
// one item at a time in submission order; global queues run items on a shared
// pool of worker threads.

#include <memory>
#include <string>

#include "platform/dispatch/Scheduler.hpp"

namespace platform::dispatch {

enum class QoS { userInteractive, userInitiated, default_, utility, background, unspecified };

class Queue : public Scheduler {
  public:
    // A new serial queue. Its thread (if any) ends when the last reference goes.
    static std::shared_ptr<Queue> makeSerial(std::string label, QoS qos = QoS::default_);

    // The process-wide concurrent queue of that quality of service.
    static std::shared_ptr<Queue> global(QoS qos);

    // The main queue: runs on the shell's main loop once the shell installs its
    // hook (see MainQueue.hpp), on a thread of its own until then.
    static std::shared_ptr<Queue> main();

    virtual const std::string& label() const = 0;
    virtual bool isSerial() const = 0;

    // Runs `work` on this queue and returns after it has run.
    // REQUIRES: not called from work running on this same serial queue.
    virtual void sync(std::function<void()> work) = 0;

    // True when the calling code runs on this queue.
    virtual bool isCurrent() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

}  // namespace platform::dispatch
