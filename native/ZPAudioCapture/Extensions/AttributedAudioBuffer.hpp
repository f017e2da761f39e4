#pragma once

// One captured PCM buffer with where it came from and who speaks in it. A
// value type: copies share the PCM buffer object.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "ZPAudioCapture/Extensions/BufferCombinationError.hpp"
#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"
#include "ZPCore/SpeechSource.hpp"
#include "audio_request.pb.h"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/error/Error.hpp"

namespace ZPAudioCapture {

using zephandor::harbor::audio::AudioInput;

struct AttributedAudioBuffer {
    // Buffers of one key are concatenated into one per window.
    struct CombinationKey {
        AudioInput inputType;
        ZPCore::SpeechSource source;
        friend bool operator==(const CombinationKey&, const CombinationKey&) = default;
    };

    AudioInput inputType;
    ZPCore::SpeechSource source;
    std::shared_ptr<platform::audio::PCMBuffer> pcmBuffer;
    double createDate;  // seconds since 2001-01-01 00:00:00 UTC

    CombinationKey combinationKey() const { return {inputType, source}; }
};

// Now, in seconds since 2001-01-01 00:00:00 UTC: the epoch of buffer dates.
double secondsSinceReferenceDate();

// One buffer per distinct key of `buffers`, each the concatenation of that
// key's buffers in arrival order; the groups come in the order their keys
// first appear. A group of one format is combined(); a group in several
// formats (its input device changed within the window) is
// combinedAcrossFormats(), so that neither device's audio is lost. Fails with
// bufferArrayIsEmpty for an empty list, or with the first failure of combining
// a group (a BufferCombinationError as its platform::Error, or for a group in
// several formats also a conversion's failure). With a pool the combined
// buffers come from it.
platform::Result<std::vector<AttributedAudioBuffer>> grouped(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool = nullptr);

// The buffers of one input and one speaker concatenated, with the first
// buffer's input, speaker and date. Fails with mismatchedInputTypes (also for
// an empty list, with no inputs), mismatchedSpeechSources, a failure of the
// concatenation, or bufferArrayIsEmpty when no buffer could be made. With a
// pool the concatenated buffer comes from it.
tl::expected<AttributedAudioBuffer, BufferCombinationError> combined(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool = nullptr);

// The buffers of one input and one speaker, in more than one format, joined at
// zephandorDefaultFloat(): each run of consecutive buffers of one format is
// combined() and converted with convertFormat(), and the converted runs are
// combined() in order. The result has the first buffer's input, speaker and
// date, and about every frame of every run (each run's conversion truncates to
// a whole 16 kHz frame). Fails like combined() does, with a conversion's
// failure (a BufferConversionError or the converter's own error), or with
// bufferArrayIsEmpty for an empty list. A list of one format is joined the
// same way, converted; grouped() keeps those to combined(). With a pool every
// buffer it makes comes from it.
platform::Result<AttributedAudioBuffer> combinedAcrossFormats(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool = nullptr);

}  // namespace ZPAudioCapture

template <>
struct std::hash<ZPAudioCapture::AttributedAudioBuffer::CombinationKey> {
    std::size_t operator()(
        const ZPAudioCapture::AttributedAudioBuffer::CombinationKey& key) const noexcept {
        const std::size_t input = std::hash<int>{}(static_cast<int>(key.inputType));
        return input ^ (std::hash<ZPCore::SpeechSource>{}(key.source) + 0x9e3779b97f4a7c15ULL +
                        (input << 6) + (input >> 2));
    }
};
