/*
 * Builds a fresh system-audio recorder and a fresh microphone recorder on each call, with the
 * speaker recorder first.
 */
#include "ZPAudioCapture/AudioRecorder.hpp"
#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"
#include "ZPAudioCapture/Helpers/SCKitSpeakerRecorder.hpp"

namespace ZPAudioCapture {

std::vector<AudioRecorderPtr> makeAvailableRecorders() {
    return {SCKitSpeakerRecorder::create(), std::make_shared<AudioEngineMicRecorder>()};
}

}  // namespace ZPAudioCapture
