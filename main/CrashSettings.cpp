// The program's crash-report endpoint: the built-in setting.
#include "main/Program.hpp"
#include "zp/config.h"

namespace zephandor_app {

app_lib::CrashReportSettings crashReportSettings() {
    return app_lib::CrashReportSettings{std::string(zp::config::crashReportDsn), {}};
}

}  // namespace zephandor_app
