#include "src/updater/Updater.hpp"

// Placeholder until the update loop arrives.

namespace app_lib {

void observe_app_updates(platform::shell::ShellHandle) {}

void audio_recording_state_changed(const std::string&) {}

}  // namespace app_lib
