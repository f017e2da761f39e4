#pragma once

// The meeting prompt's commands, the stored meeting bytes and the building
// of the prompt window (log target "app_lib").

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/Shell.hpp"

namespace app_lib {

inline constexpr const char* kPromptLabel = "meeting_prompt";
inline constexpr const char* kPromptRoute = "/prompts/upcoming";

// The meeting bytes of the latest "show_meeting_prompt", never interpreted.
struct UpcomingMeetings {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;  // guarded by mutex
};
// Made empty on first use, never destroyed.
UpcomingMeetings& UPCOMING_MEETINGS();

// Runs on a worker of the async runtime, to its end without waiting for the
// main thread. Stores `proto`, then builds the prompt; one already open is
// destroyed and rebuilt 500 ms later with this call's `compact`. Of several
// calls close together only the latest one's prompt is built.
void show_meeting_prompt(platform::shell::ShellHandle handle, bool compact,
                         std::vector<std::uint8_t> proto);

// A copy of the stored bytes (empty before any show).
std::vector<std::uint8_t> get_upcoming_meetings();

// Emits "meeting-ignore" {id, join: false}; the prompt stays.
void meeting_prompt_ignore_meeting(const platform::shell::ShellHandle& handle,
                                   const std::string& id);

// Destroys the prompt if there is one, then emits "meeting-join" {id, join},
// whatever `join` is.
void meeting_prompt_select_meeting(const platform::shell::ShellHandle& handle,
                                   const std::string& id, bool join);

// Asks the shell for the hidden window "meeting_prompt" and posts its
// styling, sizing, placing and showing to the main thread. Returns at once;
// its failures are only logged. Any thread but the main one (from the main
// thread the window is created at once, which is fine too).
void build_and_show_prompt_window(platform::shell::ShellHandle handle, bool compact);

}  // namespace app_lib
