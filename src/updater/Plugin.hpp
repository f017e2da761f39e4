#pragma once

// The shell's "updater" plugin: at set-up it builds the checker and installer
// from the plugin's settings, the package version and the install location
// the shell fixed when it was built, and keeps it as the shell's state. It
// answers no page commands; the access tables refuse them anyway.

#include <memory>

#include "platform/shell/Shell.hpp"
#include "platform/updater/Updater.hpp"

namespace platform::updater {

// `limits`: the caps and time-outs; tests also set their CA file here.
std::unique_ptr<platform::shell::Plugin> makeUpdaterPlugin(Limits limits = {});

// The updater the plugin built, or why it could not (settings, or no plugin).
Expected<std::shared_ptr<const Updater>> updaterOf(const platform::shell::ShellHandle& handle);

}  // namespace platform::updater
