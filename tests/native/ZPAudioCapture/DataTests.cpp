/*
 * Tests toData, which turns an attributed buffer's int16 samples into bytes. It writes two
 * little-endian bytes per sample, covers only the frame length, and interleaves the channels frame
 * by frame. A float buffer or a null buffer gives no data and logs one error line.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture::test {
namespace {

// Reads the bytes back as host-order int16 values. A trailing odd byte is dropped.
std::vector<std::int16_t> asSamples(const Bytes& bytes) {
    std::vector<std::int16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
}

TEST(ToData, GivesTwoBytesPerMonoSample) {
    // The values run from -1600 to 1599, so 3200 frames × 2 bytes = 6400 bytes. Frame 1601 holds
    // 1.
    const auto pcm =
        makeBuffer(zephandorDefault(), 3200, [](auto, auto f) { return float(f) - 1600; });
    const auto bytes = toData(speaker(pcm));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 6400u);
    const auto values = asSamples(*bytes);
    EXPECT_EQ(values.front(), -1600);
    EXPECT_EQ(values[1601], 1);
    EXPECT_EQ(values.back(), 1599);
    // Little-endian, as the web application reads it.
    EXPECT_EQ((*bytes)[2 * 1601], 1);
    EXPECT_EQ((*bytes)[2 * 1601 + 1], 0);
}

TEST(ToData, CoversOnlyTheFrameLength) {
    auto pcm = constantBuffer(zephandorDefault(), 10, 7);
    pcm->setFrameLength(4);
    EXPECT_EQ(toData(speaker(pcm))->size(), 8u);
}

// Each value is channel × 100 + frame, so 0, 100, 1, 101, … shows that the channel blocks were
// interleaved.
TEST(ToData, SeparateChannelBlocksComeOutFrameByFrame) {
    const auto format = *Format::create(CommonFormat::int16, 16000, 2, false);
    const auto pcm = makeBuffer(format, 3, [](auto c, auto f) { return float(c * 100 + f); });
    EXPECT_EQ(asSamples(*toData(microphone(pcm))),
              (std::vector<std::int16_t>{0, 100, 1, 101, 2, 102}));
}

// Covers both a float buffer and a null buffer. The log is cleared on each pass, so each case must
// log exactly its own single line.
TEST(ToData, OfFloatSamplesLogsAndGivesNothing) {
    for (auto pcm :
         {constantBuffer(*Format::standard(16000, 1), 10, 0.1f), std::shared_ptr<PCMBuffer>()}) {
        zp::test::LogCapture::shared().clear();
        EXPECT_FALSE(toData(speaker(pcm)));
        const auto lines = zp::test::LogCapture::shared().lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].label, "AVAudioPCMBuffer+Data");
        EXPECT_EQ(lines[0].level, ZPInstrumentation::Level::error);
        EXPECT_EQ(lines[0].message, "No channel data found in the PCM buffer");
    }
}

}  // namespace
}  // namespace ZPAudioCapture::test
