/*
 * Maps each protocol audio enumeration to its case name by indexing a list of names with the
 * value's wire number. Values outside the list get a numbered placeholder instead.
 */
#include "ZPHarborProtos/CaseNames.hpp"

#include <array>
#include <string_view>

namespace ZPHarborProtos {
namespace {

// Any number from 0 to N-1 picks names[number]; anything else, negative included, gives for
// example UNRECOGNIZED(7) for 7 with three names.
template <size_t N>
std::string nameOf(int number, const std::array<std::string_view, N>& names) {
    if (number >= 0 && static_cast<size_t>(number) < N)
        return std::string(names[number]);
    return "UNRECOGNIZED(" + std::to_string(number) + ")";
}

// Indexed by wire number; each list must match its enumeration in the .proto files.
constexpr std::array<std::string_view, 3> kAudioInput{"unspecified", "microphone", "speaker"};
constexpr std::array<std::string_view, 5> kCaptureState{
    "unspecified", "capturing", "startingCapture", "notCapturing", "stoppingCapture"};
constexpr std::array<std::string_view, 3> kSpeakerPermission{"unspecified", "denied", "granted"};
constexpr std::array<std::string_view, 4> kMicrophonePermission{"unspecified", "notRequested",
                                                                "denied", "granted"};

}  // namespace

// The protobuf enumeration converts to its int wire number, so value 1 reads "microphone".
std::string caseName(AudioInput value) {
    return nameOf(value, kAudioInput);
}
std::string caseName(CaptureState value) {
    return nameOf(value, kCaptureState);
}
std::string caseName(SpeakerPermissionState value) {
    return nameOf(value, kSpeakerPermission);
}
std::string caseName(MicrophonePermissionState value) {
    return nameOf(value, kMicrophonePermission);
}

}  // namespace ZPHarborProtos
