/*
 * Turns an attributed buffer's 16-bit samples into bytes. It makes one copy when all channels
 * share one block, and otherwise interleaves the separate channel blocks frame by frame.
 */
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"

#include <cstring>

#include "ZPInstrumentation/Logger.hpp"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

std::optional<Bytes> toData(const AttributedAudioBuffer& buffer) {
    const auto* pcm = buffer.pcmBuffer.get();
    const std::int16_t* const* blocks = pcm ? pcm->int16ChannelData() : nullptr;
    if (!blocks || pcm->format().channelCount() == 0) {
        ZP_LOG_ERROR(logger(), "No channel data found in the PCM buffer");
        return std::nullopt;
    }
    const std::size_t frames = pcm->frameLength();
    const std::size_t channels = pcm->format().channelCount();
    Bytes bytes(frames * channels * sizeof(std::int16_t));
    // A single block is already in frame order. The empty check keeps memcpy off an empty vector's
    // data.
    if (pcm->blockCount() == 1) {
        if (!bytes.empty())
            std::memcpy(bytes.data(), blocks[0], bytes.size());
        return bytes;
    }
    // Separate channel blocks: reading frames x channels samples from the
    // first block alone would run past that channel's frames.
    for (std::size_t frame = 0; frame < frames; ++frame) {
        for (std::size_t channel = 0; channel < channels; ++channel) {
            // Channel c of frame f goes to sample f x channels + c. With 2 channels, frame 3,
            // channel 1 lands at sample 7, which is byte 14.
            std::memcpy(bytes.data() + (frame * channels + channel) * sizeof(std::int16_t),
                        blocks[channel] + frame, sizeof(std::int16_t));
        }
    }
    return bytes;
}

}  // namespace ZPAudioCapture
