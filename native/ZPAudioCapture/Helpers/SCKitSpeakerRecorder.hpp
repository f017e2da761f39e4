#pragma once

// The system-audio recorder: what the computer plays (the other participants
// of a meeting), captured through a screen-capture stream that carries audio
// only. Every sample buffer of the stream becomes an AttributedAudioBuffer of
// the speaker input, spoken by `others`.
//
// A stream that stops by itself is reported on `errorPublisher` and never
// restarted here; only a missing-capture-source stop while the computer
// sleeps goes unreported, as it is the expected effect of sleeping.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ZPAudioCapture/AudioRecorder.hpp"
#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"
#include "platform/screencapture/ScreenCapture.hpp"
#include "platform/system/Workspace.hpp"

namespace ZPAudioCapture {

struct SCKitSpeakerRecorderErrorCases {
    struct SetupError {
        std::string text;
        friend bool operator==(const SetupError&, const SetupError&) = default;
    };
    struct TimedOutStartingSCKit {
        friend bool operator==(const TimedOutStartingSCKit&,
                               const TimedOutStartingSCKit&) = default;
    };
    struct DidStopWithNilError {
        friend bool operator==(const DidStopWithNilError&, const DidStopWithNilError&) = default;
    };

    using Case = std::variant<SetupError, TimedOutStartingSCKit, DidStopWithNilError>;
};

// Failures of the system-audio recorder. The code of each case is its
// position in `Case`; it travels to the web application, so the order is fixed.
class SCKitSpeakerRecorderError
    : public ErrorEnumeration<SCKitSpeakerRecorderError, SCKitSpeakerRecorderErrorCases> {
  public:
    using ErrorEnumeration::ErrorEnumeration;

    static constexpr const char* domain = "ZPAudioCapture.SCKitSpeakerRecorderError";

    static SCKitSpeakerRecorderError setupError(std::string text) {
        return SetupError{std::move(text)};
    }
    static SCKitSpeakerRecorderError timedOutStartingSCKit() { return TimedOutStartingSCKit{}; }
    static SCKitSpeakerRecorderError didStopWithNilError() { return DidStopWithNilError{}; }

    std::string localizedDescription() const;
};

// The stream's delegate: forwards the stream's own stop to `stopHandler`.
// The recorder sets the handler once, when it is made and before any stream
// exists, so the framework thread that calls it only ever reads it.
class SCStreamDelegateWrapper : public platform::screencapture::StreamDelegate {
  public:
    std::function<void(std::optional<platform::Error>)> stopHandler;

    // Called on a thread of the framework.
    void didStopWithError(platform::screencapture::CaptureStream& stream,
                          std::optional<platform::Error> error) override;
};

class SCKitSpeakerRecorder : public AudioRecorder,
                             public platform::screencapture::StreamOutput,
                             public std::enable_shared_from_this<SCKitSpeakerRecorder> {
  public:
    // The waits of the recorder, replaceable so that tests need not sleep.
    struct Timing {
        // Sleeps for the duration on the calling thread; an error means the
        // sleep was cancelled. The default sleeps the thread and is cancelled
        // only by the exit of the process (platform::dispatch::
        // processExitingError()), which also skips the retry of a start.
        std::function<platform::Result<void>(platform::dispatch::Clock::duration)> sleep;
        // Where a stream's own stop is reported, 0.1 s after the framework
        // told us. The default is the main queue.
        platform::dispatch::SchedulerPtr stopReportScheduler;
    };

    static std::shared_ptr<SCKitSpeakerRecorder> create();
    // Members of `timing` left empty take their defaults.
    static std::shared_ptr<SCKitSpeakerRecorder> create(Timing timing);

    ~SCKitSpeakerRecorder() override;

    SCKitSpeakerRecorder(const SCKitSpeakerRecorder&) = delete;
    SCKitSpeakerRecorder& operator=(const SCKitSpeakerRecorder&) = delete;

    // --- AudioRecorder ---
    zephandor::harbor::audio::AudioInput inputType() const override { return inputType_; }
    ZPCore::SpeechSource source() const override { return source_; }
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override;
    // Delivers on the global queue of quality of service utility.
    platform::reactive::AnyPublisher<AttributedAudioBuffer> bufferPublisher() override;
    // REQUIRES (both): not called concurrently with each other; they block
    // while waiting for the framework and for the content.
    platform::Result<void> start() override;
    platform::Result<void> stop() override;

    // --- StreamOutput --- on the sample queue, once per sample buffer.
    void didOutputSampleBuffer(platform::screencapture::CaptureStream& stream,
                               const platform::screencapture::SampleBuffer& sampleBuffer,
                               platform::screencapture::StreamOutputType type) override;

    // The workspace's will-sleep and did-wake notifications, on the main queue.
    void onSleep();
    void onWake();

  private:
    struct ContentCells;

    explicit SCKitSpeakerRecorder(Timing timing);

    platform::Result<void> start(bool isRetry);
    platform::Result<platform::screencapture::ShareableContent> waitForContent(
        const std::shared_ptr<ContentCells>& cells);
    // Called by the delegate wrapper on a thread of the framework.
    void streamDidStop(std::optional<platform::Error> error);

    const zephandor::harbor::audio::AudioInput inputType_ =
        zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
    const ZPCore::SpeechSource source_ = ZPCore::SpeechSource::others;

    std::mutex publishersMutex_;
    std::optional<platform::reactive::AnyPublisher<platform::Error>> errorPublisher_;
    std::optional<platform::reactive::AnyPublisher<AttributedAudioBuffer>> bufferPublisher_;

    ZPCore::ThreadSafe<bool> isSleeping_{false};

    // Replaced by each start attempt, cleared by a successful stop.
    std::mutex streamMutex_;
    std::shared_ptr<platform::screencapture::CaptureStream> stream_;

    const platform::dispatch::QueuePtr audioSampleBufferQueue_;
    const platform::reactive::PassthroughSubject<platform::Error> errorSubject_;
    const platform::reactive::PassthroughSubject<AttributedAudioBuffer> bufferSubject_;
    const std::shared_ptr<SCStreamDelegateWrapper> streamDelegate_;

    const Timing timing_;
    platform::system::Workspace::ObserverId sleepObserver_ = 0;
    platform::system::Workspace::ObserverId wakeObserver_ = 0;
};

}  // namespace ZPAudioCapture
