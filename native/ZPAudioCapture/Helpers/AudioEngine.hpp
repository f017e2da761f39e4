#pragma once

// The microphone side of capture: one audio engine whose input node is tapped,
// every tapped buffer handed on as an AttributedAudioBuffer, and the tap kept
// alive across changes of the input device. Changes are noticed two ways: the
// engine's configuration-change notification (debounced by 2 s on the main
// queue) and, as a fallback for when it does not fire, a poll of the default
// input device every 3.0 s.
//
// Thread contract: start() and the recorder's stop run on the caller's thread
// (the coordinator runs them one at a time). Configuration changes arrive on
// the main queue and on the poller's queue. One lock serialises all of these,
// so a reinstall never interleaves with a start, a stop or another reinstall;
// the tap block runs on the engine's own thread and takes no lock of ours.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "ZPCore/DispatchTimer.hpp"
#include "ZPCore/SpeechSource.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "audio_request.pb.h"
#include "platform/audio/Format.hpp"
#include "platform/audio/engine/AudioSystem.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"
#include "platform/system/NotificationCenter.hpp"

namespace ZPAudioCapture {

// Where an AudioEngine's time-driven work runs. The product uses `standard()`;
// tests hand one VirtualScheduler to all three (`virtualTime`) and advance it.
struct AudioEngineSchedulers {
    // The debounce of configuration-change notifications waits here, and the
    // change is handled here. None: the main queue.
    platform::dispatch::SchedulerPtr main;
    // The device poller's queue. None: the timer's own global queue.
    platform::dispatch::SchedulerPtr poll;
    // The clock of the skip window. None: the steady clock.
    platform::dispatch::SchedulerPtr clock;

    static AudioEngineSchedulers standard() { return {}; }
    static AudioEngineSchedulers virtualTime(const platform::dispatch::SchedulerPtr& scheduler) {
        return {scheduler, scheduler, scheduler};
    }
};

class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
    struct Passkey {};

  public:
    enum class Mode { realtime, prerecorded };
    enum class EngineRunningState { running, paused, stopped };

    static constexpr std::uint32_t kTapBus = 0;
    static constexpr std::uint32_t kTapBufferSize = 4096;
    static constexpr double kNotificationDebounceSeconds = 2.0;
    static constexpr double kDevicePollIntervalSeconds = 3.0;
    static constexpr double kPollSkipWindowSeconds = 3.0;

    // Always owned by a shared pointer: its tap, timer and notification
    // handlers hold it weakly and do nothing once it is gone.
    static std::shared_ptr<AudioEngine> make(zephandor::harbor::audio::AudioInput inputType,
                                             ZPCore::SpeechSource source, Mode mode);
    static std::shared_ptr<AudioEngine> make(zephandor::harbor::audio::AudioInput inputType,
                                             ZPCore::SpeechSource source, Mode mode,
                                             AudioEngineSchedulers schedulers);

    AudioEngine(Passkey, zephandor::harbor::audio::AudioInput inputType,
                ZPCore::SpeechSource source, Mode mode, AudioEngineSchedulers schedulers);
    ~AudioEngine();

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Every tapped buffer, delivered on the global utility queue and shared
    // among subscribers. Made on first read, then the same publisher; buffers
    // sent while nobody subscribes are lost.
    platform::reactive::AnyPublisher<AttributedAudioBuffer> inputBufferPublisher();
    // Errors of configuration-change handling. Made on first read, then the same.
    platform::reactive::AnyPublisher<platform::Error> errorPublisher();

    const std::string& id() const { return id_; }
    zephandor::harbor::audio::AudioInput inputType() const { return inputType_; }
    ZPCore::SpeechSource source() const { return source_; }
    Mode mode() const { return mode_; }
    const ZPCore::ThreadSafe<EngineRunningState>& runningState() const { return runningState_; }

    // The current platform engine; none before the first start.
    std::shared_ptr<platform::audio::InputEngine> engine() const;

    // Makes a new engine, checks the microphone authorization, configures and
    // taps the engine, starts it and (re)starts the device poller. Returns when
    // the engine runs or has failed; on failure the running state is stopped.
    platform::Result<void> start();

    // Runs `body` with the current engine (null before the first start) while
    // no start or configuration change is in progress. The recorder's stop goes
    // through here so that a reinstall cannot restart an engine just stopped.
    // REQUIRES: `body` does not call back into this AudioEngine.
    platform::Result<void> withCurrentEngine(
        const std::function<platform::Result<void>(platform::audio::InputEngine*)>& body);

  private:
    using Clock = platform::dispatch::Clock;

    // REQUIRES for everything below: mutex_ held.
    platform::Result<void> startCapturing();
    platform::Result<void> configure(Mode mode);
    platform::Result<void> installTap();
    void subscribeToConfigurationChanges();
    // The error to send to errorSubject_ (sent by the caller once unlocked).
    std::optional<platform::Error> handleConfigurationChange(
        std::shared_ptr<platform::audio::InputEngine> engine);
    std::optional<platform::Error> pollTick(Clock::duration skipWindow);
    std::optional<platform::Error> handleNotification(
        const platform::system::Notification& notification,
        const std::weak_ptr<platform::audio::InputEngine>& engine);

    Clock::time_point now() const;
    void sendError(std::optional<platform::Error> error);

    struct ConfigurationSubscription {
        std::weak_ptr<platform::audio::InputEngine> engine;
        platform::reactive::AnyCancellable cancellable;
    };

    const std::string id_;
    const zephandor::harbor::audio::AudioInput inputType_;
    const ZPCore::SpeechSource source_;
    const Mode mode_;
    const AudioEngineSchedulers schedulers_;
    const ZPCore::ThreadSafe<EngineRunningState> runningState_{EngineRunningState::stopped};
    // Set by the tap's first buffer after each installation, on the engine's thread.
    std::atomic<bool> receivedFirstBufferAfterChange_{false};
    const platform::reactive::PassthroughSubject<AttributedAudioBuffer> inputBufferSubject_;
    const platform::reactive::PassthroughSubject<platform::Error> errorSubject_;

    std::mutex publishersMutex_;
    std::optional<platform::reactive::AnyPublisher<AttributedAudioBuffer>> inputBufferPublisher_;
    std::optional<platform::reactive::AnyPublisher<platform::Error>> errorPublisher_;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::audio::InputEngine> engine_;
    std::shared_ptr<ZPCore::DispatchTimer> inputDeviceChangePoller_;
    std::optional<std::uint32_t> currentInputDeviceID_;
    std::optional<Clock::time_point> lastConfigurationChangeHandled_;
    std::vector<ConfigurationSubscription> subscriptions_;
};

// "realtime", "prerecorded".
std::string_view name(AudioEngine::Mode mode);

struct AudioEngineErrorCases {
    struct InvalidFormat {
        platform::audio::Format format;
        friend bool operator==(const InvalidFormat&, const InvalidFormat&) = default;
    };
    struct InvalidModeForManualPlayback {
        AudioEngine::Mode mode;
        friend bool operator==(const InvalidModeForManualPlayback&,
                               const InvalidModeForManualPlayback&) = default;
    };
    struct MissingFormat {
        friend bool operator==(const MissingFormat&, const MissingFormat&) = default;
    };
    struct MissingTap {
        friend bool operator==(const MissingTap&, const MissingTap&) = default;
    };

    using Case =
        std::variant<InvalidFormat, InvalidModeForManualPlayback, MissingFormat, MissingTap>;
};

// Failures of the audio engine. The code of each case is its position in
// `Case`, fixed because it travels to the web application.
class AudioEngineError : public ErrorEnumeration<AudioEngineError, AudioEngineErrorCases> {
  public:
    static constexpr const char* domain = "ZPAudioCapture.AudioEngineError";

    static AudioEngineError invalidFormat(platform::audio::Format format) {
        return AudioEngineError(InvalidFormat{format});
    }
    static AudioEngineError invalidModeForManualPlayback(AudioEngine::Mode mode) {
        return AudioEngineError(InvalidModeForManualPlayback{mode});
    }
    static AudioEngineError missingFormat() { return AudioEngineError(MissingFormat{}); }
    static AudioEngineError missingTap() { return AudioEngineError(MissingTap{}); }

    template <class Value>
    requires std::is_constructible_v<Case, Value>
    explicit AudioEngineError(Value value) : ErrorEnumeration(std::move(value)) {}

    std::string localizedDescription() const;
};

}  // namespace ZPAudioCapture
