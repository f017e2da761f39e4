#include "platform/audio/PCMBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace platform::audio {
namespace {

TEST(PCMBuffer, NonInterleavedHasOneBlockPerChannel) {
    auto buffer = PCMBuffer::create(*Format::standard(48000, 3), 100);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->blockCount(), 3u);
    EXPECT_EQ(buffer->stride(), 1u);
    EXPECT_EQ(buffer->blockByteCapacity(), 400u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);
    // Blocks do not overlap: writing one leaves the next untouched.
    std::fill_n(buffer->floatChannelData()[0], 100, 1.0f);
    EXPECT_EQ(buffer->floatChannelData()[1][0], 0.0f);
}

TEST(PCMBuffer, InterleavedHasOneBlockWithTheChannelsSideBySide) {
    auto buffer = PCMBuffer::create(*Format::create(CommonFormat::int16, 16000, 2, true), 10);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->blockCount(), 1u);
    EXPECT_EQ(buffer->stride(), 2u);
    EXPECT_EQ(buffer->blockByteCapacity(), 40u);
    EXPECT_EQ(buffer->floatChannelData(), nullptr);
    ASSERT_NE(buffer->int16ChannelData(), nullptr);
}

TEST(PCMBuffer, StartsEmptyAndZeroFilled) {
    auto buffer = PCMBuffer::create(*Format::standard(44100, 2), 4096);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(buffer->frameCapacity(), 4096u);
    for (std::uint32_t block = 0; block < 2; ++block) {
        const float* samples = buffer->floatChannelData()[block];
        EXPECT_TRUE(std::all_of(samples, samples + 4096, [](float s) { return s == 0.0f; }));
    }
}

TEST(PCMBuffer, FrameLengthStaysWithinCapacity) {
    auto buffer = PCMBuffer::create(*Format::standard(48000, 1), 10);
    EXPECT_TRUE(buffer->setFrameLength(10));
    EXPECT_FALSE(buffer->setFrameLength(11));
    EXPECT_EQ(buffer->frameLength(), 10u);
}

TEST(PCMBuffer, ZeroCapacityIsAValidEmptyBuffer) {
    auto buffer = PCMBuffer::create(*Format::standard(48000, 2), 0);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 0u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    EXPECT_NE(buffer->floatChannelData()[1], nullptr);
}

TEST(PCMBuffer, AbsurdCapacityGivesNone) {
    const auto format = *Format::standard(48000, Format::maxChannelCount);
    EXPECT_FALSE(PCMBuffer::create(format, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace
}  // namespace platform::audio
