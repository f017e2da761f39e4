#pragma once

// The prompt window's size, placement and showing (log target
// "app_lib::prompts").

#include <cstdint>
#include <string>

#include "platform/shell/Shell.hpp"

namespace app_lib::prompts {

inline constexpr double kPromptWidth = 439;
inline constexpr double kCompactHeight = 120;
inline constexpr double kFullHeight = 170;

// The shell knows no current monitor for the window.
struct MissingScreenError {
    static constexpr const char* kDescription = "Expected non-null screen";
    std::string description() const { return kDescription; }
    std::string debug() const { return "MissingScreenError"; }
    operator platform::Error() const {
        return platform::Error{"app_lib::prompts", 1, kDescription, {}, {}};
    }
};

// Rounds to the nearest integer, halves away from zero, clamped to the
// range of int32; not a number gives 0.
std::int32_t roundToI32(double value);

// Top-right corner of `monitor`: the window's right edge 50 physical pixels
// inside the monitor's, its top 50 logical units below the monitor's top.
platform::shell::PhysicalPosition promptPosition(const platform::shell::Monitor& monitor);

struct PromptWindowExt {
    // Sizes, places and only then shows the window. Main thread only.
    static platform::Result<void> show_as_prompt(const platform::shell::ShellWindow& window,
                                                 bool compact);
};

}  // namespace app_lib::prompts
