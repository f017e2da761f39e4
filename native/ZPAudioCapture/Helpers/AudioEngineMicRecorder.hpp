/*
 * Declares the microphone recorder and its single error type. The recorder owns one AudioEngine,
 * made in its constructor and never replaced, and reports a fixed microphone input spoken by `me`.
 * Its two publishers are taken from that engine and cached under a mutex of their own.
 * AudioEngineMicRecorderError has one case, whose code is that case's enum value, 0. It converts
 * implicitly to platform::Error under its own domain.
 */
#pragma once

// The recorder the capture coordinator holds for the microphone: one
// AudioEngine (input microphone, speaker `me`, real-time mode) behind the
// AudioRecorder interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ZPAudioCapture/AudioRecorder.hpp"
#include "ZPAudioCapture/Helpers/AudioEngine.hpp"

namespace ZPAudioCapture {

class AudioEngineMicRecorderError {
  public:
    enum class Case { micPermissionsError };

    static const AudioEngineMicRecorderError micPermissionsError;

    static constexpr const char* domain = "ZPAudioCapture.AudioEngineMicRecorderError";

    constexpr explicit AudioEngineMicRecorderError(Case value) : value_(value) {}

    constexpr Case value() const { return value_; }
    // The enum position of the case; micPermissionsError gives 0.
    constexpr std::int64_t code() const { return static_cast<std::int64_t>(value_); }
    constexpr std::string_view localizedDescription() const {
        return "Microphone permissions are denied.";
    }

    // Fills domain, code and description; the last two members of the error are value-initialized,
    // so they are empty.
    platform::Error toError() const {
        return platform::Error{domain, code(), std::string(localizedDescription()), {}, {}};
    }
    // Implicit, so this value can be passed wherever a platform::Error is expected.
    operator platform::Error() const { return toError(); }

    friend constexpr bool operator==(AudioEngineMicRecorderError,
                                     AudioEngineMicRecorderError) = default;

  private:
    Case value_;
};

inline constexpr AudioEngineMicRecorderError AudioEngineMicRecorderError::micPermissionsError{
    AudioEngineMicRecorderError::Case::micPermissionsError};

class AudioEngineMicRecorder : public AudioRecorder {
  public:
    AudioEngineMicRecorder();
    // For tests: the engine's debounce, poller and skip-window clock on the
    // given schedulers.
    explicit AudioEngineMicRecorder(AudioEngineSchedulers schedulers);
    ~AudioEngineMicRecorder() override;

    AudioEngineMicRecorder(const AudioEngineMicRecorder&) = delete;
    AudioEngineMicRecorder& operator=(const AudioEngineMicRecorder&) = delete;

    // Read from the members below, not from the engine; they match what the constructor passes to
    // AudioEngine::make.
    zephandor::harbor::audio::AudioInput inputType() const override { return inputType_; }
    ZPCore::SpeechSource source() const override { return source_; }
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override;
    platform::reactive::AnyPublisher<AttributedAudioBuffer> bufferPublisher() override;

    platform::Result<void> start() override;
    // Marks the engine stopped, then stops the current platform engine (none
    // before the first start). Keeps the tap, the poller and the notification
    // subscriptions.
    platform::Result<void> stop() override;

    // Gives callers the engine's running state and its current platform engine; the pointer itself
    // never changes after construction.
    const std::shared_ptr<AudioEngine>& engine() const { return engine_; }

  private:
    const zephandor::harbor::audio::AudioInput inputType_ =
        zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
    const ZPCore::SpeechSource source_ = ZPCore::SpeechSource::me;
    // Guards only the lazy creation of the two cached publishers below.
    std::mutex publishersMutex_;
    std::optional<platform::reactive::AnyPublisher<platform::Error>> errorPublisher_;
    std::optional<platform::reactive::AnyPublisher<AttributedAudioBuffer>> bufferPublisher_;
    const std::shared_ptr<AudioEngine> engine_;
};

}  // namespace ZPAudioCapture

template <>
struct std::hash<ZPAudioCapture::AudioEngineMicRecorderError> {
    std::size_t operator()(ZPAudioCapture::AudioEngineMicRecorderError error) const noexcept {
        // Hashes the case value alone, which agrees with operator==, since that compares only
        // value_.
        return std::hash<int>{}(static_cast<int>(error.value()));
    }
};
