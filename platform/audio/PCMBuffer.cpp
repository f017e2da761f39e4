#include "platform/audio/PCMBuffer.hpp"

#include <new>

namespace platform::audio {

std::shared_ptr<PCMBuffer> PCMBuffer::create(const Format& format, std::uint32_t frameCapacity) {
    if (format.channelCount() == 0 || !(format.sampleRate() > 0))
        return nullptr;
    const std::uint64_t samples = std::uint64_t{frameCapacity} * format.channelCount();
    if (samples > kMaxSampleCount)
        return nullptr;
    try {
        return std::shared_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

PCMBuffer::PCMBuffer(const Format& format, std::uint32_t frameCapacity) : format_(format) {
    layOut(frameCapacity);
}

void PCMBuffer::layOut(std::uint32_t frameCapacity) {
    const std::size_t perBlock = std::size_t{frameCapacity} * stride();
    // Never an empty vector: even a buffer of no frames hands out valid
    // (non-null) block addresses, so copying zero samples is well defined.
    const std::size_t total = perBlock * blockCount() + 1;
    // assign() keeps the storage when it is large enough, and the block lists
    // keep theirs: the format, hence their length, never changes.
    floatBlocks_.clear();
    int16Blocks_.clear();
    if (format_.commonFormat() == CommonFormat::float32) {
        floatStorage_.assign(total, 0.0f);
        for (std::uint32_t block = 0; block < blockCount(); ++block) {
            floatBlocks_.push_back(floatStorage_.data() + block * perBlock);
        }
    } else {
        int16Storage_.assign(total, 0);
        for (std::uint32_t block = 0; block < blockCount(); ++block) {
            int16Blocks_.push_back(int16Storage_.data() + block * perBlock);
        }
    }
    frameCapacity_ = frameCapacity;
    frameLength_ = 0;
}

bool PCMBuffer::reshape(std::uint32_t frameCapacity) {
    const std::uint64_t samples = std::uint64_t{frameCapacity} * format_.channelCount();
    if (samples > kMaxSampleCount)
        return false;
    const std::size_t needed = std::size_t{frameCapacity} * stride() * blockCount() + 1;
    // Growing is the only step that can fail; done first, it leaves the
    // buffer as it was when it does.
    try {
        if (format_.commonFormat() == CommonFormat::float32) {
            floatStorage_.reserve(needed);
        } else {
            int16Storage_.reserve(needed);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    layOut(frameCapacity);
    return true;
}

bool PCMBuffer::setFrameLength(std::uint32_t length) {
    if (length > frameCapacity_)
        return false;
    frameLength_ = length;
    return true;
}

std::byte* PCMBuffer::blockBytes(std::uint32_t index) {
    if (!floatBlocks_.empty())
        return reinterpret_cast<std::byte*>(floatBlocks_.at(index));
    return reinterpret_cast<std::byte*>(int16Blocks_.at(index));
}

const std::byte* PCMBuffer::blockBytes(std::uint32_t index) const {
    return const_cast<PCMBuffer*>(this)->blockBytes(index);
}

}  // namespace platform::audio
