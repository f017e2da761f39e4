#pragma once

// Self-update: a pass at start-up and every 1800 s after the previous one
// ends; the relaunch waits while the page says audio is being recorded.

#include <string>

#include "platform/shell/Shell.hpp"

namespace app_lib {

// The update task: runs the periodic check for the life of the process.
// Spawned once, detached, on the async runtime.
void observe_app_updates(platform::shell::ShellHandle handle);

// The body of "audio_recording_state_changed". Main thread.
void audio_recording_state_changed(const std::string& state);

}  // namespace app_lib
