#pragma once

// The shape of PCM samples: what one sample is, how many arrive per second,
// how many channels there are and whether the channels share one block.
// A `Format` can only be made through `create`, so every one that exists
// describes something a buffer can hold, but for `noDevice`.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

enum class CommonFormat {
    float32,  // 32-bit float, nominally in [-1, 1]
    int16,    // 16-bit signed integer, native byte order
};

class Format {
  public:
    // Refuses (gives none for) a sample rate that is not a positive finite
    // number and a channel count outside 1...kMaxChannelCount.
    static std::optional<Format> create(CommonFormat commonFormat, double sampleRate,
                                        std::uint32_t channelCount, bool interleaved);

    // 32-bit float, non-interleaved: the form captured audio is handled in.
    static std::optional<Format> standard(double sampleRate, std::uint32_t channelCount);

    // 0 Hz and no channels, in the standard form: what an input node reports
    // while there is no input device. No buffer can hold it.
    static Format noDevice() { return Format(CommonFormat::float32, 0, 0, false); }

    static constexpr std::uint32_t kMaxChannelCount = 64;

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return interleaved_; }

    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const;

    // "2 ch, 48000 Hz, Float32, non-interleaved"
    std::string description() const;

    // Equal when all four properties are equal; mono interleaved and mono
    // non-interleaved are different formats.
    friend bool operator==(const Format&, const Format&) = default;

  private:
    Format(CommonFormat commonFormat, double sampleRate, std::uint32_t channelCount,
           bool interleaved)
        : commonFormat_(commonFormat),
          sampleRate_(sampleRate),
          channelCount_(channelCount),
          interleaved_(interleaved) {}

    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace platform::audio
