#pragma once

// PCM buffers filled from a function of channel and frame, in any layout, for
// the tests of the audio platform and of the capture engine's buffers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"

namespace zp::test {

using platform::audio::Format;
using platform::audio::PCMBuffer;

using SampleFunction = std::function<float(std::uint32_t channel, std::uint32_t frame)>;

inline std::shared_ptr<PCMBuffer> makeBuffer(const Format& format, std::uint32_t frames,
                                             const SampleFunction& sample) {
    auto buffer = PCMBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    const std::uint32_t stride = buffer->stride();
    for (std::uint32_t channel = 0; channel < format.channelCount(); ++channel) {
        const std::uint32_t block = format.isInterleaved() ? 0 : channel;
        const std::uint32_t offset = format.isInterleaved() ? channel : 0;
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            const std::size_t at = std::size_t{frame} * stride + offset;
            if (buffer->floatChannelData()) {
                buffer->floatChannelData()[block][at] = sample(channel, frame);
            } else {
                buffer->int16ChannelData()[block][at] =
                    static_cast<std::int16_t>(sample(channel, frame));
            }
        }
    }
    return buffer;
}

}  // namespace zp::test
