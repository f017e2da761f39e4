/*
 * Picks one buffer of a window. sampleRun() locates the float samples without copying them,
 * samples() copies them, classify() compares their signed maximum with kSpeechThreshold, and
 * mergeBuffers() uses classify() to choose among the buffers that hold float data, starting from
 * the first system-audio one.
 */
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Merge.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "ZPInstrumentation/Logger.hpp"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

using platform::audio::PCMBuffer;

namespace {

// Pointer into the buffer's first block and the number of floats; valid only while the buffer
// lives.
struct SampleRun {
    const float* first;
    std::size_t count;
};

// The values `samples` would copy, read in place.
std::optional<SampleRun> sampleRun(const PCMBuffer& buffer) {
    const float* const* blocks = buffer.floatChannelData();
    if (!blocks)
        return std::nullopt;
    // Interleaved data keeps every channel in block 0. Non-interleaved stereo of 480 frames gives
    // 480 values, channel 0 only.
    const std::size_t perFrame =
        buffer.format().isInterleaved() ? buffer.format().channelCount() : 1;
    return SampleRun{blocks[0], std::size_t{buffer.frameLength()} * perFrame};
}

}  // namespace

std::optional<std::vector<float>> samples(const PCMBuffer& buffer) {
    const auto run = sampleRun(buffer);
    if (!run)
        return std::nullopt;
    return std::vector<float>(run->first, run->first + run->count);
}

// The signed maximum of a non-empty run. Eight running maxima let the
// compiler keep the comparisons in parallel; the result is the same value a
// single running maximum gives.
static float largestSample(const float* values, std::size_t count) {
    // Every lane starts at values[0], a member of the run, so no lane can exceed the true maximum.
    // count must be at least one.
    constexpr std::size_t kLanes = 8;
    float lanes[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane)
        lanes[lane] = values[0];
    std::size_t index = 0;
    for (; index + kLanes <= count; index += kLanes) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            const float value = values[index + lane];
            lanes[lane] = value > lanes[lane] ? value : lanes[lane];
        }
    }
    float largest = lanes[0];
    for (std::size_t lane = 1; lane < kLanes; ++lane) {
        largest = lanes[lane] > largest ? lanes[lane] : largest;
    }
    // Values past the last full group of eight: with count 19, indices 16 to 18 are checked here.
    for (; index < count; ++index)
        largest = values[index] > largest ? values[index] : largest;
    return largest;
}

BufferClassification classify(const PCMBuffer* buffer) {
    const auto run = buffer ? sampleRun(*buffer) : std::nullopt;
    // An empty run has no maximum, and largestSample would read its values[0].
    if (!run || run->count == 0)
        return BufferClassification::undetermined;
    return largestSample(run->first, run->count) > kSpeechThreshold ? BufferClassification::speech
                                                                    : BufferClassification::silence;
}

std::optional<AttributedAudioBuffer> mergeBuffers(
    const std::vector<AttributedAudioBuffer>& buffers) {
    std::vector<const AttributedAudioBuffer*> withFloats;
    for (const auto& buffer : buffers) {
        if (buffer.pcmBuffer && buffer.pcmBuffer->floatChannelData())
            withFloats.push_back(&buffer);
    }
    if (withFloats.empty()) {
        ZP_LOG_INFO(logger(), "No buffers to merge");
        return std::nullopt;
    }
    const auto others = std::find_if(withFloats.begin(), withFloats.end(), [](const auto* buffer) {
        return buffer->source == ZPCore::SpeechSource::others;
    });
    const bool foundOthers = others != withFloats.end();
    // Without a system-audio buffer the first buffer with float data is the starting choice, and
    // every buffer is examined.
    const std::size_t preferred = foundOthers ? std::size_t(others - withFloats.begin()) : 0;

    const AttributedAudioBuffer* chosen = withFloats[preferred];
    for (std::size_t index = 0; index < withFloats.size(); ++index) {
        if (foundOthers && index == preferred)
            continue;
        const AttributedAudioBuffer* candidate = withFloats[index];
        // The choice only moves from silence to speech. Once it is speech, or undetermined, it no
        // longer changes, so the first speech candidate after a silent choice wins.
        if (classify(chosen->pcmBuffer.get()) == BufferClassification::silence &&
            classify(candidate->pcmBuffer.get()) == BufferClassification::speech) {
            chosen = candidate;
        }
    }
    // A copy of the chosen entry; it shares the PCM buffer object.
    return *chosen;
}

}  // namespace ZPAudioCapture
