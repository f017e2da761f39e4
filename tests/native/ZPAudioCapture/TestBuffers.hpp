/*
 * Gives the buffer tests one way to build buffers and read them back whatever their layout or
 * sample type. It also tags buffers with the input and speech source the pipeline expects, and
 * measures a signal's level and its power at one frequency. Functions are inline and formats are
 * function-local statics, so every test file that includes this shares the same format objects.
 */
#pragma once

// Buffers, signals and a log recorder shared by the buffer tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "support/PCMBuffers.hpp"

namespace ZPAudioCapture::test {

using platform::audio::CommonFormat;
using platform::audio::Format;
using platform::audio::PCMBuffer;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using ZPCore::SpeechSource;

using zp::test::makeBuffer;
using zp::test::SampleFunction;

inline std::shared_ptr<PCMBuffer> constantBuffer(const Format& format, std::uint32_t frames,
                                                 float value) {
    return makeBuffer(format, frames, [=](auto, auto) { return value; });
}

// Frame k of channel c, as a float, whatever the layout.
inline float sampleAt(const PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
    const bool interleaved = buffer.format().isInterleaved();
    // Interleaved data lives in block 0 at frame*stride + channel; separate blocks keep each
    // channel in its own block at frame*stride. For interleaved stereo with stride 2, channel 1 of
    // frame 3 is at 3*2 + 1 = 7.
    const std::size_t at = std::size_t{frame} * buffer.stride() + (interleaved ? channel : 0);
    const std::uint32_t block = interleaved ? 0 : channel;
    // Float data is read when present. Otherwise the int16 value is converted without scaling, so
    // 3000 reads as 3000.0.
    return buffer.floatChannelData() ? buffer.floatChannelData()[block][at]
                                     : buffer.int16ChannelData()[block][at];
}

inline std::vector<float> channelValues(const PCMBuffer& buffer, std::uint32_t channel) {
    std::vector<float> values;
    // Only frameLength frames are read, not the capacity, so a buffer whose length is unset gives
    // an empty vector.
    for (std::uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        values.push_back(sampleAt(buffer, channel, frame));
    }
    return values;
}

inline AttributedAudioBuffer microphone(std::shared_ptr<PCMBuffer> pcm, double date = 0) {
    // Microphone audio is attributed to me and speaker audio to others; the date defaults to zero.
    return {AUDIO_INPUT_MICROPHONE, SpeechSource::me, std::move(pcm), date};
}

inline AttributedAudioBuffer speaker(std::shared_ptr<PCMBuffer> pcm, double date = 0) {
    return {AUDIO_INPUT_SPEAKER, SpeechSource::others, std::move(pcm), date};
}

inline const Format& stereo48k() {
    static const Format format = *Format::standard(48000, 2);
    return format;
}
inline const Format& mono16k() {
    static const Format format = *Format::standard(16000, 1);
    return format;
}

// Power of `values` at `frequency` (Goertzel), normalised so that a full-length
// sine of amplitude A gives about A^2 / 2.
inline double tonePower(const std::vector<float>& values, double frequency, double sampleRate) {
    // w is the target frequency's angle per sample: 440 Hz at 16 kHz gives 2π·440/16000 ≈ 0.173
    // rad.
    const double w = 2 * M_PI * frequency / sampleRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float value : values) {
        const double s0 = value + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The last two states give the squared magnitude of the DFT term at w. For a whole sine that
    // magnitude is about A·n/2, so 2·power/n² is about A²/2.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(values.size());
    return 2 * power / (n * n);
}

inline double rms(const std::vector<float>& values) {
    double sum = 0;
    for (float value : values)
        sum += double(value) * value;
    // Empty input gives NaN, since a sum of 0 is divided by a size of 0.
    return std::sqrt(sum / values.size());
}

}  // namespace ZPAudioCapture::test
