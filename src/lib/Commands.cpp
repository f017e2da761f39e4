#include "src/lib/Commands.hpp"

#include <string_view>

#include "native_bridge/Audio.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/CrashReporter.hpp"
#include "src/lib/Meetings.hpp"
#include "src/lib/RunEvents.hpp"
#include "src/log/Log.hpp"
#include "src/updater/Updater.hpp"

namespace app_lib {

namespace {

using platform::shell::Invoke;
using platform::shell::Json;

// Takes one argument or rejects the call with its error. Arguments are taken
// in order, and the first that fails ends the call: no later one is looked at.
#define ZP_TAKE(name, taker, key)                  \
    auto name = platform::shell::taker(call, key); \
    if (!name) {                                   \
        call.rejectWith(name.error());             \
        return true;                               \
    }

// The async command: its arguments are taken and its body runs on the
// runtime, and the call is answered from there.
void showMeetingPrompt(Invoke call) {
    auto handle = call.handle();
    auto compact = platform::shell::takeBool(call, "compact");
    if (!compact)
        return call.rejectWith(compact.error());
    auto proto = platform::shell::takeBytes(call, "proto");
    if (!proto)
        return call.rejectWith(proto.error());
    show_meeting_prompt(handle, *compact, std::move(*proto));
    call.answerer.resolve(Json());
}

}  // namespace

bool handle_command(Invoke& call) {
    const std::string_view name = call.command;
    if (name == "show_app") {
        auto handle = call.handle();
        auto window = call.webviewWindow();
        if (!window) {
            call.rejectWith(window.error());
            return true;
        }
        show_app(handle, *window);
        call.answerer.resolve(Json());
    } else if (name == "audio_request") {
        ZP_TAKE(proto, takeBytes, "proto");
        log::info("app_lib", "Harbor received audio request");
        native_bridge::audio::send_audio_request(std::move(*proto));
        call.answerer.resolve(Json());
    } else if (name == "identify_user") {
        ZP_TAKE(id, takeOptionalString, "id");
        identify_user(std::move(*id));
        call.answerer.resolve(Json());
    } else if (name == "get_cold_start_urls") {
        call.answerer.resolve(Json(get_cold_start_urls()));
    } else if (name == "show_meeting_prompt") {
        // Answered later by the task; the call goes with it.
        call.handle().runtime().spawn([moved = call] { showMeetingPrompt(moved); });
    } else if (name == "get_upcoming_meetings") {
        call.answerer.resolve(platform::shell::bytesToJson(get_upcoming_meetings()));
    } else if (name == "get_audio_configuration_json") {
        call.answerer.resolve(Json(native_bridge::audio::get_audio_configuration_json()));
    } else if (name == "audio_recording_state_changed") {
        ZP_TAKE(state, takeString, "state");
        audio_recording_state_changed(*state);
        call.answerer.resolve(Json());
    } else if (name == "meeting_prompt_ignore_meeting") {
        auto handle = call.handle();
        ZP_TAKE(id, takeString, "id");
        meeting_prompt_ignore_meeting(handle, *id);
        call.answerer.resolve(Json());
    } else if (name == "meeting_prompt_select_meeting") {
        auto handle = call.handle();
        ZP_TAKE(id, takeString, "id");
        ZP_TAKE(join, takeBool, "join");
        meeting_prompt_select_meeting(handle, *id, *join);
        call.answerer.resolve(Json());
    } else {
        return false;
    }
    return true;
}

#undef ZP_TAKE

}  // namespace app_lib
