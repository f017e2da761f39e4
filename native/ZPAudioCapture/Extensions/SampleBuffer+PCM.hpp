#pragma once

// The PCM form of a media sample buffer of the system-audio stream.

#include <memory>

#include "platform/audio/PCMBuffer.hpp"
#include "platform/screencapture/SampleBuffer.hpp"

namespace ZPAudioCapture {

// A new buffer in the standard format (32-bit float, non-interleaved) at the
// sample buffer's rate and channel count, holding its frames; null when the
// sample buffer has no description or audio buffer, is not 32-bit float, or
// describes a frame size that does not fit its layout. Interleaved frames of
// several channels are split into the channel blocks; a non-interleaved
// description's one audio buffer is the first channel, and the others stay
// silent.
std::shared_ptr<platform::audio::PCMBuffer> pcmBuffer(
    const platform::screencapture::SampleBuffer& sampleBuffer);

}  // namespace ZPAudioCapture
