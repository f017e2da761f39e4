#pragma once

// A capture coordinator on the ARK framework instead of recorders: a device
// session on the default input device for the microphone and a process
// session for what the computer plays, each on a runner of its own that
// delivers 4096-frame blocks at 16 kHz. Every block becomes one attributed
// buffer, and 200 ms windows of them become AudioData, as with the recorders:
//
//     ARK blocks (runner queues) --> buffer subject --collect by time (collect queue)-->
//         group --> merge --> convert --> catch --> bytes --> sink
//
// It follows changes of the default input device through the device manager's
// notifier while it captures.
//
// Threading: see AudioCoordinator for start and stop. Start, stop and the
// device notifier's rebuild of the microphone session are serialised by one
// lock, so a notifier never races a start or a stop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "ZPCore/ThreadSafePublished.hpp"
#include "platform/ark/ARK.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

struct ARKRecorderErrorCases {
    struct RecordersFailedToStartCapturing {
        std::vector<platform::Error> errors;
        friend bool operator==(const RecordersFailedToStartCapturing&,
                               const RecordersFailedToStartCapturing&) = default;
    };
    using Case = std::variant<RecordersFailedToStartCapturing>;
};

class ARKAudioCaptureCoordinator final
    : public AudioCoordinator,
      public std::enable_shared_from_this<ARKAudioCaptureCoordinator> {
  public:
    class RecorderError : public ErrorEnumeration<RecorderError, ARKRecorderErrorCases> {
      public:
        using ErrorEnumeration::ErrorEnumeration;
        static constexpr const char* domain =
            "ZPAudioCapture.ARKAudioCaptureCoordinator.RecorderError";
        const std::vector<platform::Error>& errors() const;
        // "Unable to start capturing for every requested audio recorder: "
        // and the errors' descriptions joined by ",".
        std::string localizedDescription() const;
        // As it reads in a log line.
        std::string printed() const;

      private:
        friend ErrorEnumeration;
        void describe(platform::Error& error) const {
            error.description = localizedDescription();
            error.underlyingErrors = errors();
        }
    };

    // The process's ARK coordinator with 200 ms windows, made on first call
    // (safely against concurrent first calls) and never released.
    static std::shared_ptr<ARKAudioCaptureCoordinator> shared();

    // Made only through create(): the notifier and the blocks hold it weakly.
    // Windows are cut on `collectScheduler` (serial), or on a new serial queue.
    // REQUIRES: 0 < echoCancellationMilliseconds; throws std::invalid_argument otherwise.
    static std::shared_ptr<ARKAudioCaptureCoordinator> create(
        std::int64_t echoCancellationMilliseconds,
        platform::dispatch::SchedulerPtr collectScheduler = nullptr);
    ~ARKAudioCaptureCoordinator() override;

    platform::reactive::AnyPublisher<AudioData> outputAudioData() override;
    platform::reactive::AnyPublisher<CaptureState> captureState() override;
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override;
    platform::Result<void> startAudioCapture(const std::set<AudioInput>& inputs) override;
    platform::Result<void> stopAudioCapture() override;

    // The one-channel average of an ARK block's channels.
    static platform::ark::ARKBuffer monoMix(platform::ark::ARKBuffer& buffer);
    // An ARK block as an attributed buffer of 32-bit float interleaved frames;
    // none when no format or PCM buffer can be made for it.
    static std::optional<AttributedAudioBuffer> converted(const platform::ark::ARKBuffer& buffer,
                                                          AudioInput input);

    // For tests: the sessions and runners the coordinator holds now.
    std::shared_ptr<platform::ark::ARKDeviceSession> inputSessionForTesting() const {
        return inputSession_.get();
    }
    std::shared_ptr<platform::ark::ARKSessionRunner> inputRunnerForTesting() const {
        return inputSessionRunner_.get();
    }
    platform::ark::ARKDevicePtr inputDeviceForTesting() const { return inputDevice_.get(); }
    std::shared_ptr<platform::ark::ARKSessionRunner> systemRunnerForTesting() const {
        return systemAudioSessionRunner_.get();
    }

  private:
    ARKAudioCaptureCoordinator(std::int64_t echoCancellationMilliseconds,
                               platform::dispatch::SchedulerPtr collectScheduler);

    platform::Result<void> createSession(const std::set<AudioInput>& inputs);
    platform::Result<void> configureMicrophoneSession();
    platform::Result<void> configureSystemAudioSession();
    void deviceChanged(const std::set<AudioInput>& inputs);
    platform::Error sessionFailed(const char* description);
    void tearDown();
    void subscribeToPublishers();
    void unsubscribeFromPublishers();

    ZPCore::ThreadSafe<platform::ark::ARKDevicePtr> inputDevice_;
    ZPCore::ThreadSafe<std::shared_ptr<platform::ark::ARKDeviceSession>> inputSession_;
    ZPCore::ThreadSafe<std::shared_ptr<platform::ark::ARKSessionRunner>> inputSessionRunner_;
    ZPCore::ThreadSafe<std::shared_ptr<platform::ark::ARKProcessSession>> systemAudioSession_;
    ZPCore::ThreadSafe<std::shared_ptr<platform::ark::ARKSessionRunner>> systemAudioSessionRunner_;
    const std::int64_t echoCancellationMilliseconds_;
    ZPCore::ThreadSafe<platform::reactive::CancellableSet> subscriptions_;
    const platform::dispatch::SchedulerPtr collectQueue_;
    platform::reactive::PassthroughSubject<AudioData> outputAudioDataSubject_;
    platform::reactive::PassthroughSubject<AttributedAudioBuffer> individualAudioBufferSubject_;
    ZPCore::ThreadSafePublished<CaptureState> captureState_;
    platform::reactive::PassthroughSubject<platform::Error> errorPublisher_;
    // Only with lifecycleMutex_ held.
    platform::ark::ARKDeviceNotifier deviceNotifierBlock_;
    // Held through a start, a stop and a notifier's rebuild.
    std::mutex lifecycleMutex_;
};

}  // namespace ZPAudioCapture
