#pragma once

// The command handler: the program's ten commands, their arguments and
// answers. Plugin calls never reach it.

#include "platform/shell/Invoke.hpp"

namespace app_lib {

// Main thread. True when the name is one of the ten commands (the call is then
// answered here or by the task started for it); false leaves the call
// unanswered for the shell to reject as not found.
bool handle_command(platform::shell::Invoke& call);

}  // namespace app_lib
