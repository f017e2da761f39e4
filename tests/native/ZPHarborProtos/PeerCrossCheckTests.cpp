// The web application encodes requests and decodes updates with its own
// protobuf implementation. protoc's --encode/--decode stands in for it here:
// an encoder independent of our generated code, run on the same definitions.

#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/Hex.hpp"
#include "audio_request.pb.h"
#include "audio_update.pb.h"

namespace audio = zephandor::harbor::audio;
namespace fs = std::filesystem;

namespace {

// Runs protoc with `input` on its standard input and returns its standard output.
std::string runProtoc(const std::string& mode, const std::string& file, const std::string& input) {
    // The scratch directory is named after the process id; each call writes into it, runs protoc,
    // then removes it whole.
    fs::path dir = fs::temp_directory_path() / ("zp-protoc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path in = dir / "in", out = dir / "out";
    // Binary mode keeps encoded bytes passed to --decode free of newline translation.
    std::ofstream(in, std::ios::binary) << input;
    std::ostringstream line;
    // protoc reads the payload from the in file and writes to the out file through shell
    // redirection; its path and the include directory come from the ZP_PROTOC and ZP_PROTO_DIR
    // macros.
    line << ZP_PROTOC << " " << mode << " -I " << ZP_PROTO_DIR << " " << file << " < "
         << in.string() << " > " << out.string();
    const std::string command = line.str();
    int status = std::system(command.c_str());
    // std::system returns a wait status, decoded with WIFEXITED and WEXITSTATUS; a failed run is
    // reported with the full command, but the test goes on and returns whatever out holds.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::stringstream text;
    text << std::ifstream(out, std::ios::binary).rdbuf();
    fs::remove_all(dir);
    return text.str();
}

// One request in protobuf text format paired with the oneof member it must decode to.
struct RequestText {
    const char* text;
    audio::NativeAudioRequest::ContentCase content;
};

TEST(PeerCrossCheck, RequestsEncodedByProtocDecodeHere) {
    // The inputs: 5 case sends a number the enum does not name; it must still decode and re-encode
    // to identical bytes.
    const RequestText cases[] = {
        {"start_capturing { inputs: AUDIO_INPUT_MICROPHONE inputs: AUDIO_INPUT_SPEAKER }",
         audio::NativeAudioRequest::kStartCapturing},
        {"start_capturing { inputs: 5 }", audio::NativeAudioRequest::kStartCapturing},
        {"stop_capturing {}", audio::NativeAudioRequest::kStopCapturing},
        {"check_speaker_permissions {}", audio::NativeAudioRequest::kCheckSpeakerPermissions},
        {"check_microphone_permissions {}", audio::NativeAudioRequest::kCheckMicrophonePermissions},
        {"prompt_for_speaker_permissions {}",
         audio::NativeAudioRequest::kPromptForSpeakerPermissions},
        {"prompt_for_microphone_permissions {}",
         audio::NativeAudioRequest::kPromptForMicrophonePermissions},
    };
    for (const auto& c : cases) {
        std::string bytes = runProtoc("--encode=zephandor.harbor.audio.NativeAudioRequest",
                                      "audio_request.proto", c.text);
        audio::NativeAudioRequest request;
        google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                     static_cast<int>(bytes.size()));
        // The nesting limit of 100 matches decodeRequest in the wire-format tests, so protoc's
        // bytes are parsed under the same rule as there.
        input.SetRecursionLimit(100);
        ASSERT_TRUE(request.ParseFromCodedStream(&input)) << c.text;
        EXPECT_EQ(request.content_case(), c.content) << c.text;
        // Both sides must agree byte for byte, not only on meaning.
        EXPECT_EQ(request.SerializeAsString(), bytes) << c.text;
    }
    std::string start = runProtoc("--encode=zephandor.harbor.audio.NativeAudioRequest",
                                  "audio_request.proto", cases[0].text);
    // Pins the first case on the wire: outer tag 0A (field 1, length-delimited) with length 04,
    // then inner tag 0A with length 02 holding the packed inputs 01 and 02.
    EXPECT_EQ(zp::test::toHex(start), "0A 04 0A 02 01 02");
}

TEST(PeerCrossCheck, UpdatesEncodedHereDecodeInProtoc) {
    std::vector<std::pair<audio::NativeAudioUpdate, std::string>> cases;
    // Each case is built by a callback on a fresh update and stored by copy beside the text protoc
    // must print for it.
    auto add = [&](auto build, std::string text) {
        audio::NativeAudioUpdate update;
        build(update);
        cases.emplace_back(update, std::move(text));
    };
    add([](auto& u) { u.set_capture_state(audio::CAPTURE_STATE_STARTING_CAPTURE); },
        "capture_state: CAPTURE_STATE_STARTING_CAPTURE\n");
    // Zero is the enum's default, yet protoc must print it, so the serialized update has to carry
    // the field even at zero.
    add([](auto& u) { u.set_capture_state(audio::CAPTURE_STATE_UNSPECIFIED); },
        "capture_state: CAPTURE_STATE_UNSPECIFIED\n");
    add([](auto& u) { u.set_microphone_permissions(audio::MICROPHONE_PERMISSION_STATE_DENIED); },
        "microphone_permissions: MICROPHONE_PERMISSION_STATE_DENIED\n");
    add([](auto& u) { u.set_speaker_permissions(audio::SPEAKER_PERMISSION_STATE_GRANTED); },
        "speaker_permissions: SPEAKER_PERMISSION_STATE_GRANTED\n");
    // The length argument keeps the embedded zero byte, where a plain C string would end; protoc
    // prints the four bytes as the octal escapes \001 \000 \377 \177.
    add([](auto& u) { u.mutable_audio_data()->set_data(std::string("\x01\x00\xff\x7f", 4)); },
        "audio_data {\n  data: \"\\001\\000\\377\\177\"\n}\n");
    add(
        [](auto& u) {
            auto* e = u.mutable_capture_error();
            e->set_message("Capture failed");
            // A negative code must come back as -3815, checking that both sides agree on the
            // signed encoding.
            e->set_code(-3815);
            e->set_user_message("Zephandor could not capture audio.");
        },
        "capture_error {\n  message: \"Capture failed\"\n  code: -3815\n"
        "  user_message: \"Zephandor could not capture audio.\"\n}\n");
    // Expected texts follow protoc's layout: one field per line, two-space indent inside nested
    // messages, and a final newline.
    for (const auto& [update, text] : cases) {
        EXPECT_EQ(runProtoc("--decode=zephandor.harbor.audio.NativeAudioUpdate",
                            "audio_update.proto", update.SerializeAsString()),
                  text);
    }
}

}  // namespace
