#include "platform/screencapture/XMonitors.hpp"

#include <mutex>

#include "platform/dispatch/ProcessExit.hpp"

// After our own headers: Xlib defines macros (Bool, Status, None, ...) and a
// type of its own called Display.
#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::screencapture {
namespace {

// RRGetMonitors came with RandR 1.5; an older server answers it with an error,
// which Xlib's default handler turns into an exit.
bool listsMonitors(::Display* connection) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(connection, &eventBase, &errorBase))
        return false;
    if (!XRRQueryVersion(connection, &major, &minor))
        return false;
    return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::vector<Display> xMonitors() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        // On its first use libXau registers an exit handler that frees a
        // buffer the opening of a display uses. Registered after the exit
        // sequence, it would run before it, under a worker still opening a
        // display; so it is registered now, and the sequence once more after it.
        (void)XauFileName();
        dispatch::registerExitSequenceAgain();
    });
    // A connection of our own, used by this thread alone. libX11 1.8 and later
    // makes itself thread-safe when it is loaded, so opening and closing it
    // while the toolkit uses its own connection on the main thread is safe.
    ::Display* connection = XOpenDisplay(nullptr);
    if (!connection)
        return {};
    std::vector<Display> displays;
    const int screen = DefaultScreen(connection);
    if (listsMonitors(connection)) {
        int count = 0;
        XRRMonitorInfo* monitors =
            XRRGetMonitors(connection, RootWindow(connection, screen), True, &count);
        for (int i = 0; i < count; ++i) {
            displays.push_back(
                Display{static_cast<std::uint32_t>(i + 1), monitors[i].width, monitors[i].height});
        }
        if (monitors)
            XRRFreeMonitors(monitors);
    }
    // A server with no list, or with every output off, still has its screen.
    if (displays.empty()) {
        displays.push_back(
            Display{1, DisplayWidth(connection, screen), DisplayHeight(connection, screen)});
    }
    XCloseDisplay(connection);
    return displays;
}

}  // namespace platform::screencapture
