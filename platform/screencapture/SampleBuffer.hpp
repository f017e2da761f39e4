#pragma once

// A captured media sample buffer as the system-audio stream hands it over: a
// description of the sample layout and one buffer of bytes in that layout.
// Either part may be missing when the stream delivered something that is not
// audio, or could not describe it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace platform::screencapture {

struct AudioStreamDescription {
    double sampleRate = 0;
    bool isFloat = true;  // 32-bit float samples; otherwise signed integers
    bool isNonInterleaved = false;
    // Bytes of one frame within one buffer: every channel's sample when
    // interleaved, a single channel's when not.
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::vector<std::byte> data;  // its size is the buffer's byte size
};

struct SampleBuffer {
    std::optional<AudioStreamDescription> formatDescription;
    std::optional<AudioBuffer> audioBuffer;

    // Interleaved 32-bit float frames, the layout the sound server records in.
    static SampleBuffer interleavedFloat(double sampleRate, std::uint32_t channels,
                                         const float* samples, std::size_t frameCount) {
        std::vector<std::byte> bytes(frameCount * channels * sizeof(float));
        if (!bytes.empty())
            std::memcpy(bytes.data(), samples, bytes.size());
        return interleavedFloat(sampleRate, channels, std::move(bytes));
    }

    // The same from bytes already in that layout, which become the buffer's
    // data as they are.
    static SampleBuffer interleavedFloat(double sampleRate, std::uint32_t channels,
                                         std::vector<std::byte> bytes) {
        SampleBuffer buffer;
        buffer.formatDescription = AudioStreamDescription{
            sampleRate, true, false, static_cast<std::uint32_t>(channels * sizeof(float)),
            channels,   32};
        buffer.audioBuffer = AudioBuffer{channels, std::move(bytes)};
        return buffer;
    }
};

}  // namespace platform::screencapture
