/*
 * Checks that every buffer combination error becomes a platform error with a fixed code, the
 * combination domain and a generic description built only from that domain and code. It also
 * checks that the three buffer conversion errors carry codes 0, 1 and 2 with messages that name
 * their formats and frame capacity. Each combination case is a parameter of one test, and its
 * `what` names the instance through NameFromWhat.
 */
#include <gtest/gtest.h>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/BufferCombinationError.hpp"
#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using E = BufferCombinationError;

// One expected mapping: `error` is the value under test, `code` the platform code it must give,
// and `what` names the instance.
struct CombinationCase {
    std::string what;
    BufferCombinationError error;
    std::int64_t code;
};

class CombinationErrorCode : public testing::TestWithParam<CombinationCase> {};

// The generic description carries no payload. InsufficientFramePosition{1, 2, 3} gives only
// "...BufferCombinationError error 3.)", so the 1, 2 and 3 never appear.
TEST_P(CombinationErrorCode, IsFixedAndDescribedGenerically) {
    const auto& c = GetParam();
    const platform::Error error = c.error;
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.domain, "ZPAudioCapture.BufferCombinationError");
    EXPECT_EQ(error.localizedDescription(),
              "The operation couldn\u2019t be completed. (ZPAudioCapture.BufferCombinationError "
              "error " +
                  std::to_string(c.code) + ".)");
}

// Used only as a payload for the cases that need a format. The generic description never shows it,
// so any valid format would do.
const Format anyFormat = *Format::standard(48000, 1);

// The expected codes run 0 to 10 in the order listed, so each case pins its own number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombinationErrorCode,
    testing::Values(
        CombinationCase{"durationOutOfBounds", E::DurationOutOfBounds{1, 2}, 0},
        CombinationCase{"invalidFormat", E::InvalidFormat{anyFormat}, 1},
        CombinationCase{"insufficientFrameCapacity", E::InsufficientFrameCapacity{2, 1}, 2},
        CombinationCase{"insufficientFramePosition", E::InsufficientFramePosition{1, 2, 3}, 3},
        CombinationCase{"mismatchedFormats", E::MismatchedFormats{}, 4},
        CombinationCase{"mismatchedInputTypes", E::MismatchedInputTypes{}, 5},
        CombinationCase{"mismatchedSpeechSources", E::MismatchedSpeechSources{}, 6},
        CombinationCase{"unableToCreateBuffer", E::UnableToCreateBuffer{anyFormat, 1}, 7},
        CombinationCase{"bufferArrayIsEmpty", E::BufferArrayIsEmpty{}, 8},
        CombinationCase{"missingChannelDataInDestinationBuffer",
                        E::MissingChannelDataInDestinationBuffer{}, 9},
        CombinationCase{"missingChannelDataInSourceBuffer", E::MissingChannelDataInSourceBuffer{},
                        10}),
    zp::test::NameFromWhat{});

// Unlike the combination errors, the conversion errors describe their payload: the format is
// written as channels, rate, sample type and layout, followed by the frame capacity.
TEST(BufferConversionError, CodesAndDescriptions) {
    const auto target = *Format::create(CommonFormat::int16, 16000, 1, false);
    const auto source = *Format::standard(48000, 2);

    // The capacity 1365 is copied into the message as given.
    const platform::Error buffer =
        BufferConversionError(BufferConversionError::UnableToCreateBuffer{target, 1365});
    EXPECT_EQ(buffer.domain, "ZPAudioCapture.BufferConversionError");
    EXPECT_EQ(buffer.code, 0);
    EXPECT_EQ(buffer.localizedDescription(),
              "Unable to create buffer with audio format '1 ch, 16000 Hz, Int16, non-interleaved "
              "and frame capacity 1365");

    const platform::Error converter =
        BufferConversionError(BufferConversionError::UnableToCreateConverter{source, target});
    EXPECT_EQ(converter.code, 1);
    EXPECT_EQ(converter.localizedDescription(),
              "Unable to convert from audio format '2 ch, 48000 Hz, Float32, non-interleaved' to "
              "'1 ch, 16000 Hz, Int16, non-interleaved'");

    // This case has no payload, so its message is fixed text.
    const platform::Error pcm =
        BufferConversionError(BufferConversionError::UnableToConvertToPCMBuffer{});
    EXPECT_EQ(pcm.code, 2);
    EXPECT_EQ(pcm.localizedDescription(), "Unable to convert to AVAudioPCMBuffer");
}

}  // namespace
}  // namespace ZPAudioCapture::test
