/*
 * Converts pulled PCM input to another sample rate, channel count and sample type. convert drives
 * the work: it keeps one pending input buffer and an offset into it, passes it to drainPending
 * until it is used up, and then asks the input block for the next buffer. Once the block reports
 * end of stream, convert calls flushResampler until the resampler gives nothing more. drainPending
 * copies samples directly when the rates match, and otherwise feeds planar float to resample,
 * which wraps soxr_process. The pending buffer, its offset and the inputEnded_/drained_ flags
 * persist between convert calls, so one stream spans many output buffers.
 */
#include "platform/audio/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace platform::audio {

namespace {

// Builds an Error in the converter's domain with the given code and text and no further fields.
Error converterError(std::int64_t code, std::string description) {
    return Error{AudioConverter::errorDomain, code, std::move(description), {}, {}};
}

// Reads one sample as float in either layout and either sample type; int16 is divided by 32768, so
// -32768 reads as exactly -1.0.
float readSample(const PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
    const bool interleaved = buffer.format().isInterleaved();
    const std::uint32_t block = interleaved ? 0 : channel;
    // Interleaved samples sit side by side in block 0, and non-interleaved ones sit in their
    // channel's block with stride 1; for interleaved stereo, channel 1 of frame 3 is element 3 * 2
    // + 1 = 7 of block 0.
    const std::size_t index = std::size_t{frame} * buffer.stride() + (interleaved ? channel : 0);
    if (const auto* floats = buffer.floatChannelData())
        return floats[block][index];
    return static_cast<float>(buffer.int16ChannelData()[block][index]) / 32768.0f;
}

// Nearest integer, halves away from zero; the sum is formed in double so that
// it is exact and nothing just below a half is rounded up.
std::int16_t toInt16(float value) {
    float scaled = value * 32768.0f;
    if (std::isnan(scaled))
        return 0;
    // Clamping after scaling holds 1.0 (32768) at 32767, and anything beyond ±1 clips instead of
    // overflowing the integer cast.
    scaled = std::clamp(scaled, -32768.0f, 32767.0f);
    // For example, 0.5 scales to 16384, and 16384.5 truncates back to 16384; a value that scales
    // to -0.5 becomes -1.0 and casts to -1.
    return static_cast<std::int16_t>(static_cast<int>(double(scaled) + (scaled < 0 ? -0.5 : 0.5)));
}

// Uses the same index arithmetic as readSample; float is stored as is, and int16 goes through
// toInt16's rounding and clipping.
void writeSample(PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame, float value) {
    const bool interleaved = buffer.format().isInterleaved();
    const std::uint32_t block = interleaved ? 0 : channel;
    const std::size_t index = std::size_t{frame} * buffer.stride() + (interleaved ? channel : 0);
    if (auto* floats = buffer.floatChannelData()) {
        floats[block][index] = value;
    } else {
        buffer.int16ChannelData()[block][index] = toInt16(value);
    }
}

// True when the samples already form one float array per channel, the form soxr is set up for;
// mono interleaved qualifies because its stride is 1, so its single block is its only plane.
bool isPlanarFloat(const Format& format) {
    return format.commonFormat() == CommonFormat::float32 &&
           (!format.isInterleaved() || format.channelCount() == 1);
}

// Writes `frames` planar float frames (one pointer per output channel) into
// `output` from frame `at`, converting the sample type as needed.
void store(PCMBuffer& output, std::uint32_t at, const float* const* planes, std::uint32_t channels,
           std::size_t frames) {
    const bool interleaved = output.format().isInterleaved();
    const std::size_t stride = output.stride();
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        const std::uint32_t block = interleaved ? 0 : channel;
        // Each channel starts at frame `at` of its block, and frames are `stride` apart, so
        // interleaved output steps over the other channels' samples.
        const std::size_t first = std::size_t{at} * stride + (interleaved ? channel : 0);
        const float* source = planes[channel];
        if (auto* floats = output.floatChannelData()) {
            float* target = floats[block] + first;
            for (std::size_t frame = 0; frame < frames; ++frame)
                target[frame * stride] = source[frame];
        } else {
            std::int16_t* target = output.int16ChannelData()[block] + first;
            for (std::size_t frame = 0; frame < frames; ++frame) {
                target[frame * stride] = toInt16(source[frame]);
            }
        }
    }
}

// Samples staged on the stack when the output layout is not planar float.
constexpr std::size_t kStagingSamples = 4096;

}  // namespace

// Owns the soxr handle for the converter's lifetime and frees it on destruction; the staging
// vector keeps its capacity between calls.
struct AudioConverter::Resampler {
    soxr_t soxr = nullptr;
    // Planar float staging for input layouts soxr cannot read in place.
    std::vector<float> input;
    ~Resampler() {
        if (soxr)
            soxr_delete(soxr);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::create(const Format& from, const Format& to) {
    // Output channels are made by dropping trailing input channels, so more output than input
    // channels cannot be produced.
    if (to.channelCount() > from.channelCount())
        return nullptr;
    std::unique_ptr<Resampler> resampler;
    // With equal rates there is no resampler, and drainPending copies frames one to one.
    if (from.sampleRate() != to.sampleRate()) {
        resampler = std::make_unique<Resampler>();
        // Split (one array per channel) 32-bit float on both sides, which is why input in any
        // other layout is first staged as planes.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        // Named explicitly: the library's one-shot helper defaults to low quality.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        // Built for the output channel count, since only the first to.channelCount() input planes
        // are ever handed over.
        resampler->soxr = soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error,
                                      &io, &quality, nullptr);
        if (error || !resampler->soxr)
            return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, std::move(resampler)));
}

AudioConverter::AudioConverter(const Format& from, const Format& to,
                               std::unique_ptr<Resampler> resampler)
    : from_(from), to_(to), resampler_(std::move(resampler)) {}

AudioConverter::~AudioConverter() = default;

const char* AudioConverter::resample(const float* const* in, std::uint32_t frames,
                                     PCMBuffer& output, std::uint32_t& written, std::size_t& used,
                                     std::size_t& made) {
    const std::uint32_t channels = to_.channelCount();
    // Only reached when a resampler exists: drainPending calls this in its resampling branch, and
    // flushResampler returns early without one.
    soxr_t soxr = resampler_->soxr;
    // used and made report this call's input frames consumed and output frames produced; written
    // advances by made.
    used = 0;
    made = 0;
    // Planar float output lets soxr write straight into the output blocks from frame `written`, in
    // a single call bounded by the room left.
    if (isPlanarFloat(to_)) {
        std::array<float*, Format::kMaxChannelCount> out{};
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            out[channel] = output.floatChannelData()[channel] + written;
        }
        // A null input with zero frames tells soxr the input has ended, so it emits its buffered
        // tail instead of waiting for more.
        const soxr_error_t error =
            soxr_process(soxr, in, in ? frames : 0, in ? &used : nullptr, out.data(),
                         output.frameCapacity() - written, &made);
        written += static_cast<std::uint32_t>(made);
        return error;
    }
    // Other layouts go through a small staging area on the stack, a chunk at a time.
    std::array<float, kStagingSamples> staging;
    // Staging holds one plane per channel of chunkFrames frames each: 2048 frames for 2 channels,
    // 64 for 64 channels.
    const std::size_t chunkFrames = kStagingSamples / channels;
    std::array<float*, Format::kMaxChannelCount> out{};
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        out[channel] = staging.data() + channel * chunkFrames;
    }
    std::array<const float*, Format::kMaxChannelCount> rest{};
    // Each round produces at most one staging chunk and stores it, so output larger than the
    // staging area takes several soxr_process calls.
    while (written < output.frameCapacity()) {
        const std::size_t chunk =
            std::min<std::size_t>(chunkFrames, output.frameCapacity() - written);
        if (in) {
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                // Input consumed by earlier rounds is skipped by offsetting each plane by `used`.
                rest[channel] = in[channel] + used;
            }
        }
        std::size_t chunkUsed = 0;
        std::size_t chunkMade = 0;
        if (soxr_error_t error =
                soxr_process(soxr, in ? rest.data() : nullptr, in ? frames - used : 0,
                             in ? &chunkUsed : nullptr, out.data(), chunk, &chunkMade)) {
            return error;
        }
        store(output, written, out.data(), channels, chunkMade);
        written += static_cast<std::uint32_t>(chunkMade);
        used += chunkUsed;
        made += chunkMade;
        // soxr made less than asked, so it has no more output from the input given so far.
        if (chunkMade < chunk)
            break;  // nothing more until more input arrives
    }
    return nullptr;
}

const char* AudioConverter::drainPending(PCMBuffer& output, std::uint32_t& written) {
    const PCMBuffer& input = *pending_;
    // available is at least 1 here, because convert refuses empty buffers and releases a buffer
    // once it is used up.
    const std::uint32_t available = input.frameLength() - pendingOffset_;
    const std::uint32_t channels = to_.channelCount();

    if (!resampler_) {
        // Without resampling, output frames equal input frames, bounded by the room left in the
        // output.
        const std::uint32_t frames = std::min(available, output.frameCapacity() - written);
        // Planar float input already has store's form; other layouts are converted one sample at a
        // time.
        if (isPlanarFloat(from_)) {
            std::array<const float*, Format::kMaxChannelCount> planes{};
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                planes[channel] = input.floatChannelData()[channel] + pendingOffset_;
            }
            store(output, written, planes.data(), channels, frames);
        } else {
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                for (std::uint32_t frame = 0; frame < frames; ++frame) {
                    writeSample(output, channel, written + frame,
                                readSample(input, channel, pendingOffset_ + frame));
                }
            }
        }
        pendingOffset_ += frames;
        written += frames;
    } else {
        std::array<const float*, Format::kMaxChannelCount> in{};
        if (isPlanarFloat(from_)) {
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                in[channel] = input.floatChannelData()[channel] + pendingOffset_;
            }
        } else {
            std::vector<float>& staged = resampler_->input;
            // All remaining frames are staged as planes of `available` floats, one channel after
            // another, so soxr can take as many as it wants.
            staged.resize(std::size_t{available} * channels);
            for (std::uint32_t channel = 0; channel < channels; ++channel) {
                float* plane = staged.data() + std::size_t{channel} * available;
                for (std::uint32_t frame = 0; frame < available; ++frame) {
                    plane[frame] = readSample(input, channel, pendingOffset_ + frame);
                }
                in[channel] = plane;
            }
        }
        std::size_t used = 0;
        std::size_t made = 0;
        if (const char* error = resample(in.data(), available, output, written, used, made)) {
            return error;
        }
        // Taking no input and making no output would leave convert calling drainPending forever in
        // the same state, so this counts as an error.
        if (used == 0 && made == 0)
            return "the resampler made no progress";
        // Only what soxr consumed is dropped; the rest stays pending for the next round or the
        // next convert call.
        pendingOffset_ += static_cast<std::uint32_t>(used);
    }
    // A fully used buffer is released so that convert asks the input block for the next one.
    if (pendingOffset_ >= input.frameLength()) {
        pending_.reset();
        pendingOffset_ = 0;
    }
    return nullptr;
}

const char* AudioConverter::flushResampler(PCMBuffer& output, std::uint32_t& written,
                                           bool& drained) {
    // Without a resampler nothing is held back, so the stream is complete once input ends.
    if (!resampler_) {
        drained = true;
        return nullptr;
    }
    std::size_t used = 0;
    std::size_t made = 0;
    const char* error = resample(nullptr, 0, output, written, used, made);
    // Drained only when a flush call makes no frames; if it made some, convert calls again, in
    // this call or in the next one if the output is full.
    drained = !error && made == 0;
    return error;
}

ConverterResult AudioConverter::convert(PCMBuffer& output, const ConverterInputBlock& input) {
    // Checked before the output is touched, so on this error the output's frame length stays as it
    // was.
    if (!(output.format() == to_)) {
        return {ConverterOutputStatus::error,
                converterError(outputFormatMismatch, "Output buffer format " +
                                                         output.format().description() +
                                                         " is not " + to_.description())};
    }
    std::uint32_t written = 0;
    output.setFrameLength(0);
    // Every later return goes through finish, so the output's frame length matches the frames
    // written, errors included.
    auto finish = [&](ConverterOutputStatus status, std::optional<Error> error = std::nullopt) {
        output.setFrameLength(written);
        return ConverterResult{status, std::move(error)};
    };

    // Each round finishes pending input first, then flushes after end of input, and only otherwise
    // asks for more.
    while (written < output.frameCapacity()) {
        if (pending_) {
            if (const char* error = drainPending(output, written)) {
                // After a resampler error, the rest of that buffer is dropped, so the next call
                // asks for fresh input.
                pending_.reset();
                pendingOffset_ = 0;
                return finish(ConverterOutputStatus::error, converterError(resamplerFailed, error));
            }
            continue;
        }
        // inputEnded_ and drained_ persist, so after end of stream later calls only flush or
        // report end of stream and never call the input block.
        if (inputEnded_) {
            if (!drained_) {
                if (const char* error = flushResampler(output, written, drained_)) {
                    return finish(ConverterOutputStatus::error,
                                  converterError(resamplerFailed, error));
                }
            }
            if (drained_)
                return finish(ConverterOutputStatus::endOfStream);
            continue;
        }
        // The input frames needed to fill the remaining output at the rate ratio, rounded up; for
        // 1024 free frames, 44100 to 48000 Hz gives ceil(940.8) = 941, and 48000 to 16000 Hz gives
        // 3072.
        const double wanted =
            std::ceil((output.frameCapacity() - written) * from_.sampleRate() / to_.sampleRate());
        // Capped at the largest uint32 so that a large ratio cannot overflow the cast.
        const auto frameCount = static_cast<std::uint32_t>(std::min(wanted, 4294967295.0));
        // A block that never sets status counts as having no data now.
        ConverterInputStatus status = ConverterInputStatus::noDataNow;
        std::shared_ptr<const PCMBuffer> buffer = input(frameCount, status);
        switch (status) {
            case ConverterInputStatus::noDataNow:
                return finish(ConverterOutputStatus::inputRanDry);
            case ConverterInputStatus::endOfStream:
                // Loops back so that the flush branch runs in this same call.
                inputEnded_ = true;
                continue;
            case ConverterInputStatus::haveData:
                break;
        }
        if (!buffer) {
            return finish(ConverterOutputStatus::error,
                          converterError(missingInputBuffer,
                                         "The input block reported data but gave no buffer"));
        }
        if (!(buffer->format() == from_)) {
            return finish(ConverterOutputStatus::error,
                          converterError(inputFormatMismatch,
                                         "Input buffer format " + buffer->format().description() +
                                             " is not " + from_.description()));
        }
        // An empty buffer would let a block that always has "data" spin this
        // loop forever; it counts as no data for now.
        if (buffer->frameLength() == 0)
            return finish(ConverterOutputStatus::inputRanDry);
        pending_ = std::move(buffer);
        pendingOffset_ = 0;
    }
    // Only reached once the output is full.
    return finish(ConverterOutputStatus::haveData);
}

}  // namespace platform::audio
