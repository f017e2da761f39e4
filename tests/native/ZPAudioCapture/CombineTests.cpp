/*
 * Tests how captured PCM buffers are joined. grouped splits a window of attributed buffers by
 * input and joins each input's buffers in arrival order, converting a run to 16 kHz float when
 * formats differ within the input. combined refuses mixed input types, speech sources or formats.
 * concatenate joins buffers of one float format, and detail::append copies a frame range after the
 * frames already in a buffer. Most buffers are filled with tagged values that show each sample's
 * buffer, channel and frame. Where conversion makes exact values impossible, tones and their power
 * are checked instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Combine.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using E = BufferCombinationError;

// A function-local static builds the format once. The dereference assumes the 48 kHz mono format
// can be created.
const Format& mono48k() {
    static const Format format = *Format::standard(48000, 1);
    return format;
}

// Frame f of channel c of a buffer tagged `tag` holds tag + c / 2 + f / 10000,
// so that every sample says where it came from.
float tagValue(float tag, std::uint32_t channel, std::uint32_t frame) {
    // For example, tag 3, channel 1, frame 2 gives 3 + 0.5 + 0.0002 = 3.5002. The frame term stays
    // below 0.5 while the frame is under 5000, so channels 0 and 1 of one tag never collide, and
    // neither collides with the next integer tag.
    return tag + float(channel) * 0.5f + float(frame) / 10000;
}

// A buffer of `frames` frames in which every sample is tagValue(tag, channel, frame).
std::shared_ptr<PCMBuffer> tagged(const Format& format, std::uint32_t frames, float tag) {
    return makeBuffer(format, frames,
                      [=](auto channel, auto frame) { return tagValue(tag, channel, frame); });
}

// Shorthand for the expected samples.
float T(float tag, std::uint32_t frame, std::uint32_t channel = 0) {
    return tagValue(tag, channel, frame);
}

// An empty window fails with BufferArrayIsEmpty rather than giving an empty list.
TEST(Grouped, OfAnEmptyListFails) {
    const auto result = grouped({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E(E::BufferArrayIsEmpty{}).toError());
}

// The microphone buffers of 3 and 2 frames must be joined into 5 frames in that order, and the
// speaker's 2 and 1 frames into 3. Each group carries the date of its first buffer: 10 for the
// microphone and 11 for the speaker.
TEST(Grouped, GivesOneBufferPerInputInArrivalOrder) {
    const auto result = grouped(
        {microphone(tagged(mono48k(), 3, 1), 10.0), speaker(tagged(mono16k(), 2, 2), 11.0),
         microphone(tagged(mono48k(), 2, 3), 12.0), speaker(tagged(mono16k(), 1, 4), 13.0)});
    ASSERT_TRUE(result) << result.error().localizedDescription();
    ASSERT_EQ(result->size(), 2u);
    std::optional<AttributedAudioBuffer> mic, sys;
    // The groups are picked by input type, so this test does not depend on the order of the
    // result.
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

// A group whose input device changed within the window: runs of buffers in
// one format each, every run a tone of its own, cut into buffers the way a tap
// delivers them.
struct Run {
    // The format of every buffer in this run.
    Format format;
    // The frame count of each buffer the run is cut into, in order.
    std::vector<std::uint32_t> bufferFrames;
    // The sine frequency in Hz that fills the run.
    double tone;
};
// A named list of runs that form the microphone's part of one window.
struct AcrossFormatsCase {
    std::string what;
    std::vector<Run> runs;
};
// Lets gtest print the case by its name instead of dumping its bytes.
void PrintTo(const AcrossFormatsCase& param, std::ostream* out) {
    *out << param.what;
}

const Format& stereo44k() {
    static const Format format = *Format::standard(44100, 2);
    return format;
}

// A sine of amplitude 0.5 has power 0.5² / 2 = 0.125, the value the tone checks expect.
constexpr float kAmplitude = 0.5f;

// Frames `from` to `from + frames` of a tone that runs on across buffers.
std::shared_ptr<PCMBuffer> toneFrames(const Format& format, std::uint32_t from,
                                      std::uint32_t frames, double tone) {
    // The phase uses `from + frame`, so a run cut into several buffers is one continuous tone with
    // no break at the cuts.
    return makeBuffer(format, frames, [=](auto, std::uint32_t frame) {
        return kAmplitude * float(std::sin(2 * M_PI * tone * (from + frame) / format.sampleRate()));
    });
}

class GroupedAcrossFormats : public testing::TestWithParam<AcrossFormatsCase> {};

TEST_P(GroupedAcrossFormats, JoinsEveryRunAtSixteenKilohertzInArrivalOrder) {
    // System audio of one format arrives between the microphone's buffers.
    std::vector<AttributedAudioBuffer> window;
    // The expected channel 0 of the speaker group: each speaker buffer's samples in window order.
    std::vector<float> systemAudio;
    // Dates rise by one per buffer in window order (100, 101, …), so each group's date shows which
    // buffer came first.
    double date = 100;
    for (const auto& run : GetParam().runs) {
        std::uint32_t from = 0;
        for (const std::uint32_t frames : run.bufferFrames) {
            window.push_back(microphone(toneFrames(run.format, from, frames, run.tone), date++));
            from += frames;
        }
        // The speaker buffer is tagged with the current window size, so each one differs. All of
        // them are stereo 48 kHz, so the speaker group has one format and is joined without
        // conversion.
        const auto system = tagged(stereo48k(), 2, float(window.size()));
        window.push_back(speaker(system, date++));
        for (const float value : channelValues(*system, 0))
            systemAudio.push_back(value);
    }

    const auto result = grouped(window);
    ASSERT_TRUE(result) << result.error().localizedDescription();
    ASSERT_EQ(result->size(), 2u);
    // The window starts with a microphone buffer, so the microphone group is expected at index 0.
    const auto& mic = (*result)[0];
    const auto& sys = (*result)[1];

    EXPECT_EQ(mic.inputType, AUDIO_INPUT_MICROPHONE);
    EXPECT_EQ(mic.source, SpeechSource::me);
    // 100 is the date of the first microphone buffer in the window.
    EXPECT_EQ(mic.createDate, 100.0);
    EXPECT_EQ(mic.pcmBuffer->format(), zephandorDefaultFloat());
    // Every run's audio is there: its duration at 16 kHz, less than a frame
    // lost to each run's rounding.
    std::vector<double> runEnds;
    double exact = 0;
    for (const auto& run : GetParam().runs) {
        std::uint32_t frames = 0;
        for (const std::uint32_t count : run.bufferFrames)
            frames += count;
        // In the first case, 4096 frames at 48 kHz give 4096 × 16000 / 48000 = 1365.33, and 4096
        // frames at 44.1 kHz give 1486.08. That makes exact 2851.41, so the length must be 2850 or
        // 2851.
        exact += frames * 16000.0 / run.format.sampleRate();
        runEnds.push_back(exact);
    }
    EXPECT_LE(double(mic.pcmBuffer->frameLength()), exact);
    // Each run may lose less than one frame to truncation, so the total can fall short of the
    // exact sum by less than the number of runs.
    EXPECT_GT(double(mic.pcmBuffer->frameLength()), exact - double(GetParam().runs.size()));

    // Each run's tone, clear of the joins, where the run's audio belongs.
    const auto values = channelValues(*mic.pcmBuffer, 0);
    // 48 frames at 16 kHz is 3 ms, which leaves out the samples nearest each join where conversion
    // blurs the edges.
    constexpr std::size_t kMargin = 48;
    double runStart = 0;
    for (std::size_t index = 0; index < GetParam().runs.size(); ++index) {
        SCOPED_TRACE("run " + std::to_string(index));
        // The run's slice runs from its truncated start plus the margin to its truncated end less
        // the margin. For the first run of the first case that is frames 48 to 1317.
        const std::vector<float> span(values.begin() + std::size_t(runStart) + kMargin,
                                      values.begin() + std::size_t(runEnds[index]) - kMargin);
        runStart = runEnds[index];
        for (const auto& run : GetParam().runs) {
            // Only the run's own tone may hold power, about 0.125 within 0.01. Each other run's
            // tone must stay below 1e-3, which shows that no run's audio was moved into another
            // run's place. This works because the tones (500, 1200 and 2000 Hz) are all distinct.
            const double power = tonePower(span, run.tone, 16000);
            if (run.tone == GetParam().runs[index].tone) {
                EXPECT_NEAR(power, kAmplitude * kAmplitude / 2, 0.01) << run.tone << " Hz";
            } else {
                EXPECT_LT(power, 1e-3) << run.tone << " Hz";
            }
        }
    }

    // The system audio's group, of one format, is joined exactly as it came.
    EXPECT_EQ(sys.pcmBuffer->format(), stereo48k());
    // The first speaker buffer comes right after the first run's microphone buffers, so its window
    // index equals that run's buffer count.
    EXPECT_EQ(sys.createDate, window[GetParam().runs[0].bufferFrames.size()].createDate);
    // Exact equality holds because the speaker group is not converted.
    EXPECT_EQ(channelValues(*sys.pcmBuffer, 0), systemAudio);
}

// The cases cover both orders of the two formats and a return to the first format, with each run
// cut into buffers of differing sizes.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupedAcrossFormats,
    testing::Values(AcrossFormatsCase{"48 kHz mono then 44.1 kHz stereo",
                                      {{*Format::standard(48000, 1), {2048, 2048}, 500},
                                       {stereo44k(), {4096}, 1200}}},
                    AcrossFormatsCase{"44.1 kHz stereo then 48 kHz mono",
                                      {{stereo44k(), {4096}, 1200},
                                       {*Format::standard(48000, 1), {4096, 1024}, 500}}},
                    AcrossFormatsCase{"there and back",
                                      {{*Format::standard(48000, 1), {4096}, 500},
                                       {stereo44k(), {2048}, 1200},
                                       {*Format::standard(48000, 1), {4096}, 2000}}}),
    zp::test::NameFromWhat{});

// A group that cannot be joined fails the grouping with the first failure met.
struct GroupedFailureCase {
    // Names the case.
    std::string what;
    // A factory, so the window's buffers are built only when the test runs.
    std::function<std::vector<AttributedAudioBuffer>()> window;
    // Only the domain and code of this error are compared, not its payload.
    platform::Error expected;
};
void PrintTo(const GroupedFailureCase& param, std::ostream* out) {
    *out << param.what;
}

class GroupedFails : public testing::TestWithParam<GroupedFailureCase> {};

TEST_P(GroupedFails, WithTheErrorOfTheGroup) {
    const auto result = grouped(GetParam().window());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, GetParam().expected.domain);
    EXPECT_EQ(result.error().code, GetParam().expected.code);
}

// An integer-sample format, which has no float channel data to join.
const Format& int16Mono() {
    static const Format format = *Format::create(CommonFormat::int16, 16000, 1, false);
    return format;
}

// In the first case the speaker group joins fine but the integer microphone group fails, so
// grouping fails as a whole. The second case fails the same way inside a run of two formats. The
// third has a null buffer between two formats and fails with MissingChannelDataInSourceBuffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupedFails,
    testing::Values(
        GroupedFailureCase{"a group without float samples",
                           [] {
                               return std::vector{speaker(tagged(mono48k(), 3, 1)),
                                                  microphone(constantBuffer(int16Mono(), 4, 7))};
                           },
                           E(E::MissingChannelDataInDestinationBuffer{})},
        GroupedFailureCase{"a run without float samples among two formats",
                           [] {
                               return std::vector{microphone(tagged(mono48k(), 3, 1)),
                                                  microphone(constantBuffer(int16Mono(), 4, 7))};
                           },
                           E(E::MissingChannelDataInDestinationBuffer{})},
        GroupedFailureCase{"a missing buffer among two formats",
                           [] {
                               return std::vector{microphone(tagged(mono48k(), 3, 1)),
                                                  microphone(nullptr),
                                                  microphone(tagged(stereo44k(), 3, 1))};
                           },
                           E(E::MissingChannelDataInSourceBuffer{})},
        // At 1 Hz the converted run would be larger than any buffer the
        // platform makes.
        GroupedFailureCase{"a run that cannot be converted",
                           [] {
                               // 20000 frames at 1 Hz become 20000 × 16000 / 1 = 320,000,000
                               // frames at 16 kHz, the capacity named in the expected error.
                               return std::vector{
                                   microphone(tagged(mono48k(), 3, 1)),
                                   microphone(constantBuffer(*Format::standard(1, 1), 20000, 0))};
                           },
                           BufferConversionError(BufferConversionError::UnableToCreateBuffer{
                               zephandorDefaultFloat(), 320000000})}),
    zp::test::NameFromWhat{});

// An empty list fails with BufferArrayIsEmpty rather than giving an empty buffer.
TEST(CombinedAcrossFormats, OfAnEmptyListFails) {
    const auto result = combinedAcrossFormats({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E(E::BufferArrayIsEmpty{}).toError());
}

// The error must list both input types. Their order is not fixed.
TEST(Combined, OfTwoInputsFailsNamingBoth) {
    const auto result =
        combined({microphone(tagged(mono48k(), 3, 1)), speaker(tagged(mono48k(), 3, 1))});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedInputTypes>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->inputTypes,
                testing::UnorderedElementsAre(AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER));
}

// Unlike grouped and concatenate, combined reports an empty list as a mismatch of no input types,
// not as BufferArrayIsEmpty.
TEST(Combined, OfAnEmptyListFailsWithNoInputs) {
    const auto result = combined({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), E(E::MismatchedInputTypes{}));
}

// Both buffers are microphone buffers, but one is relabelled as `others`, so only the speech
// sources differ.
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

// Concatenating two formats is refused all the same: only grouping converts.
TEST(Combined, OfTwoFormatsFailsNamingBoth) {
    const auto result =
        combined({microphone(tagged(mono48k(), 3, 1)), microphone(tagged(stereo44k(), 3, 1))});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedFormats>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->formats, testing::UnorderedElementsAre(mono48k(), stereo44k()));
}

// A group with no frames still succeeds, with length 0.
TEST(Combined, OfBuffersWithoutFramesIsAnEmptyBuffer) {
    const auto result = combined({speaker(tagged(mono16k(), 0, 1))});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pcmBuffer->frameLength(), 0u);
}

// Three buffers in two formats: the error must list 48 kHz once and 16 kHz once, with no duplicate
// for the repeated format.
TEST(Concatenate, OfTwoFormatsFailsNamingBoth) {
    const auto result =
        concatenate({tagged(mono48k(), 1, 0), tagged(mono16k(), 1, 0), tagged(mono48k(), 1, 0)});
    ASSERT_FALSE(result);
    const auto* mismatch = result.error().as<E::MismatchedFormats>();
    ASSERT_TRUE(mismatch);
    EXPECT_THAT(mismatch->formats, testing::UnorderedElementsAre(mono48k(), mono16k()));
}

// The capacity equals the total 1024 + 2048 = 3072 frames, with no spare room.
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

// Both layouts are checked, and channel 1's values carry the 0.5 channel offset, so a channel
// mix-up would show.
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

// Three separate failures: an empty list, a null entry after a valid buffer, and integer samples,
// which concatenate cannot copy.
TEST(Concatenate, FailsForEmptyListNullEntryAndIntegerSamples) {
    EXPECT_EQ(concatenate({}).error(), E(E::BufferArrayIsEmpty{}));
    EXPECT_EQ(concatenate({tagged(mono48k(), 1, 0), nullptr}).error(),
              E(E::MissingChannelDataInSourceBuffer{}));
    const auto int16 = *Format::create(CommonFormat::int16, 16000, 1, false);
    EXPECT_EQ(concatenate({constantBuffer(int16, 4, 7)}).error(),
              E(E::MissingChannelDataInDestinationBuffer{}));
}

// The payload orders, as the cases read: InsufficientFramePosition is {start, count, source
// length} and InsufficientFrameCapacity is {frames needed, capacity}.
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

// A failed append must leave the destination's frame length unchanged.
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

// For the destination case, 100 frames already there plus 100 more need 200 against a capacity of
// 150. In the fourth case both checks fail, and the position error wins. For the huge count, 0 +
// UINT32_MAX frames is still reported as past the source.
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

// The error names the source's format, stereo 48 kHz, not the destination's.
TEST(Append, RefusesASourceOfAnotherFormat) {
    auto destination = PCMBuffer::create(mono48k(), 10);
    const auto source = tagged(stereo48k(), 5, 1);
    EXPECT_EQ(detail::append(*destination, *source, 0, 5).error(),
              E(E::InvalidFormat{stereo48k()}));
}

// The first append copies frames 0 and 1 of tag 1. The second copies frames 3 and 4 of tag 2 into
// positions 2 and 3, right after them.
TEST(Append, CopiesARangeAfterTheFramesAlreadyThere) {
    auto destination = PCMBuffer::create(mono48k(), 10);
    ASSERT_TRUE(detail::append(*destination, *tagged(mono48k(), 5, 1), 0, 2));
    ASSERT_TRUE(detail::append(*destination, *tagged(mono48k(), 5, 2), 3, 2));
    EXPECT_EQ(channelValues(*destination, 0),
              (std::vector<float>{T(1, 0), T(1, 1), T(2, 3), T(2, 4)}));
}

}  // namespace
}  // namespace ZPAudioCapture::test
