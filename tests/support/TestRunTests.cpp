// The services of the test run as the real-stack tests rely on them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/RealStack.hpp"

// After the test's own headers: Xlib defines macros (Bool, Status, None, ...).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

std::string readMark(::Display* connection, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string mark;
    if (XGetWindowProperty(connection, DefaultRootWindow(connection), name, 0, 64, False, XA_STRING,
                           &type, &format, &items, &after, &data) == Success &&
        data) {
        mark.assign(reinterpret_cast<const char*>(data), items);
    }
    if (data)
        XFree(data);
    return mark;
}

// Each test is a process of its own, so the display's last client leaves
// between any two of them. A server that starts over then (compiling its
// keymap, loading its fonts) keeps the next test's connection waiting for as
// long as that takes, and drops one that comes in just as it begins: the
// display tests then fail on a loaded machine for no fault of theirs. Starting
// over forgets the root window's properties, which is what is looked at here.
TEST(TestRun, TheDisplayKeepsItsStateWhenItsLastClientLeaves) {
    ZP_REQUIRE_DISPLAY();
    ::Display* first = XOpenDisplay(nullptr);
    ASSERT_NE(first, nullptr) << "the display cannot be opened";
    const Atom name = XInternAtom(first, "ZP_TEST_RUN_MARK", False);
    const std::string mark = "left by process " + std::to_string(::getpid());
    XChangeProperty(first, DefaultRootWindow(first), name, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(mark.data()),
                    static_cast<int>(mark.size()));
    XCloseDisplay(first);  // flushes the change, and leaves

    ::Display* second = XOpenDisplay(nullptr);
    ASSERT_NE(second, nullptr) << "the display refused the next client (it was starting over)";
    const Atom again = XInternAtom(second, "ZP_TEST_RUN_MARK", True);
    const std::string found = again != 0 ? readMark(second, again) : "";
    if (again != 0)
        XDeleteProperty(second, DefaultRootWindow(second), again);
    XCloseDisplay(second);
    EXPECT_EQ(found, mark) << "the display started over when its last client left: start Xvfb "
                              "with -noreset (as tools/test.sh does)";
}

}  // namespace
