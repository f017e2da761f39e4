#pragma once

// Tests on the real stack (sound server, display, session bus) run wherever
// tools/test.sh started those services. On a developer's machine without
// them they say so with a skip; in CI a missing service is a failure, never a
// silent pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zp::test {

inline bool inCI() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// The folder of the private sound server that tools/sound-server.sh started.
inline std::string soundServerDir() {
    const char* dir = std::getenv("ZP_SOUND_DIR");
    return dir ? dir : "";
}

}  // namespace zp::test

#define ZP_REQUIRE_SOUND_SERVER()                                                 \
    do {                                                                          \
        if (zp::test::soundServerDir().empty()) {                                 \
            if (zp::test::inCI())                                                 \
                FAIL() << "CI must run this test with a sound server";            \
            GTEST_SKIP() << "no test sound server: run it through tools/test.sh"; \
        }                                                                         \
    } while (0)

#define ZP_REQUIRE_DISPLAY()                                              \
    do {                                                                  \
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) { \
            if (zp::test::inCI())                                         \
                FAIL() << "CI must run this test with a display";         \
            GTEST_SKIP() << "no display: run it through tools/test.sh";   \
        }                                                                 \
    } while (0)

#define ZP_REQUIRE_SESSION_BUS()                                            \
    do {                                                                    \
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {                     \
            if (zp::test::inCI())                                           \
                FAIL() << "CI must run this test on a session bus";         \
            GTEST_SKIP() << "no session bus: run it through tools/test.sh"; \
        }                                                                   \
    } while (0)
