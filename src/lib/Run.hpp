#pragma once

// The program's start-up, in one fixed order, and its setup hook.

#include <functional>
#include <memory>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Context.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/CrashReporter.hpp"

namespace app_lib {

// What the application is built from: the compile-time context and the
// toolkit backend. The program makes its own (main/), a test program one
// that points at a test front end.
struct ShellEnvironment {
    platform::shell::Context context;
    std::unique_ptr<platform::shell::Backend> backend;
};

// Starts crash reporting with `crashReports`, builds the application from
// what `environment` makes and runs its loop on the calling (main) thread.
// The environment is made only once crash reporting is on, so that a failure
// while it is made is reported too. Returns when the loop returns; a build
// failure panics.
void run(const CrashReportSettings& crashReports,
         const std::function<ShellEnvironment()>& environment);

// The setup hook: runs once on the main thread when the loop is ready.
// Never fails.
platform::shell::Result<void> setup_app(platform::shell::ShellHandle& handle);

}  // namespace app_lib
