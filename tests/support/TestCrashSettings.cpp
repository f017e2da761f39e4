// The crash-report endpoint of the test programs: a local receiving server,
// named by the test in the environment. Never linked into the product.
#include <cstdlib>

#include "src/lib/CrashReporter.hpp"

namespace app_lib {

CrashReportSettings crash_report_settings() {
    const char* dsn = std::getenv("ZP_TEST_CRASH_DSN");
    const char* ca = std::getenv("ZP_TEST_CRASH_CA_FILE");
    return CrashReportSettings{dsn ? dsn : "", ca ? ca : ""};
}

}  // namespace app_lib
