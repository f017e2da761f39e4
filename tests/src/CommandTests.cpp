// The command handler as a page reaches it: every command, its arguments
// taken in order, its answer, and what a bad call is rejected with.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "src/lib/Meetings.hpp"
#include "src/lib/NativeBridge.hpp"
#include "tests/src/AppLaunch.hpp"

namespace app_lib::test {
namespace {

// The line the tests count after each call. Only the two audio_request rows whose "proto" is
// accepted expect it, once each. Every rejected audio_request row expects zero.
const std::string kAudioLine = "Harbor received audio request";

// Builds the rejection text for a bad argument: key, command, then the description. For example,
// invalid("id", "identify_user", "x") gives "invalid args `id` for command `identify_user`: x".
std::string invalid(const std::string& key, const std::string& command,
                    const std::string& description) {
    return "invalid args `" + key + "` for command `" + command + "`: " + description;
}
// Rejection text for a key that is absent. The description names the command and the key again, so
// missing("proto", "audio_request") ends in "command audio_request missing required key proto". A
// null JSON body gets this same text.
std::string missing(const std::string& key, const std::string& command) {
    return invalid(key, command, "command " + command + " missing required key " + key);
}
// Rejection text for a raw byte body sent where JSON arguments are taken. The key named is the
// first argument the command reads, e.g. "compact" for show_meeting_prompt and "id" for
// identify_user, even when the byte body is empty.
std::string bytesPayload(const std::string& key, const std::string& command) {
    return invalid(key, command,
                   "command " + command + " expected a value for key " + key +
                       " but the IPC call used a bytes payload");
}

// One row of the command table. A row with a check function skips the comparison with answer. Rows
// without before or check leave those members empty.
struct CommandCase {
    const char* name;
    std::string command;
    InvokeBody body;
    // Whether the reply must resolve (true) or reject (false).
    bool ok;
    Json answer;  // the resolved value, or the rejection text
    // How many times kAudioLine must be logged during this row's launch.
    std::size_t audioLines = 0;
    // Runs after the launch starts and before the call, to seed state the command reads.
    std::function<void()> before = {};
    // Replaces the comparison with `answer` where the value is the native layer's.
    std::function<void(const Json&)> check = {};
};

// Lets gtest print a parameter as its row name instead of a byte dump of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

// A function-local static, so the table is built once, on the first call, when the suite is
// instantiated below.
const std::vector<CommandCase>& commandCases() {
    static const std::vector<CommandCase> cases = {
        {"ShowApp", "show_app", Json::object(), true, Json()},
        {"ShowAppIgnoresArguments", "show_app", Json{{"x", 1}}, true, Json()},

        {"AudioRequestEmpty", "audio_request", Json{{"proto", Json::array()}}, true, Json(), 1},
        {"AudioRequestBytes", "audio_request", Json{{"proto", {0, 8, 255}}}, true, Json(), 1},
        {"AudioRequestMissing", "audio_request", Json::object(), false,
         missing("proto", "audio_request")},
        {"AudioRequestNoObject", "audio_request", Json(), false, missing("proto", "audio_request")},
        {"AudioRequest256", "audio_request", Json{{"proto", {1, 256}}}, false,
         invalid("proto", "audio_request", "invalid value: integer `256`, expected u8")},
        {"AudioRequestNegative", "audio_request", Json{{"proto", {-1}}}, false,
         invalid("proto", "audio_request", "invalid value: integer `-1`, expected u8")},
        {"AudioRequestFraction", "audio_request", Json{{"proto", {1.5}}}, false,
         invalid("proto", "audio_request", "invalid type: floating point `1.5`, expected u8")},
        {"AudioRequestString", "audio_request", Json{{"proto", "AAEC"}}, false,
         invalid("proto", "audio_request", "invalid type: string \"AAEC\", expected a sequence")},
        {"AudioRequestRawBody", "audio_request", Bytes{1, 2, 3}, false,
         bytesPayload("proto", "audio_request")},

        {"IdentifyUserNoArguments", "identify_user", Json::object(), true, Json()},
        {"IdentifyUserNull", "identify_user", Json{{"id", nullptr}}, true, Json()},
        {"IdentifyUser", "identify_user", Json{{"id", "user-1"}}, true, Json()},
        {"IdentifyUserNumber", "identify_user", Json{{"id", 5}}, false,
         invalid("id", "identify_user", "invalid type: integer `5`, expected a string")},
        {"IdentifyUserRawBody", "identify_user", Bytes{}, false,
         bytesPayload("id", "identify_user")},

        {"ColdStartUrlsNoneStored", "get_cold_start_urls", Json::object(), true, Json::array()},

        {"ShowMeetingPromptMissingCompact", "show_meeting_prompt", Json{{"proto", Json::array()}},
         false, missing("compact", "show_meeting_prompt")},
        // "compact" is taken first: a bad "proto" is not looked at.
        {"ShowMeetingPromptCompactString", "show_meeting_prompt",
         Json{{"compact", "yes"}, {"proto", 1}}, false,
         invalid("compact", "show_meeting_prompt",
                 "invalid type: string \"yes\", expected a boolean")},
        {"ShowMeetingPromptMissingProto", "show_meeting_prompt", Json{{"compact", true}}, false,
         missing("proto", "show_meeting_prompt")},
        {"ShowMeetingPromptRawBody", "show_meeting_prompt", Bytes{9}, false,
         bytesPayload("compact", "show_meeting_prompt")},

        {"UpcomingMeetings", "get_upcoming_meetings", Json::object(), true, Json{0, 255, 3}, 0,
         [] {
             // Seeds the shared store under its own mutex. get_upcoming_meetings must then answer
             // with exactly these bytes as a JSON array of numbers.
             std::lock_guard lock(UPCOMING_MEETINGS().mutex);
             UPCOMING_MEETINGS().bytes = {0, 255, 3};
         }},

        {"AudioConfiguration",
         "get_audio_configuration_json",
         Json::object(),
         true,
         Json(),
         0,
         {},
         [](const Json& answer) {
             // One JSON string whose content is the configuration object.
             ASSERT_TRUE(answer.is_string());
             // The answer is a string that is parsed again. Only the presence of the three keys is
             // checked, because their values come from the native layer.
             Json configuration = Json::parse(answer.get<std::string>());
             ASSERT_TRUE(configuration.is_object());
             for (const char* key : {"channelCount", "requiresScreenCaptureForAudio",
                                     "grantedScreenCapturePermissions"})
                 EXPECT_TRUE(configuration.contains(key)) << key;
         }},

        {"RecordingStarted", "audio_recording_state_changed", Json{{"state", "started"}}, true,
         Json()},
        {"RecordingStateMissing", "audio_recording_state_changed", Json::object(), false,
         missing("state", "audio_recording_state_changed")},
        {"RecordingStateBool", "audio_recording_state_changed", Json{{"state", true}}, false,
         invalid("state", "audio_recording_state_changed",
                 "invalid type: boolean `true`, expected a string")},

        {"IgnoreMeeting", "meeting_prompt_ignore_meeting", Json{{"id", "m-1"}}, true, Json()},
        {"IgnoreMeetingMissingId", "meeting_prompt_ignore_meeting", Json::object(), false,
         missing("id", "meeting_prompt_ignore_meeting")},

        {"SelectMeeting", "meeting_prompt_select_meeting", Json{{"id", "m-1"}, {"join", true}},
         true, Json()},
        // "id" first: "join" is not looked at.
        {"SelectMeetingMissingId", "meeting_prompt_select_meeting", Json{{"join", "no"}}, false,
         missing("id", "meeting_prompt_select_meeting")},
        {"SelectMeetingMissingJoin", "meeting_prompt_select_meeting", Json{{"id", "m-1"}}, false,
         missing("join", "meeting_prompt_select_meeting")},
        {"SelectMeetingJoinNumber", "meeting_prompt_select_meeting",
         Json{{"id", "m-1"}, {"join", 1}}, false,
         invalid("join", "meeting_prompt_select_meeting",
                 "invalid type: integer `1`, expected a boolean")},

        {"CapitalisedName", "Show_app", Json::object(), false, Json("Command Show_app not found")},
        {"TrailingBlank", "show_app ", Json::object(), false, Json("Command show_app  not found")},
        {"Prefix", "show_ap", Json::object(), false, Json("Command show_ap not found")},
        {"SameLengthOtherName", "get_cold_start_urlz", Json::object(), false,
         Json("Command get_cold_start_urlz not found")},
        {"EmptyName", "", Json::object(), false, Json("Command  not found")},
    };
    return cases;
}

// Each test gets a fresh LogRecorder, built before the body's AppLaunch, so all of that launch's
// lines are captured. Native log forwarding is set up once per process before any test of the
// suite.
class Commands : public ::testing::TestWithParam<CommandCase> {
  protected:
    static void SetUpTestSuite() { forwardNativeLogs(); }
    LogRecorder log_;
};

// Per row: a fresh launch, optional seeding, and one call from the page in "main". Then the ok
// flag, the value (or the row's own check) and the audio line count are compared.
TEST_P(Commands, AnswerOrRejection) {
    const CommandCase& c = GetParam();
    AppLaunch app;
    if (c.before)
        c.before();
    auto reply = app.call(c.command, c.body);
    // An empty optional means no reply of either kind came back, which differs from a rejection.
    ASSERT_TRUE(reply) << "the call was dropped unanswered";
    EXPECT_EQ(reply->ok, c.ok) << reply->value.dump();
    if (c.check) {
        c.check(reply->value);
    } else if (c.ok) {
        EXPECT_EQ(reply->value, c.answer);
    } else {
        // Rejections carry their text as a JSON string, built by invalid, missing or bytesPayload
        // or written out for unknown commands.
        EXPECT_EQ(reply->value, Json(c.answer));
    }
    // The line comes only once the argument was taken.
    EXPECT_EQ(log_.count(kAudioLine), c.audioLines);
}

// Names each instance after its row, so a failure reads like
// Table/Commands.AnswerOrRejection/AudioRequest256. Row names must therefore stay plain
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Commands, ::testing::ValuesIn(commandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler accepts an empty "proto" at once. The native layer's own line about it can arrive
// later, so the log is polled rather than read once.
TEST_F(Commands, AnEmptyAudioRequestReachesTheNativeLayerAsZeroBytes) {
    AppLaunch app;
    auto reply = app.call("audio_request", Json{{"proto", Json::array()}});
    ASSERT_TRUE(reply && reply->ok);
    auto forwarded = [&] {
        for (const auto& message : log_.messages())
            if (message.find("No content for audio request") != std::string::npos)
                return true;
        return false;
    };
    // Polls every 10 ms for at most 10 s. The final check repeats the search, so a line that
    // arrives just at the deadline still counts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!forwarded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(forwarded());
}

// The command resolves with null once its task has finished. The bytes it was given are what
// get_upcoming_meetings returns next in the same launch.
TEST_F(Commands, ShowMeetingPromptIsAnsweredFromItsTaskAndStoresTheBytes) {
    AppLaunch app;
    auto reply = app.call("show_meeting_prompt", Json{{"compact", true}, {"proto", {7, 8, 9}}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    EXPECT_EQ(reply->value, Json());
    // A second call from the same page reads the stored bytes back as a JSON array.
    EXPECT_EQ(app.call("get_upcoming_meetings")->value, (Json{7, 8, 9}));
}

// A page can exist under a label for which no window was made. show_app from such a page is
// rejected with the shell's text rather than answered.
TEST_F(Commands, ShowAppFromAPageWithoutItsWindowIsRejected) {
    AppLaunch app;
    // A page in a web view whose window is not (or no longer) there.
    auto orphan = app.backend().openDocument("meeting_prompt", kAppOrigin);
    auto reply = app.backend().call(orphan, "show_app");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, Json("current webview is not a WebviewWindow"));
}

}  // namespace
}  // namespace app_lib::test
