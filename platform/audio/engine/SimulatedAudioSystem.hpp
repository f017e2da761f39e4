#pragma once

// The scriptable twin of the sound-server audio system, for tests: formats,
// authorization states, default-device identifiers, start and stop failures,
// raised exceptions, tapped buffers and configuration-change notifications are
// whatever the test says. Every engine it makes is kept so that the test can
// drive and inspect it.

#include <deque>
#include <mutex>
#include <vector>

#include "platform/audio/engine/AudioSystem.hpp"
#include "platform/dispatch/Queue.hpp"

namespace platform::audio {

class SimulatedAudioSystem;

class SimulatedInputEngine : public InputEngine {
  public:
    explicit SimulatedInputEngine(SimulatedAudioSystem& system);

    std::optional<Format> inputNodeOutputFormat(std::uint32_t bus) override;
    std::optional<Format> inputNodeInputFormat(std::uint32_t bus) override;
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<Format> format,
                    TapBlock block) override;
    void removeTap(std::uint32_t bus) override;
    void prepare() override;
    Result<void> start() override;
    void stop() override;
    bool isRunning() const override;

    // Driving it: runs the tap block on the engine's own thread, as a real
    // engine would; returns false when no tap is installed.
    bool deliver(std::shared_ptr<PCMBuffer> buffer);
    // Posts the configuration-change notification with this engine as object.
    void postConfigurationChange();
    // Waits until every delivered buffer has reached the tap.
    void drain();

    // What happened to it.
    int tapInstallCount() const;
    int tapRemoveCount() const;
    int startCount() const;
    int stopCount() const;
    int prepareCount() const;
    bool hasTap() const;
    std::uint32_t tapBufferSize() const;
    std::optional<Format> tapFormat() const;

  private:
    SimulatedAudioSystem& system_;
    dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<TapBlock> tap_;
    std::uint32_t tapBufferSize_ = 0;
    std::optional<Format> tapFormat_;
    bool running_ = false;
    int tapInstalls_ = 0, tapRemovals_ = 0, starts_ = 0, stops_ = 0, prepares_ = 0;
};

class SimulatedAudioSystem : public AudioSystem {
  public:
    // --- the script; set before or during a test, from any thread ---
    void setAuthorization(MicrophoneAuthorization value);
    void setAccessRequestAnswer(bool granted);
    void setScreenCaptureAllowed(bool allowed);
    // None: the input node has no format (no device).
    void setInputFormat(std::optional<Format> format);
    void setDefaultInputDevice(Result<std::uint32_t> device);
    // Consumed one per engine start, in order; when empty, starts succeed.
    void queueStartResult(Result<void> result);
    // Raised by the next installTap / start / stop of any engine.
    void raiseOnNextInstallTap(PlatformException exception);
    void raiseOnNextStart(PlatformException exception);
    void raiseOnNextStop(PlatformException exception);

    // --- inspection ---
    std::vector<std::shared_ptr<SimulatedInputEngine>> engines() const;
    std::shared_ptr<SimulatedInputEngine> lastEngine() const;
    int accessRequests() const;

    // --- AudioSystem ---
    std::shared_ptr<InputEngine> makeEngine() override;
    MicrophoneAuthorization microphoneAuthorization() override;
    void requestMicrophoneAccess(std::function<void(bool)> completion) override;
    bool preflightScreenCaptureAccess() override;
    Result<std::uint32_t> defaultInputDeviceID() override;

  private:
    friend class SimulatedInputEngine;
    std::optional<Result<void>> takeStartResult();
    std::optional<PlatformException> take(std::optional<PlatformException>& slot);

    mutable std::mutex mutex_;
    MicrophoneAuthorization authorization_ = MicrophoneAuthorization::authorized;
    bool accessAnswer_ = true;
    bool screenCaptureAllowed_ = true;
    std::optional<Format> inputFormat_ = Format::standard(48000, 1);
    Result<std::uint32_t> defaultDevice_ = 1;
    std::deque<Result<void>> startResults_;
    std::optional<PlatformException> raiseOnInstallTap_, raiseOnStart_, raiseOnStop_;
    std::vector<std::shared_ptr<SimulatedInputEngine>> engines_;
    int accessRequests_ = 0;
};

}  // namespace platform::audio
