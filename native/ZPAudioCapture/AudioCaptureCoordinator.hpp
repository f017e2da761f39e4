#pragma once

// The front of the capture engine: starts and stops the recorders a request
// names, publishes the capture state, and runs the output pipeline that turns
// each window of captured buffers into one chunk of 16 kHz mono 16-bit PCM.
//
//     recorders' buffers --merge, share--> finishable --collect by time (collect queue)-->
//         group --> merge (choose one source) --> convert --> catch --> bytes --> share --> sink
//
// One chunk's way, hop by hop, from the sound server to the page. A row whose
// thread or queue differs from the row above it is a hand-off: a pool worker
// takes it, and one is woken only when no awake worker will. "shm" is the
// sound server's memory, read in place.
//
//  stage                 code                              thread or queue          copy
//  --------------------  --------------------------------  -----------------------  ---------------
//  what the computer plays
//  monitor fragment      RecordStream::State::onRead [1]   pulse-mainloop           shm -> Fragment
//  sample buffer         PulseCaptureStream::hand [2]      audio-speaker-capture-   none (moved)
//                                                          queue
//  planar buffer         SCKitSpeakerRecorder::            (same)                   planar float
//                        didOutputSampleBuffer [3]
//  recorder's buffers    SCKitSpeakerRecorder::            receiveOn(global         none (shared)
//                        bufferPublisher [3]               utility)
//  the microphone
//  source's pieces       RecordStream::State::onRead [1]   pulse-mainloop           none (lent)
//  4096-frame tap        TapFeeder::feed [4]               (same)                   shm -> tap
//  tap block             AudioEngine::installTap [3]       com.zephandor.platform.  none (shared)
//                                                          audio.engine
//  engine's buffers      AudioEngine::                     receiveOn(global         none (shared)
//                        inputBufferPublisher [3]          utility)
//  both
//  merge, finishable     bufferPublisher() (this class)    (the utility worker)     none
//  200 ms window         CollectByTimeStage [5]            appended there; cut on   none (moved)
//                                                          <label>.audio-collect at
//                                                          a timer the pool keeps
//  group, merge          groupBuffers, mergeBuffers [6]    .audio-collect           joined, pooled
//  convert               tryConvertAudioFormat [6]         (same)                   soxr, pooled
//  bytes, AudioData      toData [6], sinkAudioData         (same)                   bytes, proto
//  update, observer      handleAudioData [7]               (same)                   wire, malloc
//  the shell's side
//  JSON text             audioUpdateSender [8]             (same)                   "[n,n,...]"
//  emission              EventBus::emitJsonText [9]        (same), emit lock        event text
//  to the GTK loop       GtkBackend::deliverEvent [9]      MainLoopQueue: main      none (shared)
//  to the page           PageTransport::sendEvent [9]      main -> web process      none (GBytes)
//
//  [1] platform/pulse/PulseConnection.cpp
//  [2] platform/screencapture/PulseScreenCapture.cpp
//  [3] ZPAudioCapture/Helpers/ (SCKitSpeakerRecorder, AudioEngine)
//  [4] platform/audio/engine/PulseAudioSystem.cpp
//  [5] platform/reactive/Publisher.hpp
//  [6] ZPAudioCapture/Extensions/Publisher+AudioBuffers.hpp and the files it includes
//  [7] ZPAudio/ZPAudio.cpp
//  [8] src/lib/NativeBridge.cpp
//  [9] platform/shell/EventBus.cpp, platform/shell/gtk/ (GtkBackend, PageTransport)
//
// Threading: see AudioCoordinator for start and stop. Buffers may arrive on
// any thread; windows are cut and processed one after another on the collect
// scheduler, which is therefore where outputAudioData() and the pipeline's
// errors are delivered. State assignments are published on the thread of the
// start or stop that makes them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPAudioCapture/AudioRecorder.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPCore/FinishablePublisher.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "ZPCore/ThreadSafePublished.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

class AudioCaptureCoordinator final : public AudioCoordinator {
  public:
    // The process's coordinator: 200 ms windows over the product's recorders.
    // Made on first call (safely against concurrent first calls) and never
    // released.
    static std::shared_ptr<AudioCaptureCoordinator> shared();

    // `availableRecorders` are every recorder the coordinator can use, in the
    // order it looks them up; it keeps them for its life. Windows are cut on
    // `collectScheduler`, which should be serial; none means a new serial
    // queue of its own.
    // REQUIRES: 0 < echoCancellationMilliseconds (and small enough to be a
    // steady-clock duration); no recorder is null. Throws std::invalid_argument
    // otherwise.
    AudioCaptureCoordinator(std::int64_t echoCancellationMilliseconds,
                            std::vector<AudioRecorderPtr> availableRecorders,
                            platform::dispatch::SchedulerPtr collectScheduler = nullptr);
    ~AudioCaptureCoordinator() override;

    AudioCaptureCoordinator(const AudioCaptureCoordinator&) = delete;
    AudioCaptureCoordinator& operator=(const AudioCaptureCoordinator&) = delete;

    platform::reactive::AnyPublisher<AudioData> outputAudioData() override;
    platform::reactive::AnyPublisher<CaptureState> captureState() override;
    // Errors of buffer processing, of failed starts, and whatever any of the
    // available recorders publishes (active or not).
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override;

    // Does nothing, successfully, unless the state is NOT_CAPTURING and
    // `inputs` is not empty. Inputs without a recorder are logged and skipped.
    // A recorder that fails to start fails the whole start with
    // recordersFailedToStartCapturing, which is also published.
    platform::Result<void> startAudioCapture(const std::set<AudioInput>& inputs) override;
    // Does nothing, successfully, unless the state is CAPTURING. A recorder
    // that fails to stop fails it with recordersFailedToPauseCapturing and
    // leaves the capture running.
    platform::Result<void> stopAudioCapture() override;

    // Whether the current (or last attempted) capture includes that input.
    bool isMicrophoneCaptureOn() const;
    bool isSpeakerCaptureOn() const;

    std::int64_t echoCancellationMilliseconds() const { return echoCancellationMilliseconds_; }

  private:
    // What the pipeline's closures reach; they hold it weakly, so that they
    // do nothing once the coordinator is gone.
    struct Outlets {
        platform::reactive::PassthroughSubject<AudioData> outputAudioDataSubject;
        platform::reactive::PassthroughSubject<platform::Error> errorSubject;
    };

    std::vector<AudioRecorderPtr> recorders(const std::set<AudioInput>& inputs) const;
    platform::Result<void> startListening(const std::set<AudioInput>& inputTypes);
    platform::Result<void> pauseListening();
    void subscribeToPublishers();
    platform::reactive::AnyPublisher<AttributedAudioBuffer> bufferPublisher();
    bool isCaptureOn(AudioInput input) const;

    ZPCore::ThreadSafePublished<CaptureState> captureState_;
    const std::shared_ptr<Outlets> outlets_;
    const std::int64_t echoCancellationMilliseconds_;
    const std::vector<AudioRecorderPtr> availableRecorders_;
    ZPCore::ThreadSafe<std::vector<AudioRecorderPtr>> activeRecorders_;
    ZPCore::ThreadSafe<platform::reactive::CancellableSet> subscriptions_;
    const platform::dispatch::SchedulerPtr collectQueue_;

    // Start and stop are serialised by their caller, but the publishers made
    // on first read may be read from anywhere: one lock for these, held only
    // while a field is read or assigned.
    mutable std::mutex mutex_;
    std::optional<platform::reactive::AnyPublisher<platform::Error>> errorPublisher_;
    std::optional<platform::reactive::AnyPublisher<AttributedAudioBuffer>> bufferPublisher_;
    // The head and the tail of the current capture's pipeline.
    std::optional<ZPCore::FinishablePublisher<AttributedAudioBuffer>> finishableBufferPublisher_;
    std::optional<platform::reactive::AnyPublisher<std::optional<Bytes>>> collectedBufferPublisher_;
};

}  // namespace ZPAudioCapture
