#pragma once

// The scriptable twin of screen-capture audio, for tests: the shareable
// content (with or without displays, an error, or never an answer), start,
// stop and add-output results with any error code, stops by the framework and
// the sample buffers are whatever the test says.

#include <deque>
#include <mutex>

#include "platform/screencapture/ScreenCapture.hpp"

namespace platform::screencapture {

class SimulatedScreenCapture;

class SimulatedCaptureStream : public CaptureStream,
                               public std::enable_shared_from_this<SimulatedCaptureStream> {
  public:
    SimulatedCaptureStream(SimulatedScreenCapture& system, ContentFilter filter,
                           StreamConfiguration configuration,
                           std::weak_ptr<StreamDelegate> delegate);

    Result<void> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                 dispatch::QueuePtr queue) override;
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    // Hands a sample buffer to the audio output on its queue; false without one.
    bool deliver(SampleBuffer buffer);
    // The framework stops the stream, telling the delegate on a framework thread.
    void stopByFramework(std::optional<Error> error);
    // Waits until every delivered sample buffer has been handled.
    void drain();

    const StreamConfiguration& configuration() const { return configuration_; }
    const ContentFilter& filter() const { return filter_; }
    bool isRunning() const;
    int startCount() const;
    int stopCount() const;
    StreamOutputType outputType() const;
    dispatch::QueuePtr sampleQueue() const;

  private:
    SimulatedScreenCapture& system_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    mutable std::mutex mutex_;
    std::weak_ptr<StreamOutput> output_;
    StreamOutputType outputType_ = StreamOutputType::screen;
    dispatch::QueuePtr queue_;
    bool running_ = false;
    int starts_ = 0, stops_ = 0;
};

class SimulatedScreenCapture : public ScreenCaptureSystem {
  public:
    // --- the script ---
    void setContent(ShareableContent content);
    void setContentError(Error error);
    void setContentNeverCompletes();
    // One result per start or stop call, in order; when none is queued, success.
    void queueStartResult(std::optional<Error> error);
    void queueStopResult(std::optional<Error> error);
    void setAddOutputError(std::optional<Error> error);

    // --- inspection ---
    std::vector<std::shared_ptr<SimulatedCaptureStream>> streams() const;
    std::shared_ptr<SimulatedCaptureStream> lastStream() const;
    int contentRequests() const;

    // --- ScreenCaptureSystem ---
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override;
    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

  private:
    friend class SimulatedCaptureStream;
    std::optional<Error> take(std::deque<std::optional<Error>>& results);

    mutable std::mutex mutex_;
    enum class ContentAnswer { content, error, never } answer_ = ContentAnswer::content;
    ShareableContent content_{{Display{1, 1920, 1080}}};
    Error contentError_;
    std::deque<std::optional<Error>> startResults_, stopResults_;
    std::optional<Error> addOutputError_;
    std::vector<std::shared_ptr<SimulatedCaptureStream>> streams_;
    std::vector<ContentCompletion> unanswered_;  // kept, so that "never" really never calls
    int contentRequests_ = 0;
};

}  // namespace platform::screencapture
