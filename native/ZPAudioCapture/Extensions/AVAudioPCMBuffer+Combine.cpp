/*
 * Joins PCM buffers into one. concatenate() checks the list (not empty, no null entries, a single
 * shared format), sums the frame lengths, takes one buffer of that capacity from the pool or the
 * platform, and calls detail::append() for each buffer in order. append() checks format, range,
 * capacity and channel pointers before it copies anything, then moves the destination's frame
 * length forward, so each call lands after the frames of the call before it.
 */
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Combine.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ZPAudioCapture {

using platform::audio::CommonFormat;
using platform::audio::Format;
using platform::audio::PCMBuffer;

namespace {
using Error = BufferCombinationError;

// Clamps a 64-bit count to the uint32 maximum, so an error reports 2^32 + 5 needed frames as
// 4294967295 rather than wrapping to 5.
std::uint32_t saturated(std::uint64_t count) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

namespace detail {

tl::expected<void, BufferCombinationError> append(PCMBuffer& destination, const PCMBuffer& source,
                                                  std::int64_t startingFrame,
                                                  std::uint32_t frameCount) {
    if (!(source.format() == destination.format())) {
        return tl::unexpected(Error(Error::InvalidFormat{source.format()}));
    }
    // A negative start would read before the source's first frame.
    if (startingFrame < 0 ||
        startingFrame + std::int64_t{frameCount} > std::int64_t{source.frameLength()}) {
        return tl::unexpected(Error(
            Error::InsufficientFramePosition{startingFrame, frameCount, source.frameLength()}));
    }
    // Summed in 64 bits. A length of 4000000000 plus 500000000 frames would wrap in 32 bits; here
    // it stays 4500000000 and fails the capacity check.
    const std::uint64_t needed = std::uint64_t{destination.frameLength()} + frameCount;
    if (needed > destination.frameCapacity()) {
        return tl::unexpected(Error(
            Error::InsufficientFrameCapacity{saturated(needed), destination.frameCapacity()}));
    }
    if (!destination.floatChannelData()) {
        return tl::unexpected(Error(Error::MissingChannelDataInDestinationBuffer{}));
    }
    if (!source.floatChannelData()) {
        return tl::unexpected(Error(Error::MissingChannelDataInSourceBuffer{}));
    }
    // Every block, not only the first: for a non-interleaved buffer of several
    // channels the other channels would otherwise come out silent.
    const std::size_t stride = destination.stride();
    // Offsets count floats, stride per frame. With stride 2, appending 100 frames from frame 10
    // onto 50 existing frames copies 200 floats from float 20 to float 100 of each block.
    const std::size_t from = static_cast<std::size_t>(startingFrame) * stride;
    const std::size_t to = std::size_t{destination.frameLength()} * stride;
    const std::size_t count = std::size_t{frameCount} * stride;
    for (std::uint32_t block = 0; block < destination.blockCount(); ++block) {
        std::memcpy(destination.floatChannelData()[block] + to,
                    source.floatChannelData()[block] + from, count * sizeof(float));
    }
    // Raised only after the copy, so the next append writes after these frames.
    destination.setFrameLength(destination.frameLength() + frameCount);
    return {};
}

}  // namespace detail

tl::expected<std::shared_ptr<PCMBuffer>, BufferCombinationError> concatenate(
    const std::vector<std::shared_ptr<PCMBuffer>>& buffers, WindowBufferPool* pool) {
    if (buffers.empty())
        return tl::unexpected(Error(Error::BufferArrayIsEmpty{}));
    // Checked before the format loop below, which dereferences every entry.
    if (std::find(buffers.begin(), buffers.end(), nullptr) != buffers.end()) {
        return tl::unexpected(Error(Error::MissingChannelDataInSourceBuffer{}));
    }
    std::vector<Format> formats;
    std::uint64_t total = 0;
    for (const auto& buffer : buffers) {
        // A linear search keeps the distinct formats in first-seen order. Any count other than one
        // fails.
        if (std::find(formats.begin(), formats.end(), buffer->format()) == formats.end()) {
            formats.push_back(buffer->format());
        }
        total += buffer->frameLength();
    }
    if (formats.size() != 1) {
        return tl::unexpected(Error(Error::MismatchedFormats{std::move(formats)}));
    }
    // More frames than a buffer can count is a buffer the platform cannot make.
    if (total > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    const auto capacity = static_cast<std::uint32_t>(total);
    auto result =
        pool ? pool->make(formats.front(), capacity) : PCMBuffer::create(formats.front(), capacity);
    // A buffer that cannot be made gives a null result, not an error; combined() turns that into
    // bufferArrayIsEmpty.
    if (!result)
        return nullptr;
    for (const auto& buffer : buffers) {
        // Each buffer is appended whole, from frame 0; the first failure stops the join.
        if (auto appended = detail::append(*result, *buffer, 0, buffer->frameLength()); !appended) {
            return tl::unexpected(appended.error());
        }
    }
    return result;
}

}  // namespace ZPAudioCapture
