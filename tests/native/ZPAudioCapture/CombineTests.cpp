#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Combine.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using E = BufferCombinationError;

const Format& mono48k() {
    static const Format format = *Format::standard(48000, 1);
    return format;
}

// Frame f of channel c of a buffer tagged `tag` holds tag + c / 2 + f / 10000,
// so that every sample says where it came from.
float tagValue(float tag, std::uint32_t channel, std::uint32_t frame) {
    return tag + float(channel) * 0.5f + float(frame) / 10000;
}

std::shared_ptr<PCMBuffer> tagged(const Format& format, std::uint32_t frames, float tag) {
    return makeBuffer(format, frames,
                      [=](auto channel, auto frame) { return tagValue(tag, channel, frame); });
}

// Shorthand for the expected samples.
float T(float tag, std::uint32_t frame, std::uint32_t channel = 0) {
    return tagValue(tag, channel, frame);
}

TEST(Grouped, OfAnEmptyListFails) {
    const auto result = grouped({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E(E::BufferArrayIsEmpty{}));
}

TEST(Grouped, GivesOneBufferPerInputInArrivalOrder) {
    const auto result = grouped(
        {microphone(tagged(mono48k(), 3, 1), 10.0), speaker(tagged(mono16k(), 2, 2), 11.0),
         microphone(tagged(mono48k(), 2, 3), 12.0), speaker(tagged(mono16k(), 1, 4), 13.0)});
    ASSERT_TRUE(result) << result.error().code();
    ASSERT_EQ(result->size(), 2u);
    std::optional<AttributedAudioBuffer> mic, sys;
    for (const auto& buffer : *result) {
        (buffer.inputType == AUDIO_INPUT_MICROPHONE ? mic : sys) = buffer;
    }
    ASSERT_TRUE(mic && sys);
    EXPECT_EQ(mic->source, SpeechSource::me);
    EXPECT_EQ(mic->createDate, 10.0);
    EXPECT_EQ(channelValues(*mic->pcmBuffer, 0),
              (std::vector<float>{T(1, 0), T(1, 1), T(1, 2), T(3, 0), T(3, 1)}));
    EXPECT_EQ(sys->source, SpeechSource::others);
    EXPECT_EQ(sys->createDate, 11.0);
    EXPECT_EQ(channelValues(*sys->pcmBuffer, 0), (std::vector<float>{T(2, 0), T(2, 1), T(4, 0)}));
}

TEST(Grouped, FailsWithTheFirstGroupThatCannotBeCombined) {
    const auto result =
        grouped({microphone(tagged(mono48k(), 3, 1)), microphone(tagged(stereo48k(), 3, 1))});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), 4);
}

TEST(Combined, OfTwoInputsFailsNamingBoth) {
    const auto result =
        combined({microphone(tagged(mono48k(), 3, 1)), speaker(tagged(mono48k(), 3, 1))});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedInputTypes>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->inputTypes,
                testing::UnorderedElementsAre(AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER));
}

TEST(Combined, OfAnEmptyListFailsWithNoInputs) {
    const auto result = combined({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E(E::MismatchedInputTypes{}));
}

TEST(Combined, OfTwoSpeakersFailsNamingBoth) {
    auto odd = microphone(tagged(mono48k(), 3, 1));
    odd.source = SpeechSource::others;
    const auto result = combined({microphone(tagged(mono48k(), 3, 1)), odd});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedSpeechSources>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->sources,
                testing::UnorderedElementsAre(SpeechSource::me, SpeechSource::others));
}

TEST(Combined, OfBuffersWithoutFramesIsAnEmptyBuffer) {
    const auto result = combined({speaker(tagged(mono16k(), 0, 1))});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pcmBuffer->frameLength(), 0u);
}

TEST(Concatenate, OfTwoFormatsFailsNamingBoth) {
    const auto result =
        concatenate({tagged(mono48k(), 1, 0), tagged(mono16k(), 1, 0), tagged(mono48k(), 1, 0)});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedFormats>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->formats, testing::UnorderedElementsAre(mono48k(), mono16k()));
}

TEST(Concatenate, JoinsFramesInOrderIntoExactlyTheTotal) {
    const auto first = tagged(mono48k(), 1024, 1);
    const auto second = tagged(mono48k(), 2048, 2);
    const auto result = concatenate({first, second});
    ASSERT_TRUE(result && *result);
    const auto& joined = **result;
    EXPECT_EQ(joined.frameCapacity(), 3072u);
    EXPECT_EQ(joined.frameLength(), 3072u);
    auto expected = channelValues(*first, 0);
    const auto tail = channelValues(*second, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(channelValues(joined, 0), expected);
}

TEST(Concatenate, CopiesEveryChannelOfEveryLayout) {
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
        const auto format = *Format::create(CommonFormat::float32, 48000, 2, interleaved);
        const auto result = concatenate({tagged(format, 2, 1), tagged(format, 1, 2)});
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(channelValues(**result, 0), (std::vector<float>{T(1, 0), T(1, 1), T(2, 0)}));
        EXPECT_EQ(channelValues(**result, 1),
                  (std::vector<float>{T(1, 0, 1), T(1, 1, 1), T(2, 0, 1)}));
    }
}

TEST(Concatenate, FailsForEmptyListNullEntryAndIntegerSamples) {
    EXPECT_EQ(concatenate({}).error(), E(E::BufferArrayIsEmpty{}));
    EXPECT_EQ(concatenate({tagged(mono48k(), 1, 0), nullptr}).error(),
              E(E::MissingChannelDataInSourceBuffer{}));
    const auto int16 = *Format::create(CommonFormat::int16, 16000, 1, false);
    EXPECT_EQ(concatenate({constantBuffer(int16, 4, 7)}).error(),
              E(E::MissingChannelDataInDestinationBuffer{}));
}

struct AppendCase {
    std::string what;
    std::uint32_t destinationCapacity;
    std::uint32_t destinationLength;
    std::uint32_t sourceLength;
    std::int64_t startingFrame;
    std::uint32_t frameCount;
    BufferCombinationError expected;
};

class AppendFails : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendFails, WithTheFirstFailedCheck) {
    const auto& c = GetParam();
    auto destination = PCMBuffer::create(mono48k(), c.destinationCapacity);
    destination->setFrameLength(c.destinationLength);
    const auto source = tagged(mono48k(), c.sourceLength, 1);
    const auto result = detail::append(*destination, *source, c.startingFrame, c.frameCount);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(destination->frameLength(), c.destinationLength);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendFails,
    testing::Values(
        AppendCase{"range past the source", 1000, 0, 100, 10, 100,
                   E::InsufficientFramePosition{10, 100, 100}},
        AppendCase{"negative start", 1000, 0, 100, -1, 1, E::InsufficientFramePosition{-1, 1, 100}},
        AppendCase{"destination too small", 150, 100, 100, 0, 100,
                   E::InsufficientFrameCapacity{200, 150}},
        AppendCase{"position checked before capacity", 10, 0, 100, 50, 100,
                   E::InsufficientFramePosition{50, 100, 100}},
        AppendCase{
            "huge count", 10, 10, 100, 0, std::numeric_limits<std::uint32_t>::max(),
            E::InsufficientFramePosition{0, std::numeric_limits<std::uint32_t>::max(), 100}}),
    zp::test::NameFromWhat{});

TEST(Append, RefusesASourceOfAnotherFormat) {
    auto destination = PCMBuffer::create(mono48k(), 10);
    const auto source = tagged(stereo48k(), 5, 1);
    EXPECT_EQ(detail::append(*destination, *source, 0, 5).error(),
              E(E::InvalidFormat{stereo48k()}));
}

TEST(Append, CopiesARangeAfterTheFramesAlreadyThere) {
    auto destination = PCMBuffer::create(mono48k(), 10);
    ASSERT_TRUE(detail::append(*destination, *tagged(mono48k(), 5, 1), 0, 2));
    ASSERT_TRUE(detail::append(*destination, *tagged(mono48k(), 5, 2), 3, 2));
    EXPECT_EQ(channelValues(*destination, 0),
              (std::vector<float>{T(1, 0), T(1, 1), T(2, 3), T(2, 4)}));
}

}  // namespace
}  // namespace ZPAudioCapture::test
