#pragma once

// A block of PCM samples in one format, shared by reference
// (`std::shared_ptr<PCMBuffer>`): whoever holds it sees the same samples.
//
// Layout: a non-interleaved buffer has one channel-data block per channel, an
// interleaved one a single block with the channels' samples side by side.
// Each block holds frameCapacity() x stride() samples. The whole storage is
// zero-filled at creation, so a frame that nobody wrote reads as silence and
// never as uninitialised memory.
//
// Thread contract: none of its own. A buffer is filled by one thread and then
// handed on; concurrent writers must be serialised by their owner.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/Format.hpp"

namespace platform::audio {

class PCMBuffer {
  public:
    // Gives none when the storage would be absurdly large (more than
    // kMaxSampleCount samples in all) or cannot be allocated. A capacity of 0
    // is allowed: an empty buffer is a real, if short, piece of audio.
    static std::shared_ptr<PCMBuffer> create(const Format& format, std::uint32_t frameCapacity);

    static constexpr std::uint64_t kMaxSampleCount = std::uint64_t{1} << 28;

    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

    const Format& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }

    // REQUIRES: length <= frameCapacity(). Returns false, and changes nothing,
    // otherwise.
    bool setFrameLength(std::uint32_t length);

    // Makes this buffer what create(format(), frameCapacity) would give (that
    // capacity, frame length 0, zero-filled) in the storage it already has,
    // which only grows; so a buffer made again for every window of the same
    // size costs no allocation. Returns false, and changes nothing, where
    // create would give none.
    bool reshape(std::uint32_t frameCapacity);

    // Samples from one frame to the next within a block: the channel count
    // when interleaved, 1 otherwise.
    std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // Number of channel-data blocks: 1 when interleaved, else the channel count.
    std::uint32_t blockCount() const {
        return format_.isInterleaved() ? 1 : format_.channelCount();
    }

    // The blocks as an array of blockCount() pointers, or nullptr when the
    // samples are of the other common format.
    float* const* floatChannelData() {
        return floatBlocks_.empty() ? nullptr : floatBlocks_.data();
    }
    const float* const* floatChannelData() const {
        return floatBlocks_.empty() ? nullptr : floatBlocks_.data();
    }
    std::int16_t* const* int16ChannelData() {
        return int16Blocks_.empty() ? nullptr : int16Blocks_.data();
    }
    const std::int16_t* const* int16ChannelData() const {
        return int16Blocks_.empty() ? nullptr : int16Blocks_.data();
    }

    // Raw view of block `index` (REQUIRES: index < blockCount()), whatever the
    // sample type; blockByteCapacity() bytes long.
    std::byte* blockBytes(std::uint32_t index);
    const std::byte* blockBytes(std::uint32_t index) const;
    std::size_t blockByteCapacity() const {
        return std::size_t{frameCapacity_} * stride() * format_.bytesPerSample();
    }

  private:
    PCMBuffer(const Format& format, std::uint32_t frameCapacity);
    void layOut(std::uint32_t frameCapacity);

    Format format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floatStorage_;
    std::vector<std::int16_t> int16Storage_;
    std::vector<float*> floatBlocks_;
    std::vector<std::int16_t*> int16Blocks_;
};

}  // namespace platform::audio
