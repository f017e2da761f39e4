#pragma once

// The shell's log pipeline: the "log" plugin with its level gate and its
// three targets (standard output, the log file, forwarding to crash reports).
// Records of the program's own code (app_lib::log) and of the page's log
// command both pass through it once it is set up; before that, none is kept.

#include <memory>

#include "platform/shell/Shell.hpp"

namespace app_lib {

std::unique_ptr<platform::shell::Plugin> make_log_plugin();

}  // namespace app_lib
