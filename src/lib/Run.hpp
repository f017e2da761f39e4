#pragma once

// The program's start-up, in one fixed order, and its setup hook.

#include <memory>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Context.hpp"
#include "platform/shell/Shell.hpp"

namespace app_lib {

// What the application is built from: the compile-time context and the
// toolkit backend. Defined outside app_lib: the program links its own
// (main/), a test program links one that points at a test front end.
struct ShellEnvironment {
    platform::shell::Context context;
    std::unique_ptr<platform::shell::Backend> backend;
};
ShellEnvironment shell_environment();

// Starts crash reporting, builds the application and runs its loop on the
// calling (main) thread. Returns when the loop returns; a build failure panics.
void run();

// The setup hook: runs once on the main thread when the loop is ready.
// Never fails.
platform::shell::Result<void> setup_app(platform::shell::ShellHandle& handle);

}  // namespace app_lib
