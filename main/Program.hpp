#pragma once

// The program's entry (zephandor_app.cpp) and what the files linked beside it
// supply. The program links ShellEnvironment.cpp and CrashSettings.cpp; a
// test program links its own, pointing at a test front end and a local
// receiving server, with the same entry.

#include <string>
#include <vector>

#include "src/lib/CrashReporter.hpp"
#include "src/lib/Run.hpp"

namespace zephandor_app {

// The program's entry module: runs the application on the command line the
// process was started with.
void main();

// The environment to build the application from, for the command line as
// main received it. Main thread, once crash reporting is on.
app_lib::ShellEnvironment shellEnvironment(const std::vector<std::string>& arguments);

// Where crash reports go.
app_lib::CrashReportSettings crashReportSettings();

}  // namespace zephandor_app
