#include "src/window_ext/WindowExt.hpp"

namespace app_lib::window_ext {

using platform::shell::ShellWindow;

platform::Result<void> WindowExt::apply_vibracy_or_mica(const ShellWindow& window) {
    // The material is drawn behind the native view: without one there is
    // nothing to put it behind.
    auto view = window.nativeView();
    if (!view)
        return platform::failure(view.error());
    return window.applyHudMaterial();
}

platform::Result<void> WindowExt::customize_prompt_title_bar(const ShellWindow& window) {
    auto native = window.nativeWindow();
    if (!native)
        return platform::failure(native.error());
    // The prompt is built with the shell's transparent title bar (GTK can
    // only give a window its own title bar before it is realized); what is
    // left here is letting the content reach under it.
    return window.setFullSizeContent(true);
}

}  // namespace app_lib::window_ext
