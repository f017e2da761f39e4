#pragma once

// Converts a stream of PCM buffers from one format to another: sample rate
// (through libsoxr at high quality), channel count (fewer channels keep the
// first ones; nothing is mixed down) and sample type (float to 16-bit integer
// with rounding and clipping, 16-bit to float by scaling).
//
// The converter pulls its input: `convert` calls the input block whenever it
// needs more frames, and keeps whatever part of a buffer it could not use yet
// for the next call. The resampler's filter delay is compensated, so output
// frame k lines up with input time k / outputRate.
//
// Thread contract: one converter is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/error/Error.hpp"

namespace platform::audio {

enum class ConverterInputStatus {
    haveData,     // the returned buffer holds the next frames
    noDataNow,    // nothing now, maybe later: `convert` returns what it has
    endOfStream,  // nothing ever again: the resampler is drained
};

enum class ConverterOutputStatus {
    haveData,     // the output buffer is full; there may be more to come
    inputRanDry,  // the input block had nothing now (or an empty buffer)
    endOfStream,  // everything, including the resampler's tail, is out
    error,        // see the result's error; the output holds what was done
};

// Asked for the next input. `frameCount` is how many input frames would fill
// the rest of the output; a block may hand over more or fewer.
using ConverterInputBlock = std::function<std::shared_ptr<const PCMBuffer>(
    std::uint32_t frameCount, ConverterInputStatus& status)>;

struct ConverterResult {
    ConverterOutputStatus status;
    std::optional<Error> error;  // set with ConverterOutputStatus::error
};

class AudioConverter {
  public:
    // Gives none for a conversion it cannot do: more output channels than input
    // channels, or rates the resampler refuses.
    static std::unique_ptr<AudioConverter> create(const Format& from, const Format& to);

    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const Format& inputFormat() const { return from_; }
    const Format& outputFormat() const { return to_; }

    // Writes converted frames into `output` from its frame 0 until it is full
    // (or the input runs dry or ends) and sets its frame length to the number
    // written. REQUIRES: output.format() == outputFormat(), and every buffer
    // the block hands over is in inputFormat(); either mismatch is an error.
    ConverterResult convert(PCMBuffer& output, const ConverterInputBlock& input);

    static constexpr const char* errorDomain = "platform.audio.AudioConverter";
    enum ErrorCode : std::int64_t {
        inputFormatMismatch = 1,
        outputFormatMismatch = 2,
        missingInputBuffer = 3,
        resamplerFailed = 4,
    };

  private:
    struct Resampler;
    AudioConverter(const Format& from, const Format& to, std::unique_ptr<Resampler> resampler);

    // Converts as much of the pending input as fits; returns an error text of
    // the resampler, or null.
    const char* drainPending(PCMBuffer& output, std::uint32_t& written);
    // Runs the resampler on `frames` planar input frames (`in` null: the input
    // has ended) into `output` from `written` on.
    const char* resample(const float* const* in, std::uint32_t frames, PCMBuffer& output,
                         std::uint32_t& written, std::size_t& used, std::size_t& made);
    const char* flushResampler(PCMBuffer& output, std::uint32_t& written, bool& drained);

    Format from_;
    Format to_;
    std::unique_ptr<Resampler> resampler_;  // none when the rates are equal
    std::shared_ptr<const PCMBuffer> pending_;
    std::uint32_t pendingOffset_ = 0;
    bool inputEnded_ = false;
    bool drained_ = false;
};

}  // namespace platform::audio
