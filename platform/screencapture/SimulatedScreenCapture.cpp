#include "platform/screencapture/SimulatedScreenCapture.hpp"

namespace platform::screencapture {
namespace {
// The global default queue plays the framework's thread, so completions never run on the caller's
// stack.
dispatch::QueuePtr frameworkQueue() {
    return dispatch::Queue::global(dispatch::QoS::default_);
}
}  // namespace

SimulatedCaptureStream::SimulatedCaptureStream(SimulatedScreenCapture& system, ContentFilter filter,
                                               StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate)
    : system_(system),
      filter_(filter),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

Result<void> SimulatedCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output,
                                                     StreamOutputType type,
                                                     dispatch::QueuePtr queue) {
    {
        // The system's lock is released before the stream's is taken, so the two mutexes are never
        // held together.
        std::lock_guard lock(system_.mutex_);
        if (system_.addOutputError_)
            return failure(*system_.addOutputError_);
    }
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
    outputType_ = type;
    queue_ = std::move(queue);
    return {};
}

void SimulatedCaptureStream::startCapture(Completion completion) {
    // Called before locking the stream's mutex, because take locks the system's mutex; with
    // nothing queued the start succeeds.
    auto error = system_.take(system_.startResults_);
    {
        std::lock_guard lock(mutex_);
        // Every call is counted, failed ones too; only a success marks the stream running.
        ++starts_;
        if (!error)
            running_ = true;
    }
    frameworkQueue()->async([completion = std::move(completion), error] { completion(error); });
}

void SimulatedCaptureStream::stopCapture(Completion completion) {
    auto error = system_.take(system_.stopResults_);
    {
        std::lock_guard lock(mutex_);
        ++stops_;
        // A scripted error wins and leaves running_ as it was; otherwise stopping a stream that is
        // not running fails, so a second stop after a successful one gets
        // attemptToStopStreamState.
        if (!error && !running_) {
            error = streamError(attemptToStopStreamState, "The stream is not capturing");
        }
        if (!error)
            running_ = false;
    }
    frameworkQueue()->async([completion = std::move(completion), error] { completion(error); });
}

// The output and queue are copied under the lock and the post happens outside it; false when no
// output was added or the output has expired.
bool SimulatedCaptureStream::deliver(SampleBuffer buffer) {
    std::shared_ptr<StreamOutput> output;
    dispatch::QueuePtr queue;
    {
        std::lock_guard lock(mutex_);
        output = output_.lock();
        queue = queue_;
    }
    if (!output || !queue)
        return false;
    // The captured self keeps the stream alive until the buffer is handled; the type passed is
    // always audio, whatever addStreamOutput recorded.
    auto self = shared_from_this();
    queue->async([self, output, buffer = std::move(buffer)] {
        output->didOutputSampleBuffer(*self, buffer, StreamOutputType::audio);
    });
    return true;
}

void SimulatedCaptureStream::stopByFramework(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        // The stream counts as stopped at once, before the delegate hears of it; if the delegate
        // has expired, nobody is told.
        running_ = false;
    }
    auto self = shared_from_this();
    frameworkQueue()->async([self, error] {
        if (auto delegate = self->delegate_.lock())
            delegate->didStopWithError(*self, error);
    });
}

void SimulatedCaptureStream::drain() {
    dispatch::QueuePtr queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    // An empty block sent synchronously: on a serial sample queue this returns only after every
    // buffer posted before it; without an output it returns at once.
    if (queue)
        queue->sync([] {});
}

bool SimulatedCaptureStream::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}
int SimulatedCaptureStream::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}
int SimulatedCaptureStream::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}
StreamOutputType SimulatedCaptureStream::outputType() const {
    std::lock_guard lock(mutex_);
    return outputType_;
}
dispatch::QueuePtr SimulatedCaptureStream::sampleQueue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void SimulatedScreenCapture::setContent(ShareableContent content) {
    std::lock_guard lock(mutex_);
    answer_ = ContentAnswer::content;
    content_ = std::move(content);
}
void SimulatedScreenCapture::setContentError(Error error) {
    std::lock_guard lock(mutex_);
    answer_ = ContentAnswer::error;
    contentError_ = std::move(error);
}
void SimulatedScreenCapture::setContentNeverCompletes() {
    std::lock_guard lock(mutex_);
    answer_ = ContentAnswer::never;
}
void SimulatedScreenCapture::queueStartResult(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    startResults_.push_back(std::move(error));
}
void SimulatedScreenCapture::queueStopResult(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    stopResults_.push_back(std::move(error));
}
void SimulatedScreenCapture::setAddOutputError(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    addOutputError_ = std::move(error);
}

std::vector<std::shared_ptr<SimulatedCaptureStream>> SimulatedScreenCapture::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}
std::shared_ptr<SimulatedCaptureStream> SimulatedScreenCapture::lastStream() const {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
}
int SimulatedScreenCapture::contentRequests() const {
    std::lock_guard lock(mutex_);
    return contentRequests_;
}

// Both flags are ignored. The error or content is copied when the call is made, so scripting a new
// answer later does not change a pending one.
void SimulatedScreenCapture::getShareableContent(bool, bool, ContentCompletion completion) {
    std::lock_guard lock(mutex_);
    ++contentRequests_;
    switch (answer_) {
        case ContentAnswer::never:
            // The completion is stored and never called.
            unanswered_.push_back(std::move(completion));
            break;
        case ContentAnswer::error:
            frameworkQueue()->async([completion = std::move(completion), error = contentError_] {
                completion(std::nullopt, error);
            });
            break;
        case ContentAnswer::content:
            frameworkQueue()->async([completion = std::move(completion), content = content_] {
                completion(content, std::nullopt);
            });
            break;
    }
}

std::shared_ptr<CaptureStream> SimulatedScreenCapture::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration,
    std::weak_ptr<StreamDelegate> delegate) {
    // Built before taking the lock; every stream stays in streams_, so it outlives the caller's
    // last reference.
    auto stream =
        std::make_shared<SimulatedCaptureStream>(*this, filter, configuration, std::move(delegate));
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    return stream;
}

// Results are consumed first in, first out, one per call.
std::optional<Error> SimulatedScreenCapture::take(std::deque<std::optional<Error>>& results) {
    std::lock_guard lock(mutex_);
    if (results.empty())
        return std::nullopt;
    auto error = std::move(results.front());
    results.pop_front();
    return error;
}

}  // namespace platform::screencapture
