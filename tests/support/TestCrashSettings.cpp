// The crash-report endpoint of the test programs: a local receiving server,
// named by the test in the environment. Never linked into the product.
#include <cstdlib>

#include "main/Program.hpp"

namespace zephandor_app {

app_lib::CrashReportSettings crashReportSettings() {
    const char* dsn = std::getenv("ZP_TEST_CRASH_DSN");
    const char* ca = std::getenv("ZP_TEST_CRASH_CA_FILE");
    return app_lib::CrashReportSettings{dsn ? dsn : "", ca ? ca : ""};
}

}  // namespace zephandor_app
