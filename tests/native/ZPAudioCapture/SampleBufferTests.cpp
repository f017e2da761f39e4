/*
 * Tests pcmBuffer(), which turns a platform SampleBuffer of float samples into a PCM buffer in the
 * standard format, whose channels sit in separate blocks. The positive cases cover mono,
 * interleaved stereo split per channel, a trailing partial frame, and a non-interleaved
 * description. Each parameterised case spoils one field of an otherwise valid mono sample and
 * expects no buffer at all.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/SampleBuffer+PCM.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using platform::screencapture::AudioStreamDescription;
using platform::screencapture::SampleBuffer;

// A valid 16 kHz interleaved mono float sample; the other tests start from it and change one
// field.
SampleBuffer monoFloat(std::vector<float> samples) {
    return SampleBuffer::interleavedFloat(16000, 1, samples.data(), samples.size());
}

TEST(SampleBufferPCM, MonoFloatBecomesTheStandardFormat) {
    const auto pcm = pcmBuffer(monoFloat({0.1f, -0.2f, 0.3f}));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->format(), *Format::standard(16000, 1));
    EXPECT_EQ(pcm->frameLength(), 3u);
    EXPECT_EQ(channelValues(*pcm, 0), (std::vector<float>{0.1f, -0.2f, 0.3f}));
}

TEST(SampleBufferPCM, InterleavedChannelsAreSplitIntoTheirBlocks) {
    const std::vector<float> frames{1, 10, 2, 20, 3, 30};
    // The last argument counts frames: 3 frames of 2 channels from the six floats.
    const auto pcm = pcmBuffer(SampleBuffer::interleavedFloat(48000, 2, frames.data(), 3));
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->format(), *Format::standard(48000, 2));
    EXPECT_EQ(channelValues(*pcm, 0), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(channelValues(*pcm, 1), (std::vector<float>{10, 20, 30}));
}

TEST(SampleBufferPCM, APartialFrameAtTheEndIsDropped) {
    auto sample = monoFloat({0.5f, 0.25f, 0.125f});
    // Ten bytes hold two whole four-byte float frames plus two stray bytes, so only two frames
    // come out.
    sample.audioBuffer->data.resize(10);
    const auto pcm = pcmBuffer(sample);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(channelValues(*pcm, 0), (std::vector<float>{0.5f, 0.25f}));
}

TEST(SampleBufferPCM, NonInterleavedDescriptionFillsTheFirstChannel) {
    auto sample = monoFloat({0.5f, 0.25f});
    // With two channels marked non-interleaved, the data becomes the first channel's block and the
    // second channel is zero-filled.
    sample.formatDescription->channelsPerFrame = 2;
    sample.formatDescription->isNonInterleaved = true;
    const auto pcm = pcmBuffer(sample);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(channelValues(*pcm, 0), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(channelValues(*pcm, 1), (std::vector<float>{0.0f, 0.0f}));
}

struct RefusedCase {
    std::string what;
    std::function<void(SampleBuffer&)> spoil;
};

class SampleBufferRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(SampleBufferRefused, GivesNoBuffer) {
    auto sample = monoFloat({0.5f, 0.25f});
    GetParam().spoil(sample);
    EXPECT_FALSE(pcmBuffer(sample));
}

// Each spoil breaks exactly one check: a missing piece, a zero size, rate or channel count,
// integer samples, or a bytesPerFrame that disagrees with the channels. For example, 2 bytes
// cannot hold one float channel, and 4 bytes cannot hold two.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleBufferRefused,
    testing::Values(
        RefusedCase{"no format description", [](SampleBuffer& s) { s.formatDescription.reset(); }},
        RefusedCase{"no audio buffer", [](SampleBuffer& s) { s.audioBuffer.reset(); }},
        RefusedCase{"zero bytes per frame",
                    [](SampleBuffer& s) { s.formatDescription->bytesPerFrame = 0; }},
        RefusedCase{"zero sample rate",
                    [](SampleBuffer& s) { s.formatDescription->sampleRate = 0; }},
        RefusedCase{"no channels",
                    [](SampleBuffer& s) { s.formatDescription->channelsPerFrame = 0; }},
        RefusedCase{"integer samples",
                    [](SampleBuffer& s) {
                        // Integer samples are refused even when their 16-bit frame size is
                        // consistent.
                        s.formatDescription->isFloat = false;
                        s.formatDescription->bitsPerChannel = 16;
                        s.formatDescription->bytesPerFrame = 2;
                    }},
        RefusedCase{"frame size that does not fit the layout",
                    [](SampleBuffer& s) { s.formatDescription->bytesPerFrame = 2; }},
        RefusedCase{"stereo frames described as mono sized",
                    [](SampleBuffer& s) { s.formatDescription->channelsPerFrame = 2; }}),
    zp::test::NameFromWhat{});

}  // namespace
}  // namespace ZPAudioCapture::test
