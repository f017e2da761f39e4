#pragma once

// Failures of grouping, combining and concatenating captured buffers. The code
// of each case is its position in `Case` and travels to the web application
// as the capture error's code, so the order is fixed.
//
// The enumeration has no readable text of its own: its localized description
// is the generic one that names the domain and the code.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "ZPCore/SpeechSource.hpp"
#include "audio_request.pb.h"
#include "platform/audio/Format.hpp"
#include "platform/error/Error.hpp"

namespace ZPAudioCapture {

using zephandor::harbor::audio::AudioInput;

struct BufferCombinationErrorCases {
    struct DurationOutOfBounds {
        double duration;
        double total;
        friend bool operator==(const DurationOutOfBounds&, const DurationOutOfBounds&) = default;
    };
    // The source buffer's format differs from the destination's.
    struct InvalidFormat {
        platform::audio::Format format;
        friend bool operator==(const InvalidFormat&, const InvalidFormat&) = default;
    };
    struct InsufficientFrameCapacity {
        std::uint32_t framesNeeded;
        std::uint32_t frameCapacity;
        friend bool operator==(const InsufficientFrameCapacity&,
                               const InsufficientFrameCapacity&) = default;
    };
    struct InsufficientFramePosition {
        std::int64_t startingFrame;
        std::uint32_t frameCount;
        std::uint32_t frameLength;
        friend bool operator==(const InsufficientFramePosition&,
                               const InsufficientFramePosition&) = default;
    };
    // The distinct values found, in no defined order.
    struct MismatchedFormats {
        std::vector<platform::audio::Format> formats;
        friend bool operator==(const MismatchedFormats&, const MismatchedFormats&) = default;
    };
    struct MismatchedInputTypes {
        std::vector<AudioInput> inputTypes;
        friend bool operator==(const MismatchedInputTypes&, const MismatchedInputTypes&) = default;
    };
    struct MismatchedSpeechSources {
        std::vector<ZPCore::SpeechSource> sources;
        friend bool operator==(const MismatchedSpeechSources&,
                               const MismatchedSpeechSources&) = default;
    };
    struct UnableToCreateBuffer {
        platform::audio::Format format;
        std::uint32_t frameCapacity;
        friend bool operator==(const UnableToCreateBuffer&, const UnableToCreateBuffer&) = default;
    };
    struct BufferArrayIsEmpty {
        friend bool operator==(const BufferArrayIsEmpty&, const BufferArrayIsEmpty&) = default;
    };
    struct MissingChannelDataInDestinationBuffer {
        friend bool operator==(const MissingChannelDataInDestinationBuffer&,
                               const MissingChannelDataInDestinationBuffer&) = default;
    };
    struct MissingChannelDataInSourceBuffer {
        friend bool operator==(const MissingChannelDataInSourceBuffer&,
                               const MissingChannelDataInSourceBuffer&) = default;
    };

    using Case =
        std::variant<DurationOutOfBounds, InvalidFormat, InsufficientFrameCapacity,
                     InsufficientFramePosition, MismatchedFormats, MismatchedInputTypes,
                     MismatchedSpeechSources, UnableToCreateBuffer, BufferArrayIsEmpty,
                     MissingChannelDataInDestinationBuffer, MissingChannelDataInSourceBuffer>;
};

class BufferCombinationError
    : public ErrorEnumeration<BufferCombinationError, BufferCombinationErrorCases> {
  public:
    using ErrorEnumeration::ErrorEnumeration;

    static constexpr const char* domain = "ZPAudioCapture.BufferCombinationError";

    std::string localizedDescription() const { return toError().localizedDescription(); }

  private:
    friend ErrorEnumeration;

    // The platform error gets no description, so that it reads the generic
    // text; localizedDescription() reads it back from there.
    void describe(platform::Error&) const {}
};

}  // namespace ZPAudioCapture
