/*
 * Keeps windows by label behind one lock. add refuses a taken label, and find and all copy slots
 * out so callers work without the lock. forget marks the slot destroyed before freeing its label,
 * then hands the native window to the loop so it outlives the current backend call.
 */
#include "platform/shell/WindowRegistry.hpp"

namespace platform::shell {

bool WindowRegistry::add(const WindowSlot& slot) {
    return byLabel_.withLocked(
        [&](auto& windows) { return windows.emplace(slot->label, slot).second; });
}

WindowSlot WindowRegistry::find(const std::string& label) const {
    return byLabel_.withLocked([&](const auto& windows) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    });
}

std::vector<WindowSlot> WindowRegistry::all() const {
    return byLabel_.withLocked([](const auto& windows) {
        std::vector<WindowSlot> out;
        for (const auto& [label, slot] : windows)
            out.push_back(slot);
        return out;
    });
}

void WindowRegistry::forget(const WindowSlot& slot) {
    slot->state = ShellWindow::Slot::State::destroyed;
    byLabel_.withLocked([&](auto& windows) {
        auto it = windows.find(slot->label);
        // Erase only when the entry is this slot, since a newer window may already hold the label.
        if (it != windows.end() && it->second == slot)
            windows.erase(it);
    });
    if (slot->native) {
        std::shared_ptr<BackendWindow> gone(std::move(slot->native));
        // The empty task only carries the last reference; if the loop refuses it, the window is
        // kept in the graveyard instead.
        if (!backend_.post([gone] {}))
            graveyard_.push_back(gone);
    }
}

}  // namespace platform::shell
