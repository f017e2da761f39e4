/*
 * Checks the generated audio messages byte for byte against the protobuf wire format.
 * decodeRequest parses with the bridge's nesting limit and insists the whole input is consumed;
 * encode serializes and records any failure. Parameterized suites feed hex requests through
 * decoding, debug text and re-encoding, expect malformed inputs to give no message, and pin the
 * bytes written for updates and configurations. Further tests cover JSON output, enum numbers
 * without names, the ZPHarborProtos case names and oneof switching. PrintTo overloads let gtest
 * show each case by its what text.
 */
#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "support/CaseName.hpp"
#include "support/Hex.hpp"
#include "ZPHarborProtos/CaseNames.hpp"
#include "audio_config.pb.h"
#include "audio_request.pb.h"
#include "audio_update.pb.h"

namespace audio = zephandor::harbor::audio;
using zp::test::fromHex;
using zp::test::toHex;

namespace {

// Decodes as the bridge does: a nesting limit of 100, unknown fields kept.
std::optional<audio::NativeAudioRequest> decodeRequest(const std::string& bytes) {
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    input.SetRecursionLimit(100);
    audio::NativeAudioRequest request;
    // ConsumedEntireMessage is false when parsing stopped at an end-group tag rather than at the
    // end of input, so a lone 3C gives no message instead of an empty one.
    if (!request.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
        return std::nullopt;
    }
    return request;
}

std::string encode(const google::protobuf::MessageLite& message) {
    std::string bytes;
    // A failure is recorded with EXPECT, but the bytes are still returned so the caller's own
    // comparison also runs.
    EXPECT_TRUE(message.SerializeToString(&bytes));
    return bytes;
}

struct RequestCase {
    const char* what;
    const char* bytes;
    const char* decoded;    // protobuf's short debug text of the decoded request
    const char* reencoded;  // what encoding the decoded request gives back
};

// gtest prints a parameter through this overload, so a failing case is named by its what text
// rather than dumped as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.what;
}

class RequestDecoding : public testing::TestWithParam<RequestCase> {};

// Where the input is not in canonical form, the reencoded column differs from the input bytes, as
// in the unpacked and negative cases.
TEST_P(RequestDecoding, DecodesAndReencodes) {
    const RequestCase& c = GetParam();
    auto request = decodeRequest(fromHex(c.bytes));
    ASSERT_TRUE(request.has_value()) << c.what;
    EXPECT_EQ(request->ShortDebugString(), c.decoded) << c.what;
    EXPECT_EQ(toHex(encode(*request)), c.reencoded) << c.what;
}

// In "inputs unpacked", 08 01 08 02 are two unpacked varints that come back packed as 0A 02 01 02.
// In "negative input", a nine-byte varint with its low 32 bits all ones reads as -1 and is written
// back in ten bytes, so the lengths grow from 0B and 09 to 0C and 0A. In "unknown data kept last",
// field 7 with value 7 (38 07) is read before stop_capturing but written after it.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDecoding,
    testing::Values(
        RequestCase{
            "start microphone and speaker", "0A 04 0A 02 01 02",
            "start_capturing { inputs: AUDIO_INPUT_MICROPHONE inputs: AUDIO_INPUT_SPEAKER }",
            "0A 04 0A 02 01 02"},
        RequestCase{"stop", "12 00", "stop_capturing { }", "12 00"},
        RequestCase{"check speaker", "1A 00", "check_speaker_permissions { }", "1A 00"},
        RequestCase{"check microphone", "22 00", "check_microphone_permissions { }", "22 00"},
        RequestCase{"prompt speaker", "2A 00", "prompt_for_speaker_permissions { }", "2A 00"},
        RequestCase{"prompt microphone", "32 00", "prompt_for_microphone_permissions { }", "32 00"},
        RequestCase{
            "inputs unpacked", "0A 04 08 01 08 02",
            "start_capturing { inputs: AUDIO_INPUT_MICROPHONE inputs: AUDIO_INPUT_SPEAKER }",
            "0A 04 0A 02 01 02"},
        RequestCase{
            "second occurrence merges", "0A 03 0A 01 01 0A 03 0A 01 02",
            "start_capturing { inputs: AUDIO_INPUT_MICROPHONE inputs: AUDIO_INPUT_SPEAKER }",
            "0A 04 0A 02 01 02"},
        RequestCase{"later member wins", "0A 00 12 00", "stop_capturing { }", "12 00"},
        RequestCase{"empty input", "", "", ""},
        RequestCase{"unrecognised input", "0A 03 0A 01 05", "start_capturing { inputs: 5 }",
                    "0A 03 0A 01 05"},
        RequestCase{"negative input", "0A 0B 0A 09 FF FF FF FF FF FF FF FF 01",
                    "start_capturing { inputs: -1 }", "0A 0C 0A 0A FF FF FF FF FF FF FF FF FF 01"},
        RequestCase{"unknown data kept last", "38 07 12 00", "stop_capturing { } 7: 7",
                    "12 00 38 07"},
        RequestCase{"nested message keeps its own unknown data", "0A 04 38 07 0A 00",
                    "start_capturing { 7: 7 }", "0A 02 38 07"}),
    zp::test::NameFromWhat{});

struct MalformedCase {
    const char* what;
    std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.what;
}

class MalformedRequest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequest, FailsWithoutAMessage) {
    EXPECT_FALSE(decodeRequest(GetParam().bytes).has_value()) << GetParam().what;
}

// For depth n the input is n start-group tags 3B (field 7, wire type 3) followed by n end-group
// tags 3C; 101 must fail the limit of 100 set in decodeRequest while 99 passes.
std::string nestedGroups(int depth) {
    // Field 7 as groups: not a field the request declares, so it lands in
    // unknown data, yet still counts against the nesting limit.
    return std::string(depth, '\x3B') + std::string(depth, '\x3C');
}

// In "varint longer than ten bytes", tag 38 is followed by ten FF bytes and 01, one byte past the
// longest varint. In "length above the limit", FF FF FF FF 07 is 2147483647. In "truncated
// varint", 80 has its continuation bit set with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Requests, MalformedRequest,
    testing::Values(MalformedCase{"ends inside a record", fromHex("0A 05 0A")},
                    MalformedCase{"varint longer than ten bytes",
                                  fromHex("38 FF FF FF FF FF FF FF FF FF FF 01")},
                    MalformedCase{"field number 0", fromHex("00 00")},
                    MalformedCase{"wire type 6", fromHex("0E 00")},
                    MalformedCase{"wire type 7", fromHex("0F 00")},
                    MalformedCase{"end group that closes nothing", fromHex("3C")},
                    MalformedCase{"length beyond the input", fromHex("0A 05 00")},
                    MalformedCase{"length above the limit", fromHex("0A FF FF FF FF 07")},
                    MalformedCase{"truncated varint", fromHex("0A 02 0A 80")},
                    MalformedCase{"nested deeper than the limit", nestedGroups(101)}),
    zp::test::NameFromWhat{});

TEST(RequestDecoding, NestingWithinTheLimitIsKeptAsUnknownData) {
    auto request = decodeRequest(nestedGroups(99));
    ASSERT_TRUE(request.has_value());
    // The 99 nested groups stay in unknown data and re-encode to the identical bytes.
    EXPECT_EQ(encode(*request), nestedGroups(99));
}

TEST(Decoding, InvalidUtf8InAStringFieldFails) {
    audio::CaptureError error;
    // The parse rejects invalid UTF-8 in string field 1: C3 must be followed by a byte from 80 to
    // BF, so C3 28 fails and C3 A9 succeeds.
    EXPECT_FALSE(error.ParseFromString(fromHex("0A 02 C3 28")));
    EXPECT_TRUE(error.ParseFromString(fromHex("0A 02 C3 A9")));
    EXPECT_EQ(error.message(), "\xC3\xA9");
}

audio::NativeAudioUpdate stateUpdate(audio::CaptureState state) {
    audio::NativeAudioUpdate update;
    update.set_capture_state(state);
    return update;
}

struct EncodingCase {
    const char* what;
    // A callable, so each message is built only when its own case runs.
    std::function<std::string()> encoded;
    const char* bytes;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.what;
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesTheExpectedBytes) {
    EXPECT_EQ(toHex(GetParam().encoded()), GetParam().bytes) << GetParam().what;
}

// Tag 20 is field 4 as a varint, and the zero value is still emitted, so capture_state tracks
// presence; a plain proto3 scalar at its default would be left out, as the empty "no content"
// output shows.
INSTANTIATE_TEST_SUITE_P(
    Updates, Encoding,
    testing::Values(
        EncodingCase{"unspecified state is still written",
                     [] { return encode(stateUpdate(audio::CAPTURE_STATE_UNSPECIFIED)); }, "20 00"},
        EncodingCase{"capturing",
                     [] { return encode(stateUpdate(audio::CAPTURE_STATE_CAPTURING)); }, "20 01"},
        EncodingCase{"not capturing",
                     [] { return encode(stateUpdate(audio::CAPTURE_STATE_NOT_CAPTURING)); },
                     "20 03"},
        EncodingCase{"microphone granted",
                     [] {
                         audio::NativeAudioUpdate u;
                         u.set_microphone_permissions(audio::MICROPHONE_PERMISSION_STATE_GRANTED);
                         return encode(u);
                     },
                     "08 03"},
        EncodingCase{"speaker granted",
                     [] {
                         audio::NativeAudioUpdate u;
                         u.set_speaker_permissions(audio::SPEAKER_PERMISSION_STATE_GRANTED);
                         return encode(u);
                     },
                     "10 02"},
        EncodingCase{"empty audio data",
                     [] {
                         audio::NativeAudioUpdate u;
                         // Calling mutable_audio_data() alone sets the member, so tag 1A is
                         // written with length 00 even though there is no data.
                         u.mutable_audio_data();
                         return encode(u);
                     },
                     "1A 00"},
        EncodingCase{"no content", [] { return encode(audio::NativeAudioUpdate{}); }, ""},
        EncodingCase{"error code -1 takes ten bytes",
                     [] {
                         audio::CaptureError e;
                         // An int32 -1 is sign-extended to 64 bits on the wire, so after tag 10
                         // its varint takes nine FF bytes and a final 01.
                         e.set_code(-1);
                         return encode(e);
                     },
                     "10 FF FF FF FF FF FF FF FF FF 01"},
        EncodingCase{"configuration, both flags",
                     [] {
                         audio::AudioConfiguration c;
                         // The three fields come out in number order as varints: 08 01, 10 01, 18
                         // 01.
                         c.set_channel_count(1);
                         c.set_requires_screen_capture_for_audio(true);
                         c.set_granted_screen_capture_permissions(true);
                         return encode(c);
                     },
                     "08 01 10 01 18 01"}),
    zp::test::NameFromWhat{});

TEST(Encoding, AudioDataOfOneChunkLeavesMonoAudioOut) {
    audio::NativeAudioUpdate update;
    // Inner: tag 12, length 6400 as 80 32, plus 6400 bytes makes 6403; outer: tag 1A, length 6403
    // as 83 32. That gives 3 + 3 + 6400 = 6406 bytes.
    update.mutable_audio_data()->set_data(std::string(6400, '\x7F'));
    std::string bytes = encode(update);
    EXPECT_EQ(bytes.size(), 6406u);
    EXPECT_EQ(toHex(bytes.substr(0, 6)), "1A 83 32 12 80 32");
}

TEST(Json, ConfigurationLeavesDefaultsOut) {
    struct {
        bool granted;
        const char* json;
    } cases[] = {
        {false, R"({"channelCount":1,"requiresScreenCaptureForAudio":true})"},
        {true,
         R"({"channelCount":1,"requiresScreenCaptureForAudio":true,"grantedScreenCapturePermissions":true})"},
    };
    for (const auto& c : cases) {
        audio::AudioConfiguration configuration;
        configuration.set_channel_count(1);
        configuration.set_requires_screen_capture_for_audio(true);
        // MessageToJsonString with default options omits fields at their defaults, so granted =
        // false drops grantedScreenCapturePermissions and an empty configuration gives {}; field
        // names come out in lowerCamelCase.
        configuration.set_granted_screen_capture_permissions(c.granted);
        std::string json;
        ASSERT_TRUE(google::protobuf::util::MessageToJsonString(configuration, &json).ok());
        EXPECT_EQ(json, c.json);
    }
    std::string empty;
    ASSERT_TRUE(
        google::protobuf::util::MessageToJsonString(audio::AudioConfiguration{}, &empty).ok());
    EXPECT_EQ(empty, "{}");
}

TEST(Json, UnknownDataIsNeverWritten) {
    // 38 07 is field 7 with value 7, which the request does not declare; it is kept for
    // re-encoding, but JSON output leaves it out.
    auto request = decodeRequest(fromHex("38 07 12 00"));
    ASSERT_TRUE(request.has_value());
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*request, &json).ok());
    EXPECT_EQ(json, R"({"stopCapturing":{}})");
}

TEST(OpenEnumerations, NumbersWithoutANameTravelUnchanged) {
    for (int n : {-1, 3, 7}) {
        // Casting an unnamed number yields an enum value that keeps its number, and caseName falls
        // back to UNRECOGNIZED(n).
        auto value = static_cast<audio::AudioInput>(n);
        EXPECT_FALSE(audio::AudioInput_IsValid(value)) << n;
        EXPECT_EQ(static_cast<int>(value), n);
        EXPECT_EQ(ZPHarborProtos::caseName(value), "UNRECOGNIZED(" + std::to_string(n) + ")");
    }
    // The counts fix how many values each enum declares, so adding one shows up here next to the
    // name checks below.
    EXPECT_EQ(audio::AudioInput_descriptor()->value_count(), 3);
    EXPECT_EQ(audio::CaptureState_descriptor()->value_count(), 5);
    EXPECT_EQ(audio::SpeakerPermissionState_descriptor()->value_count(), 3);
    EXPECT_EQ(audio::MicrophonePermissionState_descriptor()->value_count(), 4);
}

TEST(CaseNames, EveryNamedValue) {
    using ZPHarborProtos::caseName;
    EXPECT_EQ(caseName(audio::AUDIO_INPUT_UNSPECIFIED), "unspecified");
    EXPECT_EQ(caseName(audio::AUDIO_INPUT_MICROPHONE), "microphone");
    EXPECT_EQ(caseName(audio::AUDIO_INPUT_SPEAKER), "speaker");
    EXPECT_EQ(caseName(audio::CAPTURE_STATE_UNSPECIFIED), "unspecified");
    EXPECT_EQ(caseName(audio::CAPTURE_STATE_CAPTURING), "capturing");
    EXPECT_EQ(caseName(audio::CAPTURE_STATE_STARTING_CAPTURE), "startingCapture");
    EXPECT_EQ(caseName(audio::CAPTURE_STATE_NOT_CAPTURING), "notCapturing");
    EXPECT_EQ(caseName(audio::CAPTURE_STATE_STOPPING_CAPTURE), "stoppingCapture");
    EXPECT_EQ(caseName(audio::SPEAKER_PERMISSION_STATE_DENIED), "denied");
    EXPECT_EQ(caseName(audio::SPEAKER_PERMISSION_STATE_GRANTED), "granted");
    EXPECT_EQ(caseName(audio::MICROPHONE_PERMISSION_STATE_NOT_REQUESTED), "notRequested");
    EXPECT_EQ(caseName(audio::MICROPHONE_PERMISSION_STATE_DENIED), "denied");
    EXPECT_EQ(caseName(audio::MICROPHONE_PERMISSION_STATE_GRANTED), "granted");
    // Numbers outside the named set, positive or negative, take the fallback form.
    EXPECT_EQ(caseName(static_cast<audio::CaptureState>(9)), "UNRECOGNIZED(9)");
    EXPECT_EQ(caseName(static_cast<audio::MicrophonePermissionState>(-4)), "UNRECOGNIZED(-4)");
}

TEST(CaseNames, Lists) {
    using ZPHarborProtos::caseNames;
    // The inputs 01 and 05 are listed in wire order, with the unnamed 5 in fallback form.
    auto request = decodeRequest(fromHex("0A 04 0A 02 01 05"));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(caseNames(request->start_capturing().inputs()), "[microphone, UNRECOGNIZED(5)]");
    EXPECT_EQ(caseNames(std::set<audio::AudioInput>{}), "[]");
    // std::set orders by enum number, so speaker (2), though listed first, prints after microphone
    // (1).
    EXPECT_EQ(caseNames(std::set{audio::AUDIO_INPUT_SPEAKER, audio::AUDIO_INPUT_MICROPHONE}),
              "[microphone, speaker]");
}

TEST(Messages, OneofReadingAnotherMemberChangesNothing) {
    audio::NativeAudioRequest request;
    request.mutable_stop_capturing();
    // Reading an unset oneof member returns its default instance without moving content_case away
    // from stop_capturing.
    EXPECT_EQ(request.start_capturing().inputs_size(), 0);
    EXPECT_EQ(request.content_case(), audio::NativeAudioRequest::kStopCapturing);
    // mutable_start_capturing switches the oneof and drops stop_capturing, so the encoding holds
    // only 0A 03 0A 01 02.
    request.mutable_start_capturing()->add_inputs(audio::AUDIO_INPUT_SPEAKER);
    EXPECT_EQ(request.content_case(), audio::NativeAudioRequest::kStartCapturing);
    EXPECT_EQ(toHex(encode(request)), "0A 03 0A 01 02");
    // clear_content leaves no member set, and the empty request encodes to zero bytes.
    request.clear_content();
    EXPECT_EQ(encode(request), "");
}

}  // namespace
