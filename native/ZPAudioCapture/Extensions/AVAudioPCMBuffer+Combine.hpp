#pragma once

// Joining PCM buffers of one format into one.

#include <cstdint>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "ZPAudioCapture/Extensions/BufferCombinationError.hpp"
#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"
#include "platform/audio/PCMBuffer.hpp"

namespace ZPAudioCapture {

// A new buffer holding every frame of `buffers`, in order, with capacity and
// length equal to their total frame count; every channel of every buffer is
// copied. Gives a null pointer (no error) when no buffer of that size can be
// made. Fails with bufferArrayIsEmpty, with mismatchedFormats (the distinct
// formats) unless all buffers share one format, with
// missingChannelDataInSourceBuffer for a null entry, or with a failure of
// appending. With a pool the new buffer comes from it.
tl::expected<std::shared_ptr<platform::audio::PCMBuffer>, BufferCombinationError> concatenate(
    const std::vector<std::shared_ptr<platform::audio::PCMBuffer>>& buffers,
    WindowBufferPool* pool = nullptr);

namespace detail {

// Appends `frameCount` frames of `source`, from `startingFrame`, after the
// frames of `destination`. Only concatenate() needs it; it is here so that its
// checks can be exercised on their own.
tl::expected<void, BufferCombinationError> append(platform::audio::PCMBuffer& destination,
                                                  const platform::audio::PCMBuffer& source,
                                                  std::int64_t startingFrame,
                                                  std::uint32_t frameCount);

}  // namespace detail

}  // namespace ZPAudioCapture
