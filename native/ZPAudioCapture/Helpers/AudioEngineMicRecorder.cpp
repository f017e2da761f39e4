/*
 * Forwards the AudioRecorder calls to one AudioEngine made for the microphone. start goes straight
 * to the engine. Each of the two publishers is read from the engine once, under publishersMutex_,
 * and then kept. stop marks the engine stopped before it stops the current platform engine inside
 * the engine's own lock. Both constructors lead to the one that takes schedulers, so the product
 * and tests build the engine the same way.
 */
#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"

#include "ZPCore/ExceptionCatcher.hpp"
#include "ZPInstrumentation/Logger.hpp"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

// The product path uses the standard schedulers: the main queue for the debounce, the timer's own
// queue for the poller, and the steady clock for the skip window.
AudioEngineMicRecorder::AudioEngineMicRecorder()
    : AudioEngineMicRecorder(AudioEngineSchedulers::standard()) {}

AudioEngineMicRecorder::AudioEngineMicRecorder(AudioEngineSchedulers schedulers)
    : engine_(AudioEngine::make(zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE,
                                ZPCore::SpeechSource::me, AudioEngine::Mode::realtime,
                                std::move(schedulers))) {}

AudioEngineMicRecorder::~AudioEngineMicRecorder() {
    ZP_LOG_DEBUG(logger(), "AudioEngineMicRecorder deinitialized");
}

platform::reactive::AnyPublisher<platform::Error> AudioEngineMicRecorder::errorPublisher() {
    std::lock_guard lock(publishersMutex_);
    // Erased once and then kept, so every caller gets the same publisher and shares one
    // subscription path to the engine's subject.
    if (!errorPublisher_)
        errorPublisher_ = engine_->errorPublisher().eraseToAnyPublisher();
    return *errorPublisher_;
}

platform::reactive::AnyPublisher<AttributedAudioBuffer> AudioEngineMicRecorder::bufferPublisher() {
    std::lock_guard lock(publishersMutex_);
    if (!bufferPublisher_) {
        bufferPublisher_ = engine_->inputBufferPublisher().eraseToAnyPublisher();
    }
    return *bufferPublisher_;
}

platform::Result<void> AudioEngineMicRecorder::start() {
    return engine_->start();
}

// The running state is set outside the engine's lock, so a reinstall that is already under way
// sees it before this call waits on that lock.
platform::Result<void> AudioEngineMicRecorder::stop() {
    // Marked first: a configuration change under way then reinstalls the tap
    // but does not start the engine again, and the stop below waits for it.
    engine_->runningState().set(AudioEngine::EngineRunningState::stopped);
    return engine_->withCurrentEngine([](platform::audio::InputEngine* engine) {
        return ZPCore::withExceptionsCaught([engine]() -> platform::Result<void> {
            // Null when stop comes before any start; nothing is stopped, yet the call still logs
            // and succeeds.
            if (engine)
                engine->stop();
            ZP_LOG_INFO(logger(), "AudioEngine stopped.");
            return {};
        });
    });
}

}  // namespace ZPAudioCapture
