#pragma once

// What the capture coordinator sees of one recorder. Start and stop are
// asynchronous operations in the native layer's sense: they may block until
// the recorder has started or stopped, and run on a worker of the native pool.

#include <memory>
#include <vector>

#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "ZPCore/SpeechSource.hpp"
#include "audio_request.pb.h"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

class AudioRecorder {
  public:
    virtual ~AudioRecorder() = default;

    virtual zephandor::harbor::audio::AudioInput inputType() const = 0;
    virtual ZPCore::SpeechSource source() const = 0;
    // Errors found while running. Made on first read, then the same publisher.
    virtual platform::reactive::AnyPublisher<platform::Error> errorPublisher() = 0;
    // The captured buffers. Made on first read, then the same publisher.
    virtual platform::reactive::AnyPublisher<AttributedAudioBuffer> bufferPublisher() = 0;

    virtual platform::Result<void> start() = 0;
    virtual platform::Result<void> stop() = 0;
};

using AudioRecorderPtr = std::shared_ptr<AudioRecorder>;

// The recorders of the product, in the order the coordinator keeps them: the
// system-audio recorder, then the microphone recorder.
std::vector<AudioRecorderPtr> makeAvailableRecorders();

}  // namespace ZPAudioCapture
