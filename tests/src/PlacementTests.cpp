// Where the prompt goes on a monitor, and how a coordinate becomes an int32.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/prompts/Prompts.hpp"

namespace {

using app_lib::prompts::promptPosition;
using app_lib::prompts::roundToI32;
using platform::shell::Monitor;

// The int32 limits are what out-of-range results saturate to, in both the placement table and the
// rounding table.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Each case gives a monitor and the expected x and y of the prompt; the last three push the
// arithmetic past the int32 range or through NaN, and expect saturation to the limits or zero, not
// wrapped values.
TEST(PromptPlacement, TopRightCornerOfTheMonitor) {
    struct Case {
        const char* name;
        Monitor monitor;
        std::int32_t x, y;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"retina at origin", {std::nullopt, {0, 0}, {3024, 1964}, 2.0}, 2096, 100},
        {"left of the primary", {std::nullopt, {-1920, 0}, {1920, 1080}, 1.0}, -489, 50},
        // 1961.25 and -1017.5: the half goes away from zero.
        {"above, scale 1.25", {std::nullopt, {0, -1080}, {2560, 1440}, 1.25}, 1961, -1018},
        {"far right edge", {std::nullopt, {kMax, kMax}, {4294967295u, 100}, 1.0}, kMax, kMax},
        {"far left edge", {std::nullopt, {kMin, kMin}, {0, 0}, 1.0}, kMin, kMin + 50},
        {"huge scale", {std::nullopt, {0, 0}, {1920, 1080}, 1e300}, kMin, kMax},
        {"scale not a number", {std::nullopt, {0, 0}, {1920, 1080}, nan}, 0, 0},
    };
    for (const Case& c : cases) {
        auto position = promptPosition(c.monitor);
        EXPECT_EQ(position.x, c.x) << c.name;
        EXPECT_EQ(position.y, c.y) << c.name;
    }
}

// Halves round away from zero (2.5 to 3, -2.5 to -3); anything beyond the int32 range, including
// both infinities, clamps to kMax or kMin, and NaN becomes 0. 2147483646.5 rounds up to exactly
// kMax, while 2147483648.0 lies past it and clamps.
TEST(PromptPlacement, RoundingToInt32) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, std::int32_t> cases[] = {
        {0.5, 1},
        {-0.5, -1},
        {1.5, 2},
        {-1.5, -2},
        {2.5, 3},
        {2.4999, 2},
        {-2.5, -3},
        {-0.4, 0},
        {2147483646.5, kMax},
        {2147483647.4, kMax},
        {2147483648.0, kMax},
        {-2147483648.4, kMin},
        {-2147483649.0, kMin},
        {1e300, kMax},
        {-1e300, kMin},
        {inf, kMax},
        {-inf, kMin},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    // The input is streamed on failure so the failing row can be told apart.
    for (auto [value, expected] : cases) {
        EXPECT_EQ(roundToI32(value), expected) << value;
    }
}

}  // namespace
