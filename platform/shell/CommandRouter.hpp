#pragma once

// Calls from pages, from their arrival to the code that answers them: the
// access and size checks, each window's calls in the order they came while
// their arguments are read (large ones off the loop), then the shell's own
// plugins, the application's plugins or its command handler. Also keeps the
// plugins' state. Private to platform/shell.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/shell/Guarded.hpp"
#include "platform/shell/Shell.hpp"

namespace platform::shell {

class CommandRouter {
  public:
    // `core` owns the router and outlives it.
    CommandRouter(ShellCore& core, CommandHandler handler,
                  std::vector<std::unique_ptr<Plugin>> plugins);

    // A call as the backend received it. Main thread.
    void arrive(PageCall page);

    // In the order they were added.
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

    // Plugins' state, by type: the first of a type wins. Any thread.
    bool manage(std::type_index type, std::shared_ptr<void> state);
    std::shared_ptr<void> state(std::type_index type) const;

  private:
    // An accepted call waiting until its arguments are read.
    struct Arrival {
        Invoke call;
        std::shared_ptr<const ArrivedArguments> arrived;
        std::optional<std::string> unreadable;  // the rejection text
        bool ready = false;
        bool readOffLoop = false;
    };
    static void readArguments(Arrival& arrival);
    // Runs the window's calls that are ready, up to the first that is not.
    void dispatchArrived(const std::string& windowLabel);
    // An accepted call whose arguments are read. Main thread.
    void dispatch(Invoke& call);

    ShellCore& core_;
    const CommandHandler handler_;
    const std::vector<std::unique_ptr<Plugin>> plugins_;
    // Each window's accepted calls in the order they came. Main thread.
    std::map<std::string, std::deque<std::shared_ptr<Arrival>>> arrivals_;
    Guarded<std::map<std::type_index, std::shared_ptr<void>>> states_;
};

// The shell's own plugins, "app", "event", "path", "resources" and "window"
// (CorePlugins.cpp): answers the call and returns true, or returns false when
// `plugin` is none of them. Main thread.
bool handleCorePlugin(ShellCore& core, const std::string& plugin, const std::string& command,
                      Invoke& call);

}  // namespace platform::shell
