#pragma once

// The workspace's sleep and wake notifications, from logind's PrepareForSleep
// signal on the system bus. Observers run on the main queue, as the
// notifications of a desktop workspace do.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/error/Error.hpp"

namespace platform::system {

enum class WorkspaceNotification { willSleep, didWake };

class Workspace {
  public:
    using ObserverId = uint64_t;

    // Starts listening on first use.
    static Workspace& shared();

    ObserverId addObserver(WorkspaceNotification name, std::function<void()> observer);
    void removeObserver(ObserverId id);

    // Why no notification will ever come (no system bus), or nothing. Blocks
    // until the first attempt to reach the bus has settled.
    std::optional<Error> unavailable();

    // Delivers a notification as if logind had sent it; for tests.
    void postForTesting(WorkspaceNotification name);

    struct Impl;

  private:
    Workspace();
    Impl* impl_;
};

}  // namespace platform::system
