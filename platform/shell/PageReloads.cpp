/*
 * Keeps, per window label, the end times within the last span. Past the first few ends, the wait
 * doubles with each further end.
 */
#include "platform/shell/PageReloads.hpp"

#include <algorithm>

namespace platform::shell {

PageReloads::Next PageReloads::ended(const std::string& label, Clock::time_point now) {
    auto& ends = ends_[label];
    while (!ends.empty() && now - ends.front() >= kSpan)
        ends.pop_front();
    ends.push_back(now);
    Next next;
    next.endsWithinSpan = static_cast<int>(ends.size());
    if (next.endsWithinSpan <= kAtOnce)
        return next;
    next.wait = kFirstWait;
    // Example: the fourth end within a minute waits 2 s and the fifth 4 s; the wait is capped at
    // 30 s.
    for (int n = kAtOnce + 1; n < next.endsWithinSpan && next.wait < kLongestWait; ++n)
        next.wait *= 2;
    next.wait = std::min(next.wait, kLongestWait);
    return next;
}

}  // namespace platform::shell
