/*
 * Tests how PCMBuffer lays out storage and how it is reused. A non-interleaved format gets one
 * block per channel with stride 1. An interleaved one gets a single block with the channels side
 * by side and stride equal to the channel count. Only the accessor matching the sample type
 * returns data. A new buffer is zero-filled with frame length zero, and setFrameLength refuses
 * lengths past capacity. reshape must give the layout and zeroed contents that create would, keep
 * the same memory when not growing, and change nothing when it refuses.
 */
#include "platform/audio/PCMBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace platform::audio {
namespace {

TEST(PCMBuffer, NonInterleavedHasOneBlockPerChannel) {
    auto buffer = PCMBuffer::create(*Format::standard(48000, 3), 100);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->blockCount(), 3u);
    EXPECT_EQ(buffer->stride(), 1u);
    // 100 frames times 4 bytes per float32 sample, for each block.
    EXPECT_EQ(buffer->blockByteCapacity(), 400u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);
    // Blocks do not overlap: writing one leaves the next untouched.
    std::fill_n(buffer->floatChannelData()[0], 100, 1.0f);
    // Had the blocks overlapped, the fill of channel 0 would show here as 1.0.
    EXPECT_EQ(buffer->floatChannelData()[1][0], 0.0f);
}

TEST(PCMBuffer, InterleavedHasOneBlockWithTheChannelsSideBySide) {
    auto buffer = PCMBuffer::create(*Format::create(CommonFormat::int16, 16000, 2, true), 10);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->blockCount(), 1u);
    EXPECT_EQ(buffer->stride(), 2u);
    // 10 frames times 2 channels times 2 bytes per int16 sample, all in the one block.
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
    // Equal to capacity is allowed; one past it is refused and leaves the length at 10.
    EXPECT_TRUE(buffer->setFrameLength(10));
    EXPECT_FALSE(buffer->setFrameLength(11));
    EXPECT_EQ(buffer->frameLength(), 10u);
}

TEST(PCMBuffer, ZeroCapacityIsAValidEmptyBuffer) {
    auto buffer = PCMBuffer::create(*Format::standard(48000, 2), 0);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameCapacity(), 0u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    // Even with no frames, each channel pointer is non-null.
    EXPECT_NE(buffer->floatChannelData()[1], nullptr);
}

TEST(PCMBuffer, AbsurdCapacityGivesNone) {
    const auto format = *Format::standard(48000, Format::kMaxChannelCount);
    // uint32 max frames at 4 bytes is about 17 GB for each channel, times kMaxChannelCount; create
    // must return none for that.
    EXPECT_FALSE(PCMBuffer::create(format, std::numeric_limits<std::uint32_t>::max()));
}

// Reshaping is how a buffer is made again for the next window without new
// memory; anything it leaves behind of the last window would be heard.
TEST(PCMBuffer, ReshapeGivesWhatCreateGivesInTheStorageItHas) {
    const Format formats[] = {*Format::standard(48000, 1), *Format::standard(48000, 2),
                              *Format::create(CommonFormat::int16, 16000, 2, true)};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.description());
        auto buffer = PCMBuffer::create(format, 100);
        ASSERT_TRUE(buffer);
        for (std::uint32_t block = 0; block < buffer->blockCount(); ++block) {
            // A nonzero pattern in every byte makes any byte that reshape failed to clear show up
            // below.
            std::fill_n(buffer->blockBytes(block), buffer->blockByteCapacity(), std::byte{0x5a});
        }
        buffer->setFrameLength(100);
        const std::byte* storage = buffer->blockBytes(0);

        // 60 shrinks and 100 keeps the first capacity, and 250 grows past it. The pattern is
        // written again after each pass, so every reshape starts from dirty storage.
        for (const std::uint32_t capacity : {60u, 100u, 250u}) {
            SCOPED_TRACE(capacity);
            ASSERT_TRUE(buffer->reshape(capacity));
            const auto fresh = PCMBuffer::create(format, capacity);
            EXPECT_EQ(buffer->format(), format);
            EXPECT_EQ(buffer->frameCapacity(), capacity);
            EXPECT_EQ(buffer->frameLength(), 0u);
            EXPECT_EQ(buffer->blockByteCapacity(), fresh->blockByteCapacity());
            // Not larger than it was: the same memory.
            if (capacity <= 100) {
                EXPECT_EQ(buffer->blockBytes(0), storage);
            }
            for (std::uint32_t block = 0; block < buffer->blockCount(); ++block) {
                // Blocks laid out for the new capacity, each zero-filled.
                EXPECT_EQ(buffer->blockBytes(block) - buffer->blockBytes(0),
                          fresh->blockBytes(block) - fresh->blockBytes(0));
                const std::byte* bytes = buffer->blockBytes(block);
                EXPECT_TRUE(std::all_of(bytes, bytes + buffer->blockByteCapacity(),
                                        [](std::byte b) { return b == std::byte{0}; }));
            }
            for (std::uint32_t block = 0; block < buffer->blockCount(); ++block) {
                std::fill_n(buffer->blockBytes(block), buffer->blockByteCapacity(),
                            std::byte{0x5a});
            }
        }
    }
}

TEST(PCMBuffer, ReshapeBeyondWhatCreateAllowsChangesNothing) {
    const auto format = *Format::standard(48000, Format::kMaxChannelCount);
    auto buffer = PCMBuffer::create(format, 10);
    // A marked sample at the last frame of channel 3 shows whether a refused reshape touched the
    // contents.
    buffer->floatChannelData()[3][9] = 0.25f;
    buffer->setFrameLength(10);
    // Refused like the matching create, so capacity, length and samples must all stay as they
    // were.
    EXPECT_FALSE(buffer->reshape(std::numeric_limits<std::uint32_t>::max()));
    EXPECT_EQ(buffer->frameCapacity(), 10u);
    EXPECT_EQ(buffer->frameLength(), 10u);
    EXPECT_EQ(buffer->floatChannelData()[3][9], 0.25f);
}

}  // namespace
}  // namespace platform::audio
