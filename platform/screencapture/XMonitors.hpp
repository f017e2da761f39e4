#pragma once

// The desktop's displays as the X server lists its monitors. Needs no toolkit
// and no main loop: each call opens a connection of its own, so it may run on
// any thread, at any time.

#include <vector>

#include "platform/screencapture/ScreenCapture.hpp"

namespace platform::screencapture {

// The active monitors in the server's order (ids from 1, sizes in the
// server's pixels); the whole screen as one display when the server cannot
// list monitors; none when no X display can be opened.
std::vector<Display> xMonitors();

}  // namespace platform::screencapture
