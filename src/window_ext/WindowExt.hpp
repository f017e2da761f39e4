#pragma once

// Window looks shared by the prompt and the main window. Main thread only:
// called elsewhere they fail without changing anything.

#include "platform/shell/Shell.hpp"

namespace app_lib::window_ext {

struct WindowExt {
    // The translucent dark ("HUD") material behind the window's content.
    static platform::Result<void> apply_vibracy_or_mica(const platform::shell::ShellWindow& window);
    // A transparent title bar with the content reaching under it.
    static platform::Result<void> customize_prompt_title_bar(
        const platform::shell::ShellWindow& window);
};

}  // namespace app_lib::window_ext
