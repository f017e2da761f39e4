#pragma once

// Converting a captured buffer to another format (in the pipeline: to
// zephandorDefault).

#include <memory>

#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"
#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/error/Error.hpp"

namespace ZPAudioCapture {

// `buffer` itself when it is already in `format`; otherwise a new buffer of
// capacity frameLength x target rate / source rate (truncated) holding the
// whole of `buffer` converted. Fails with a BufferConversionError
// (unableToCreateBuffer, unableToCreateConverter; unableToConvertToPCMBuffer
// for a null buffer), as its platform::Error, or with the converter's own error.
// With a pool the new buffer comes from it.
platform::Result<std::shared_ptr<platform::audio::PCMBuffer>> convertFormat(
    const std::shared_ptr<platform::audio::PCMBuffer>& buffer,
    const platform::audio::Format& format, WindowBufferPool* pool = nullptr);

}  // namespace ZPAudioCapture
