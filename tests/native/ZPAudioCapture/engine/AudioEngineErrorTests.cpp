/*
 * Checks each error value the audio engine code exposes against its fixed domain, code and text,
 * with one parameterized case per error. It then checks that two forms of the mic recorder error
 * collapse into one entry of a hash set, and that engine modes print by name. Each ErrorCase
 * carries the error as built beside the values it must report.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <unordered_set>

#include "ZPAudioCapture/Helpers/AudioEngine.hpp"
#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using platform::audio::Format;

// One table row: the error as built, and the domain, code and description it must report; what
// only labels the case.
struct ErrorCase {
    std::string what;
    platform::Error error;
    std::string domain;
    std::int64_t code;
    std::string description;
    // Lets gtest print just the label when a case fails, instead of a byte dump of the whole
    // struct.
    friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.what; }
};

class AudioEngineErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(AudioEngineErrorTest, CarriesItsFixedCodeAndText) {
    const auto& c = GetParam();
    EXPECT_EQ(c.error.domain, c.domain);
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(c.error.localizedDescription(), c.description);
}

// Codes run 0 to 3 in the AudioEngineError domain and start again at 0 in the recorder's own
// domain; the format text is how a standard 2-channel 44100 Hz format describes itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioEngineErrorTest,
    testing::Values(
        ErrorCase{"invalid format", AudioEngineError::invalidFormat(*Format::standard(44100, 2)),
                  "ZPAudioCapture.AudioEngineError", 0,
                  "Invalid audio format '2 ch, 44100 Hz, Float32, non-interleaved'"},
        ErrorCase{"invalid mode for manual playback",
                  AudioEngineError::invalidModeForManualPlayback(AudioEngine::Mode::realtime),
                  "ZPAudioCapture.AudioEngineError", 1,
                  "Invalid mode for manual playback 'realtime', expected 'prerecorded'"},
        ErrorCase{"missing format", AudioEngineError::missingFormat(),
                  "ZPAudioCapture.AudioEngineError", 2, "Missing audio format"},
        ErrorCase{"missing tap", AudioEngineError::missingTap(), "ZPAudioCapture.AudioEngineError",
                  3, "Missing tap"},
        ErrorCase{"mic permissions", AudioEngineMicRecorderError::micPermissionsError,
                  "ZPAudioCapture.AudioEngineMicRecorderError", 0,
                  "Microphone permissions are denied."}),
    zp::test::NameFromWhat{});

TEST(AudioEngineMicRecorderErrorTest, IsEquatableAndHashable) {
    // The static value and one built from the same Case must compare equal and hash alike, or the
    // set would hold two entries.
    std::unordered_set<AudioEngineMicRecorderError> set{
        AudioEngineMicRecorderError::micPermissionsError,
        AudioEngineMicRecorderError(AudioEngineMicRecorderError::Case::micPermissionsError)};
    EXPECT_EQ(set.size(), 1u);
}

TEST(AudioEngineModeTest, PrintsByItsName) {
    EXPECT_EQ(name(AudioEngine::Mode::realtime), "realtime");
    EXPECT_EQ(name(AudioEngine::Mode::prerecorded), "prerecorded");
}

}  // namespace
}  // namespace ZPAudioCapture::test
