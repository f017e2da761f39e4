#pragma once

// Seconds given as a double (timer intervals, schedule strides), turned into a
// clock duration without the undefined behaviour of converting NaN or an
// out-of-range value to an integer.

#include <chrono>
#include <cmath>
#include <optional>

#include "platform/dispatch/Scheduler.hpp"

namespace platform::dispatch {

// Longest duration we accept: far beyond any timer's use, far inside the
// clock's range when added to now().
inline constexpr double kMaxDurationSeconds = 100.0 * 365 * 24 * 3600;

// Nothing for NaN, negative or infinite seconds, or more than kMaxDurationSeconds.
inline std::optional<Clock::duration> durationFromSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaxDurationSeconds) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace platform::dispatch
