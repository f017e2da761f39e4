#pragma once

// Steps of the setup hook (log target "app_lib"). Main thread.

#include "platform/shell/Shell.hpp"

namespace app_lib {

// The HUD material and content under the title bar for the window "main";
// nothing (and no log line) without one. Never fails towards its caller.
void customize_main_window(const platform::shell::ShellHandle& handle);

// Turns start at login on if it is off, through the autostart plugin's
// registrar (which the application builder always installs).
void register_auto_start(const platform::shell::ShellHandle& handle);

}  // namespace app_lib
