// The program's crash-report endpoint: the built-in setting.
#include "src/lib/CrashReporter.hpp"
#include "zp/config.h"

namespace app_lib {

CrashReportSettings crash_report_settings() {
    return CrashReportSettings{std::string(zp::config::crashReportDsn), {}};
}

}  // namespace app_lib
