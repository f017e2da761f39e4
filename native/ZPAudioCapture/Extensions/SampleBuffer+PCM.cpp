/*
 * Turns a system-audio sample buffer into a new standard-format PCM buffer. Each check on the
 * description, audio buffer, sample type and frame size returns null before a buffer is made. The
 * frames are then either split out of interleaved data one channel at a time or copied as one
 * block into the first channel.
 */
#include "ZPAudioCapture/Extensions/SampleBuffer+PCM.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/audio/Format.hpp"

namespace ZPAudioCapture {

using platform::audio::Format;
using platform::audio::PCMBuffer;

std::shared_ptr<PCMBuffer> pcmBuffer(const platform::screencapture::SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.formatDescription)
        return nullptr;
    const auto& description = *sampleBuffer.formatDescription;
    const auto format = Format::standard(description.sampleRate, description.channelsPerFrame);
    if (!format)
        return nullptr;
    if (!sampleBuffer.audioBuffer)
        return nullptr;
    const auto& bytes = sampleBuffer.audioBuffer->data;
    if (description.bytesPerFrame == 0)
        return nullptr;

    // Bytes of other sample types copied into float storage would be noise.
    if (!description.isFloat || description.bitsPerChannel != 32)
        return nullptr;
    const std::uint32_t channels = description.channelsPerFrame;
    // A single channel counts as non-interleaved even when it is not flagged so, so mono data
    // takes the block copy below.
    const bool interleaved = !description.isNonInterleaved && channels > 1;
    // Example: two interleaved channels need 8 bytes per frame; a non-interleaved or mono
    // description needs 4.
    const std::uint32_t expectedBytesPerFrame =
        static_cast<std::uint32_t>(sizeof(float)) * (interleaved ? channels : 1);
    if (description.bytesPerFrame != expectedBytesPerFrame)
        return nullptr;

    // A trailing partial frame is dropped: 4100 bytes at 8 per frame give 512 frames, and the 4
    // left over are ignored.
    const std::size_t frames = bytes.size() / description.bytesPerFrame;
    if (frames > std::numeric_limits<std::uint32_t>::max())
        return nullptr;
    auto buffer = PCMBuffer::create(*format, static_cast<std::uint32_t>(frames));
    if (!buffer)
        return nullptr;
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));

    if (interleaved) {
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            float* block = buffer->floatChannelData()[channel];
            for (std::size_t frame = 0; frame < frames; ++frame) {
                // Frame 3 of channel 1, with two channels, starts at byte (3*2+1)*4 = 28.
                std::memcpy(block + frame,
                            bytes.data() + (frame * channels + channel) * sizeof(float),
                            sizeof(float));
            }
        }
    } else {
        const std::size_t count = std::min(bytes.size(), buffer->blockByteCapacity());
        if (count)
            std::memcpy(buffer->blockBytes(0), bytes.data(), count);
    }
    return buffer;
}

}  // namespace ZPAudioCapture
