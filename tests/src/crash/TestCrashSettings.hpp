#pragma once

// The crash-report endpoint of these tests: the local receiving server's,
// handed over in the environment (unset: crash reporting off). Closing may
// wait longer than the program's 2 seconds: a sanitizer build on a busy
// machine must not lose a report the test waits for.

#include <chrono>
#include <cstdlib>

#include "src/lib/CrashReporter.hpp"

namespace app_lib::test {

inline CrashReportSettings crashReportSettings() {
    const char* dsn = std::getenv("ZP_TEST_CRASH_DSN");
    const char* ca = std::getenv("ZP_TEST_CRASH_CA");
    return CrashReportSettings{dsn ? dsn : "", ca ? ca : "", std::chrono::seconds(30)};
}

}  // namespace app_lib::test
