#pragma once

// Tests on the real stack (sound server, display, session bus) run wherever
// tools/test.sh started those services. On a developer's machine without
// them they say so with a skip; in CI a missing service is a failure, never a
// silent pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// The environment of a child program that opens a web view: the user's
// folders below `root`, the web engine as it runs under Xvfb, and, under the
// leak checker, what the system's libraries keep for the process's life
// left out of the child's leaks.
inline std::vector<std::string> webViewChildEnvironment(const std::filesystem::path& root) {
    std::vector<std::string> environment = {
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "NO_AT_BRIDGE=1",
        "GIO_USE_VFS=local",
    };
    const char* lsan = std::getenv("LSAN_OPTIONS");
    environment.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                          "suppressions=" ZP_SOURCE_DIR "/tests/platform/shell/gtk/lsan.supp");
    return environment;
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
