#pragma once

// Log records show protocol enumeration values by their case names
// ("microphone", "startingCapture", ...), not by the wire value names, so that
// native log lines read the same whatever encoding the peer used.

#include <type_traits>
#include <string>

#include "audio_request.pb.h"
#include "audio_update.pb.h"

namespace ZPHarborProtos {

using zephandor::harbor::audio::AudioInput;
using zephandor::harbor::audio::CaptureState;
using zephandor::harbor::audio::MicrophonePermissionState;
using zephandor::harbor::audio::SpeakerPermissionState;

// A named value gives its case name; a number without a name (the enumerations
// are open) gives "UNRECOGNIZED(n)".
std::string caseName(AudioInput value);
std::string caseName(CaptureState value);
std::string caseName(SpeakerPermissionState value);
std::string caseName(MicrophonePermissionState value);

// "[microphone, speaker]"; "[]" for an empty range. `Value` converts each
// element, for containers that hold the enumeration as its number.
template <class Value = void, class Range>
std::string caseNames(const Range& values) {
    std::string text = "[";
    bool first = true;
    for (const auto& value : values) {
        if (!first)
            text += ", ";
        first = false;
        if constexpr (std::is_void_v<Value>) {
            text += caseName(value);
        } else {
            text += caseName(static_cast<Value>(value));
        }
    }
    return text + "]";
}

// The inputs of a start request: protobuf holds repeated enumerations as ints.
inline std::string caseNames(const google::protobuf::RepeatedField<int>& inputs) {
    return caseNames<AudioInput>(inputs);
}

}  // namespace ZPHarborProtos
