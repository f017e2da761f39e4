/*
 * Tests three per-window helpers: the one that reads float samples out of a PCM buffer, the one
 * that classifies a buffer as speech, silence or undetermined, and the one that picks one buffer
 * from a window of attributed buffers. The classify cases place the threshold between 0.005 and
 * 0.0051 on the signed maximum. The parameterised Merge cases check which input wins and that the
 * winner is the original object. A last test checks the single info line logged when there is
 * nothing to merge.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Merge.hpp"
#include "support/CaseName.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture::test {
namespace {

// Function-local statics build each format once, so returned references stay valid across tests.
// Dereferencing assumes the factory succeeds for these values.
const Format& mono48k() {
    static const Format format = *Format::standard(48000, 1);
    return format;
}
const Format& int16Mono() {
    static const Format format = *Format::create(CommonFormat::int16, 16000, 1, false);
    return format;
}

// A buffer whose largest sample is `peak`, the others well below it.
std::shared_ptr<PCMBuffer> peaking(const Format& format, float peak, std::uint32_t frames = 320) {
    // With the default 320 frames, the peak sits at frame 160 and every other sample is peak - 1.
    // For peaks below 1 the rest are negative, so the signed maximum is exactly the peak.
    return makeBuffer(format, frames,
                      [=](auto, auto frame) { return frame == frames / 2 ? peak : peak - 1.0f; });
}

TEST(Samples, OfIntegerSamplesIsNone) {
    // An int16 buffer has no float view, so samples() gives nothing rather than converting.
    EXPECT_FALSE(samples(*constantBuffer(int16Mono(), 10, 3)));
}

TEST(Samples, OfEachLayout) {
    // Each sample encodes its position as channel*100 + frame, so the expected vectors show which
    // samples are read and in what order. Interleaved stereo yields frame 0 of both channels, then
    // frame 1.
    const auto value = [](auto channel, auto frame) { return float(channel * 100 + frame); };
    EXPECT_EQ(*samples(*makeBuffer(mono48k(), 3, value)), (std::vector<float>{0, 1, 2}));
    const auto interleaved = *Format::create(CommonFormat::float32, 48000, 2, true);
    EXPECT_EQ(*samples(*makeBuffer(interleaved, 2, value)), (std::vector<float>{0, 100, 1, 101}));
    // Separate blocks: the first channel's frames and nothing past them.
    EXPECT_EQ(*samples(*makeBuffer(stereo48k(), 2, value)), (std::vector<float>{0, 1}));
}

TEST(Classify, UsesTheSignedMaximum) {
    // 0.0051 is speech and 0.005 is silence, so a maximum equal to the threshold counts as
    // silence.
    EXPECT_EQ(classify(peaking(mono48k(), 0.0051f).get()), BufferClassification::speech);
    EXPECT_EQ(classify(peaking(mono48k(), 0.005f).get()), BufferClassification::silence);
    // Loud but entirely negative: its largest value is below the threshold.
    EXPECT_EQ(classify(constantBuffer(mono48k(), 100, -0.9f).get()), BufferClassification::silence);
    // Wherever the one loud sample sits, it is found.
    for (std::uint32_t frames : {1u, 7u, 8u, 13u, 64u}) {
        // Lengths 1, 7, 8, 13 and 64, with the loud sample at every index, cover first, last and
        // odd-sized tails.
        for (std::uint32_t at = 0; at < frames; ++at) {
            const auto buffer = makeBuffer(mono48k(), frames,
                                           [=](auto, auto f) { return f == at ? 0.01f : -0.5f; });
            EXPECT_EQ(classify(buffer.get()), BufferClassification::speech) << frames << " " << at;
        }
    }
    // A freshly created buffer with no frames written, and an int16 buffer, both give undetermined
    // rather than silence.
    EXPECT_EQ(classify(PCMBuffer::create(mono48k(), 100).get()),
              BufferClassification::undetermined);
    EXPECT_EQ(classify(constantBuffer(int16Mono(), 10, 3000).get()),
              BufferClassification::undetermined);
}

// Which input the merged result should come from. None means mergeBuffers gives no value.
enum class Chosen { microphone, speaker, none };

struct MergeCase {
    std::string what;
    std::vector<AttributedAudioBuffer> buffers;
    Chosen expected;
};

class Merge : public testing::TestWithParam<MergeCase> {};

TEST_P(Merge, ChoosesOneWholeBuffer) {
    const auto& c = GetParam();
    const auto chosen = mergeBuffers(c.buffers);
    if (c.expected == Chosen::none) {
        EXPECT_FALSE(chosen);
        return;
    }
    ASSERT_TRUE(chosen);
    const auto input = c.expected == Chosen::speaker ? AUDIO_INPUT_SPEAKER : AUDIO_INPUT_MICROPHONE;
    EXPECT_EQ(chosen->inputType, input);
    // Every case has at most one buffer of each input type, so the first match is the only one.
    const auto original = std::find_if(c.buffers.begin(), c.buffers.end(),
                                       [&](const auto& b) { return b.inputType == input; });
    // The very object, not a copy or a mix.
    EXPECT_EQ(chosen->pcmBuffer, original->pcmBuffer);
}

// The speaker buffer is skipped when it is null or not float. It loses to the microphone only when
// it is silence and the microphone has speech. An empty, undetermined speaker buffer is kept, and
// so is one in a window where both sides are silent. List order does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    testing::Values(
        MergeCase{"threshold itself is silence",
                  {speaker(peaking(mono16k(), 0.005f)), microphone(peaking(mono48k(), 0.2f))},
                  Chosen::microphone},
        MergeCase{"just above threshold keeps system audio",
                  {speaker(peaking(mono16k(), 0.0051f)), microphone(peaking(mono48k(), 0.2f))},
                  Chosen::speaker},
        MergeCase{"system audio first in list or not",
                  {microphone(peaking(mono48k(), 0.2f)), speaker(peaking(mono16k(), 0.0051f))},
                  Chosen::speaker},
        MergeCase{
            "negative loud system audio is silence",
            {speaker(constantBuffer(mono16k(), 320, -0.9f)), microphone(peaking(mono48k(), 0.2f))},
            Chosen::microphone},
        MergeCase{"both silent keeps system audio",
                  {microphone(peaking(mono48k(), 0.001f)), speaker(peaking(mono16k(), 0.001f))},
                  Chosen::speaker},
        MergeCase{"empty system audio is undetermined and stays",
                  {speaker(PCMBuffer::create(mono16k(), 0)), microphone(peaking(mono48k(), 0.2f))},
                  Chosen::speaker},
        MergeCase{
            "silent microphone alone", {microphone(peaking(mono48k(), 0.0f))}, Chosen::microphone},
        MergeCase{
            "system audio without float data is skipped",
            {speaker(constantBuffer(int16Mono(), 320, 0)), microphone(peaking(mono48k(), 0.0f))},
            Chosen::microphone},
        MergeCase{"null buffer is skipped",
                  {speaker(nullptr), microphone(peaking(mono48k(), 0.0f))},
                  Chosen::microphone},
        MergeCase{"empty list", {}, Chosen::none}),
    zp::test::NameFromWhat{});

TEST(MergeLogging, NoFloatDataLogsAndGivesNothing) {
    // Cleared first so lines logged by earlier tests are not counted.
    zp::test::LogCapture::shared().clear();
    // A lone int16 speaker buffer leaves nothing mergeable: no result, and exactly one info line
    // under the Merge label.
    EXPECT_FALSE(mergeBuffers({speaker(constantBuffer(int16Mono(), 10, 1))}));
    const auto lines = zp::test::LogCapture::shared().lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].label, "AVAudioPCMBuffer+Merge");
    EXPECT_EQ(lines[0].level, ZPInstrumentation::Level::info);
    EXPECT_EQ(lines[0].message, "No buffers to merge");
}

}  // namespace
}  // namespace ZPAudioCapture::test
