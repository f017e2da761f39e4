#pragma once

// Capture of what the computer plays, shaped like a screen-capture framework
// that carries audio only: shareable content (the desktop's displays), a
// content filter on one display, a stream configuration, and a stream with an
// audio output and a delegate. The product records the monitor of the default
// output device on the sound server; tests install a simulation.
//
// Completion handlers run on a thread of the framework, never on the caller's
// stack; sample buffers arrive on the queue given with the output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/Queue.hpp"
#include "platform/error/Error.hpp"
#include "platform/screencapture/SampleBuffer.hpp"

namespace platform::screencapture {

inline constexpr const char* kStreamErrorDomain = "SCStreamErrorDomain";

// The framework's stream error codes.
enum StreamErrorCode : std::int64_t {
    userDeclined = -3801,
    failedToStart = -3802,
    attemptToStopStreamState = -3808,
    noWindowList = -3813,
    noDisplayList = -3814,
    noCaptureSource = -3815,
};

Error streamError(StreamErrorCode code, std::string description);

struct Display {
    std::uint32_t displayID = 0;
    int width = 0;
    int height = 0;
};

struct ShareableContent {
    std::vector<Display> displays;
};

struct ContentFilter {
    Display display;
};

struct StreamConfiguration {
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    std::chrono::duration<double> minimumFrameInterval{0};
};

enum class StreamOutputType { screen = 0, audio = 1 };

class CaptureStream;

class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    virtual void didOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& sampleBuffer,
                                       StreamOutputType type) = 0;
};

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    // The stream stopped by itself; called on a thread of the framework.
    virtual void didStopWithError(CaptureStream& stream, std::optional<Error> error) = 0;
};

using Completion = std::function<void(std::optional<Error>)>;

class CaptureStream {
  public:
    virtual ~CaptureStream() = default;
    // The stream holds its output and delegate weakly.
    virtual Result<void> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                         dispatch::QueuePtr sampleHandlerQueue) = 0;
    virtual void startCapture(Completion completion) = 0;
    virtual void stopCapture(Completion completion) = 0;
};

class ScreenCaptureSystem {
  public:
    using ContentCompletion =
        std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;

    virtual ~ScreenCaptureSystem() = default;
    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ContentCompletion completion) = 0;
    virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;

    // The sound server's, unless a test installed another.
    static ScreenCaptureSystem& current();
    // REQUIRES: tests only; nullptr returns to the sound server.
    static void installForTesting(std::shared_ptr<ScreenCaptureSystem> system);
};

}  // namespace platform::screencapture
