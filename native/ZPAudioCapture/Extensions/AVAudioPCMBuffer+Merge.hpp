#pragma once

// Choosing one buffer of a window by a speech/silence rule that prefers
// system audio. Samples of different sources are never mixed.

#include <optional>
#include <vector>

#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "platform/audio/PCMBuffer.hpp"

namespace ZPAudioCapture {

// A buffer whose largest sample is above this is speech.
inline constexpr float kSpeechThreshold = 0.005f;

enum class BufferClassification { speech, silence, undetermined };

// A copy of the buffer's float samples, or none when it holds no 32-bit float
// data. Interleaved (and mono) buffers give frame length x channel count
// values; a non-interleaved buffer of several channels gives its first
// channel's frames only.
std::optional<std::vector<float>> samples(const platform::audio::PCMBuffer& buffer);

// Undetermined without samples; otherwise speech when the largest sample (the
// signed maximum, not the largest magnitude) exceeds kSpeechThreshold, else
// silence.
BufferClassification classify(const platform::audio::PCMBuffer* buffer);

// One buffer of `buffers` (one per input and speaker), unchanged: the first
// system-audio ("others") buffer with float data, unless it is silence while
// another buffer is speech; without a system-audio buffer, the first buffer
// with float data unless it is silence and a later one is speech. None, logged
// at info, when no buffer holds float data. Never fails.
std::optional<AttributedAudioBuffer> mergeBuffers(
    const std::vector<AttributedAudioBuffer>& buffers);

}  // namespace ZPAudioCapture
