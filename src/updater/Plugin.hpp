#pragma once

// The shell's "updater" plugin: at set-up it builds the checker and installer
// from the plugin's settings, the package version and the install location
// the shell fixed when it was built, and keeps it as the shell's state. It
// answers no page commands; the access tables refuse them anyway.
//
// It joins two stand-ins, the shell and the updater, neither of which knows
// the other: so it lives here, with its user, above both.

#include <memory>

#include "platform/shell/Shell.hpp"
#include "platform/updater/Updater.hpp"

namespace app_lib::updater {

// `limits`: the caps and time-outs; tests also set their CA file here.
std::unique_ptr<platform::shell::Plugin> makeUpdaterPlugin(platform::updater::Limits limits = {});

// The updater the plugin built, or why it could not (settings, or no plugin).
platform::updater::Expected<std::shared_ptr<const platform::updater::Updater>> updaterOf(
    const platform::shell::ShellHandle& handle);

}  // namespace app_lib::updater
