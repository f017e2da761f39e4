#pragma once

// The shell's windows by label, from build() until they are destroyed.
// Private to platform/shell.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Guarded.hpp"
#include "platform/shell/Shell.hpp"

namespace platform::shell {

struct ShellWindow::Slot {
    enum class State { pending, live, destroyed };
    explicit Slot(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::atomic<State> state{State::pending};
    std::unique_ptr<BackendWindow> native;  // main thread only
};

using WindowSlot = std::shared_ptr<ShellWindow::Slot>;

class WindowRegistry {
  public:
    explicit WindowRegistry(Backend& backend) : backend_(backend) {}

    // Any thread. False when a window holds the label already.
    bool add(const WindowSlot& slot);
    // Any thread.
    WindowSlot find(const std::string& label) const;
    // Any thread. In label order.
    std::vector<WindowSlot> all() const;
    // Marks the window destroyed and frees its label. Its native window, if
    // it has one, goes later from the loop: the backend may be inside one of
    // its members right now. Main thread once the window was created.
    void forget(const WindowSlot& slot);

  private:
    Backend& backend_;
    Guarded<std::map<std::string, WindowSlot>> byLabel_;
    // Native windows let go of once the loop took no more work: they stay
    // until the core goes. Main thread.
    std::vector<std::shared_ptr<BackendWindow>> graveyard_;
};

}  // namespace platform::shell
