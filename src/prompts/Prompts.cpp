/*
 * Sizes, places and shows the meeting prompt window. show_as_prompt takes the window's current
 * monitor and sets the fixed width with the compact or full height. It then moves the window to
 * the point promptPosition derives from that monitor and shows it, returning the first failure.
 */
#include "src/prompts/Prompts.hpp"

#include <cmath>
#include <limits>

#include "src/log/Log.hpp"

namespace app_lib::prompts {

using namespace platform::shell;

namespace {
constexpr const char* kTarget = "app_lib::prompts";
}

std::int32_t roundToI32(double value) {
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value);  // halves away from zero
    // Clamped before the cast, as converting a double outside the int32 range is undefined; 3e9
    // gives 2147483647.
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

PhysicalPosition promptPosition(const Monitor& monitor) {
    const double s = monitor.scaleFactor;
    // In this order, in double precision: the horizontal margin is physical,
    // the vertical one logical.
    const double a = -kPromptWidth * s;
    const double b = a + static_cast<double>(monitor.size.width);
    const double c = static_cast<double>(monitor.position.x) + b;
    const double x = c + (-50.0);
    const double y = s * 50.0 + static_cast<double>(monitor.position.y);
    return {roundToI32(x), roundToI32(y)};
}

platform::Result<void> PromptWindowExt::show_as_prompt(const ShellWindow& window, bool compact) {
    auto monitor = window.currentMonitor();
    if (!monitor)
        return platform::failure(monitor.error());
    // The query worked but found no monitor; that case gets its own error.
    if (!*monitor)
        return platform::failure(MissingScreenError{});
    log::info(kTarget, "Acquired current screen");

    const double height = compact ? kCompactHeight : kFullHeight;
    log::info(kTarget, "Setting size");
    if (auto sized = window.setSize({kPromptWidth, height}); !sized)
        return sized;

    log::info(kTarget, "Setting position");
    if (auto placed = window.setPosition(promptPosition(**monitor)); !placed)
        return placed;

    log::info(kTarget, "Showing window");
    return window.show();
}

}  // namespace app_lib::prompts
