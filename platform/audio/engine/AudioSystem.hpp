#pragma once

// What the microphone side of capture asks of the operating system: an audio
// engine with an input node and taps, the microphone authorization and its
// request, and the default input device. The product always runs on the
// sound server (`AudioSystem::current()`); tests install a simulation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/error/Error.hpp"

namespace platform::audio {

// Numbered as the platform's capture-device authorization statuses.
enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// The name of the notification an engine posts, with itself as the object,
// when its input device or that device's format changes.
inline constexpr const char* kEngineConfigurationChangeNotification =
    "AudioEngineConfigurationChangeNotification";

// The name of the exceptions an engine raises where the platform's raises one.
inline constexpr const char* kEngineExceptionName = "com.zephandor.platform.audio.InputEngine";

class InputEngine {
  public:
    // Runs on the engine's own thread, once per buffer of the tap's size.
    using TapBlock = std::function<void(std::shared_ptr<PCMBuffer> buffer)>;

    virtual ~InputEngine() = default;

    // The input node's formats for a bus: the input device's own rate and
    // channel count, 32-bit float, non-interleaved. None without a device.
    virtual std::optional<Format> inputNodeOutputFormat(std::uint32_t bus) = 0;
    virtual std::optional<Format> inputNodeInputFormat(std::uint32_t bus) = 0;

    // Raises PlatformException for a bus other than 0, a second tap on the
    // bus, or no input device to tap.
    virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize,
                            std::optional<Format> format, TapBlock block) = 0;
    virtual void removeTap(std::uint32_t bus) = 0;

    virtual void prepare() = 0;
    // (Re)starts capture from the current default input device into the tap.
    virtual Result<void> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

class AudioSystem {
  public:
    virtual ~AudioSystem() = default;

    virtual std::shared_ptr<InputEngine> makeEngine() = 0;

    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // `completion` runs on a thread of the platform, never on the caller's stack.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    // The screen-capture preflight: whether the application may capture what
    // the computer plays.
    virtual bool preflightScreenCaptureAccess() = 0;

    // The default input device's identifier, or the failure status of the read.
    virtual Result<std::uint32_t> defaultInputDeviceID() = 0;

    // The sound server's, unless a test installed another.
    static AudioSystem& current();
    // REQUIRES: called by tests only, before anything reads `current()`'s
    // result for good; pass nullptr to return to the sound server.
    static void installForTesting(std::shared_ptr<AudioSystem> system);
};

}  // namespace platform::audio
