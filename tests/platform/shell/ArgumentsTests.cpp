// Taking a command's arguments as they come from a page, and the exact texts
// a bad call is rejected with.

#include <gtest/gtest.h>

#include "platform/shell/Invoke.hpp"

namespace platform::shell {
namespace {

// Checks how a command's arguments are taken out of an Invoke by key, and the exact wording of
// each refusal, for byte arrays, strings, optional strings and booleans. callWith builds the
// Invoke that every check uses, setting only the command name and the body, which is either JSON
// or a raw byte payload. Each rejection text names the key and the command first and the reason
// after, so the checks compare whole strings. Further checks cover an Answerer that answers at
// most once across its copies, and bytes turned into JSON number arrays.
Invoke callWith(std::string command, InvokeBody body) {
    Invoke call;
    call.command = std::move(command);
    call.body = std::move(body);
    return call;
}

// One row of the byte-array table: a label for the trace, the body given to takeBytes, and either
// the bytes it must yield or, when expected is empty, the exact rejection it must give.
struct BytesCase {
    const char* name;
    InvokeBody body;
    std::optional<Bytes> expected;
    // Read only when expected is empty, so rows that succeed leave it null.
    const char* rejection;
};

TEST(ShellArguments, ByteArraysAndTheirRejections) {
    // The rows cover both ends of the u8 range and an empty array, a missing key and a null body
    // (which share one text), a bytes payload in place of JSON, numbers out of range, elements of
    // the wrong type, a value that is not an array, and a body that is an array instead of an
    // object.
    const BytesCase cases[] = {
        {"empty array", Json{{"proto", Json::array()}}, Bytes{}, nullptr},
        {"edge values", Json{{"proto", {0, 1, 255}}}, Bytes{0, 1, 255}, nullptr},
        {"missing", Json::object(), std::nullopt,
         "invalid args `proto` for command `audio_request`: command audio_request missing required "
         "key proto"},
        {"null arguments", Json(), std::nullopt,
         "invalid args `proto` for command `audio_request`: command audio_request missing required "
         "key proto"},
        {"bytes payload", Bytes{1, 2}, std::nullopt,
         "invalid args `proto` for command `audio_request`: command audio_request expected a value "
         "for key proto "
         "but the IPC call used a bytes payload"},
        {"256", Json{{"proto", {1, 256}}}, std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid value: integer `256`, expected "
         "u8"},
        {"negative", Json{{"proto", {-1}}}, std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid value: integer `-1`, expected "
         "u8"},
        {"float", Json{{"proto", {1.5}}}, std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid type: floating point `1.5`, "
         "expected u8"},
        {"string element", Json{{"proto", {"1"}}}, std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid type: string \"1\", expected "
         "u8"},
        {"not an array", Json{{"proto", "AQI="}}, std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid type: string \"AQI=\", "
         "expected a sequence"},
        {"arguments not an object", Json::array({1, 2}), std::nullopt,
         "invalid args `proto` for command `audio_request`: invalid type: sequence, expected a "
         "map"},
    };
    // All rows use the same command and key, so every rejection has the same prefix and only the
    // reason after the colon differs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto taken = takeBytes(callWith("audio_request", c.body), "proto");
        if (c.expected) {
            // On an unexpected failure the streamed description puts the reason in the test
            // output.
            ASSERT_TRUE(taken) << taken.error().description;
            EXPECT_EQ(*taken, *c.expected);
        } else {
            // ASSERT ends the whole test on a mismatch, so error() is never read from a result
            // that holds a value.
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error().description, c.rejection);
        }
    }
}

TEST(ShellArguments, StringsOptionalStringsAndBools) {
    // Fixes the command name so each check below passes only its arguments; identify does the same
    // for a second command.
    auto select = [](Json args) {
        return callWith("meeting_prompt_select_meeting", std::move(args));
    };
    // An empty string is a value like any other, not a missing key.
    EXPECT_EQ(*takeString(select({{"id", ""}}), "id"), "");
    EXPECT_EQ(takeString(select(Json::object()), "id").error().description,
              "invalid args `id` for command `meeting_prompt_select_meeting`: command "
              "meeting_prompt_select_meeting "
              "missing required key id");
    EXPECT_EQ(takeString(select({{"id", 5}}), "id").error().description,
              "invalid args `id` for command `meeting_prompt_select_meeting`: invalid type: "
              "integer `5`, expected a "
              "string");
    // Dereferencing the result reads the taken boolean itself, so this checks both success and
    // value.
    EXPECT_TRUE(*takeBool(select({{"join", true}}), "join"));
    EXPECT_EQ(takeBool(select({{"join", "yes"}}), "join").error().description,
              "invalid args `join` for command `meeting_prompt_select_meeting`: invalid type: "
              "string \"yes\", "
              "expected a boolean");
    // For a required boolean an explicit null is a type error, not a missing key.
    EXPECT_EQ(takeBool(select({{"join", nullptr}}), "join").error().description,
              "invalid args `join` for command `meeting_prompt_select_meeting`: invalid type: "
              "null, expected a "
              "boolean");

    auto identify = [](InvokeBody body) { return callWith("identify_user", std::move(body)); };
    // For the optional string an absent key, a null value and a null body all give an empty
    // optional instead of an error.
    EXPECT_EQ(*takeOptionalString(identify(Json::object()), "id"), std::nullopt);
    EXPECT_EQ(*takeOptionalString(identify(Json{{"id", nullptr}}), "id"), std::nullopt);
    EXPECT_EQ(*takeOptionalString(identify(Json()), "id"), std::nullopt);
    EXPECT_EQ(*takeOptionalString(identify(Json{{"id", "u1"}}), "id"),
              std::optional<std::string>("u1"));
    // A present value of the wrong type is still refused, with the same wording as the required
    // forms.
    EXPECT_EQ(takeOptionalString(identify(Json{{"id", false}}), "id").error().description,
              "invalid args `id` for command `identify_user`: invalid type: boolean `false`, "
              "expected a string");
    // A bytes payload is refused even though the key is optional.
    EXPECT_EQ(takeOptionalString(identify(Bytes{}), "id").error().description,
              "invalid args `id` for command `identify_user`: command identify_user expected a "
              "value for key id "
              "but the IPC call used a bytes payload");
}

TEST(ShellArguments, AnswererAnswersOnceFromAnyCopy) {
    int calls = 0;
    Json last;
    // The callback counts its calls and expects a rejection, because the first answer given below
    // is a reject.
    Answerer answerer([&](bool ok, Json value) {
        ++calls;
        EXPECT_FALSE(ok);
        last = value;
    });
    // The copy shares the answered state with the original: once it rejects, the original's
    // resolve and reject do nothing, so the callback runs once with "first".
    Answerer copy = answerer;
    copy.reject("first");
    answerer.resolve(1);
    answerer.reject("second");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, Json("first"));
    EXPECT_TRUE(answerer.answered());

    int dropped = 0;
    Answerer gone([&](bool, Json) { ++dropped; });
    // After drop the Answerer gives no answer, so the resolve that follows never reaches the
    // callback.
    gone.drop();
    gone.resolve(nullptr);
    EXPECT_EQ(dropped, 0);
}

TEST(ShellArguments, BytesBecomeArraysOfNumbers) {
    // Bytes become a JSON array of their numeric values in order; empty bytes become an empty
    // array.
    EXPECT_EQ(bytesToJson(Bytes{0, 7, 255}).dump(), "[0,7,255]");
    EXPECT_EQ(bytesToJson(Bytes{}).dump(), "[]");
}

}  // namespace
}  // namespace platform::shell
