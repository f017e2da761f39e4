#include "ZPAudioCapture/Helpers/SCKitSpeakerRecorder.hpp"

#include <chrono>
#include <condition_variable>
#include <utility>

#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "ZPAudioCapture/Extensions/SampleBuffer+PCM.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "platform/dispatch/ProcessExit.hpp"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

namespace {

using platform::Error;
using platform::Result;
using platform::dispatch::Clock;
using namespace platform::screencapture;
using namespace std::chrono_literals;

// The shareable content is checked at once and after each of these waits.
constexpr int kContentWaitCount = 10;
constexpr Clock::duration kContentWaitInterval = 1s;
// A start that failed for want of a window list, a display list or a capture
// source is tried once more after this delay: these often clear up by then.
constexpr Clock::duration kRetryDelay = 5s;
// A stream's own stop is reported this long after the framework told us, on
// the main queue, where the sleep and wake notifications also arrive.
constexpr Clock::duration kStopReportDelay = 100ms;

constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
constexpr const char* kMissingLocalizedDescription = "Missing localized description";

bool isStreamError(const Error& error, std::optional<std::int64_t> code = std::nullopt) {
    return error.domain == kStreamErrorDomain && (!code || error.code == *code);
}

bool isRetriedStartError(const Error& error) {
    return isStreamError(error) && (error.code == noCaptureSource || error.code == noDisplayList ||
                                    error.code == noWindowList);
}

// Runs an operation of the framework that completes on a thread of its own,
// and waits for that completion; gives its error, if any.
std::optional<Error> awaitCompletion(const std::function<void(Completion)>& operation) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool completed = false;
        std::optional<Error> error;
    };
    auto state = std::make_shared<State>();
    operation([state](std::optional<Error> error) {
        std::lock_guard lock(state->mutex);
        state->error = std::move(error);
        state->completed = true;
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->completed; });
    return std::move(state->error);
}

Result<void> sleepThread(Clock::duration duration) {
    if (!platform::dispatch::sleepUnlessExiting(duration))
        return platform::failure(platform::dispatch::processExitingError());
    return {};
}

bool isProcessExit(const Error& error) {
    return error.domain == platform::dispatch::kProcessExitErrorDomain;
}

}  // namespace

std::string SCKitSpeakerRecorderError::localizedDescription() const {
    if (const auto* setup = as<SetupError>()) {
        return "Unable to set up SCKitSpeakerRecorder. " + setup->text;
    }
    if (as<TimedOutStartingSCKit>()) {
        return "Timed out calling SCShareableContent.excludingDesktopWindows. This will require a "
               "full computer restart. See Apple Feedback FB11977258";
    }
    return "Got didStop from SCKit with a nil error.";
}

void SCStreamDelegateWrapper::didStopWithError(CaptureStream& /*stream*/,
                                               std::optional<Error> error) {
    if (stopHandler)
        stopHandler(std::move(error));
}

// What the content request's completion hands over to the start attempt. The
// completion runs on a thread of the framework while the attempt polls, so
// both sides go through the lock.
struct SCKitSpeakerRecorder::ContentCells {
    std::mutex mutex;
    std::optional<ShareableContent> content;
    std::optional<Error> error;
};

SCKitSpeakerRecorder::SCKitSpeakerRecorder(Timing timing)
    : audioSampleBufferQueue_(platform::dispatch::Queue::makeSerial(
          "audio-speaker-capture-queue", platform::dispatch::QoS::unspecified)),
      streamDelegate_(std::make_shared<SCStreamDelegateWrapper>()),
      timing_{timing.sleep ? std::move(timing.sleep) : sleepThread,
              timing.stopReportScheduler ? std::move(timing.stopReportScheduler)
                                         : platform::dispatch::Queue::main()} {}

std::shared_ptr<SCKitSpeakerRecorder> SCKitSpeakerRecorder::create() {
    return create(Timing{});
}

std::shared_ptr<SCKitSpeakerRecorder> SCKitSpeakerRecorder::create(Timing timing) {
    std::shared_ptr<SCKitSpeakerRecorder> recorder(new SCKitSpeakerRecorder(std::move(timing)));
    std::weak_ptr<SCKitSpeakerRecorder> weak = recorder;

    using platform::system::WorkspaceNotification;
    auto& workspace = platform::system::Workspace::shared();
    if (auto reason = workspace.unavailable()) {
        ZP_LOG_NOTICE(logger(), "Sleep and wake notifications are unavailable",
                      {{"error", reason->localizedDescription()}});
    }
    recorder->sleepObserver_ = workspace.addObserver(WorkspaceNotification::willSleep, [weak] {
        if (auto self = weak.lock())
            self->onSleep();
    });
    recorder->wakeObserver_ = workspace.addObserver(WorkspaceNotification::didWake, [weak] {
        if (auto self = weak.lock())
            self->onWake();
    });

    recorder->streamDelegate_->stopHandler = [weak](std::optional<Error> error) {
        if (auto self = weak.lock())
            self->streamDidStop(std::move(error));
    };
    return recorder;
}

SCKitSpeakerRecorder::~SCKitSpeakerRecorder() {
    // The observers only hold the recorder weakly; removing them keeps dead
    // entries from piling up in the process-wide workspace.
    auto& workspace = platform::system::Workspace::shared();
    workspace.removeObserver(sleepObserver_);
    workspace.removeObserver(wakeObserver_);
    ZP_LOG_DEBUG(logger(), "SCKitSpeakerRecorder deinitialized");
}

platform::reactive::AnyPublisher<Error> SCKitSpeakerRecorder::errorPublisher() {
    std::lock_guard lock(publishersMutex_);
    if (!errorPublisher_)
        errorPublisher_.emplace(errorSubject_.share().eraseToAnyPublisher());
    return *errorPublisher_;
}

platform::reactive::AnyPublisher<AttributedAudioBuffer> SCKitSpeakerRecorder::bufferPublisher() {
    std::lock_guard lock(publishersMutex_);
    if (!bufferPublisher_) {
        bufferPublisher_.emplace(
            bufferSubject_
                .receiveOn(platform::dispatch::Queue::global(platform::dispatch::QoS::utility))
                .share()
                .eraseToAnyPublisher());
    }
    return *bufferPublisher_;
}

Result<void> SCKitSpeakerRecorder::start() {
    return start(false);
}

Result<void> SCKitSpeakerRecorder::start(bool isRetry) {
    ZP_LOG_NOTICE(logger(), "Starting listening using SCKit");

    auto& system = ScreenCaptureSystem::current();
    auto cells = std::make_shared<ContentCells>();
    // The cells, not the recorder, outlive a request that completes late or never.
    system.getShareableContent(
        false, false, [cells](std::optional<ShareableContent> content, std::optional<Error> error) {
            std::lock_guard lock(cells->mutex);
            cells->content = std::move(content);
            cells->error = std::move(error);
        });
    auto content = waitForContent(cells);
    if (!content)
        return platform::failure(content.error());

    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 16000;
    configuration.channelCount = 1;
    // At most one video frame a minute: only the audio is wanted.
    configuration.minimumFrameInterval = std::chrono::seconds(60);

    if (content->displays.empty()) {
        return platform::failure(SCKitSpeakerRecorderError::setupError("No displays found"));
    }
    const ContentFilter filter{content->displays.front()};

    auto stream = system.makeStream(filter, configuration, streamDelegate_);
    {
        std::lock_guard lock(streamMutex_);
        stream_ = stream;
    }

    if (auto added = stream->addStreamOutput(weak_from_this(), StreamOutputType::audio,
                                             audioSampleBufferQueue_);
        !added) {
        return platform::failure(added.error());
    }

    auto startError = awaitCompletion(
        [&](Completion completion) { stream->startCapture(std::move(completion)); });
    if (!startError) {
        ZP_LOG_NOTICE(logger(), "Started SCKit successfully");
        return {};
    }

    if (!isRetry && isRetriedStartError(*startError)) {
        // A cancelled wait only brings the retry forward; but once the process
        // is exiting there is nothing left to retry for.
        if (auto slept = timing_.sleep(kRetryDelay); !slept && isProcessExit(slept.error()))
            return platform::failure(std::move(*startError));
        auto retried = start(true);
        if (!retried)
            return retried;
        ZP_LOG_NOTICE(logger(), "Started SCKit successfully");
        return {};
    }
    return platform::failure(std::move(*startError));
}

Result<ShareableContent> SCKitSpeakerRecorder::waitForContent(
    const std::shared_ptr<ContentCells>& cells) {
    for (int sleeps = 0;; ++sleeps) {
        {
            std::lock_guard lock(cells->mutex);
            if (cells->error)
                return platform::failure(*cells->error);
            if (cells->content)
                return *cells->content;
        }
        if (sleeps == kContentWaitCount) {
            return platform::failure(SCKitSpeakerRecorderError::timedOutStartingSCKit());
        }
        if (auto slept = timing_.sleep(kContentWaitInterval); !slept) {
            return platform::failure(slept.error());
        }
    }
}

Result<void> SCKitSpeakerRecorder::stop() {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(streamMutex_);
        stream = stream_;
    }
    if (!stream) {
        ZP_LOG_INFO(logger(), "Paused SCKitSpeakerRecorder from listening");
        return {};
    }

    auto error =
        awaitCompletion([&](Completion completion) { stream->stopCapture(std::move(completion)); });
    if (!error) {
        {
            std::lock_guard lock(streamMutex_);
            stream_.reset();
        }
        ZP_LOG_INFO(logger(), "Paused SCKitSpeakerRecorder from listening");
        return {};
    }
    if (isStreamError(*error, attemptToStopStreamState)) {
        // The stream had already stopped (by itself, say): stopping is done.
        ZP_LOG_INFO(logger(), "Safely handled error when attempting to stop SCKit capture",
                    {{"error", error->localizedDescription()}});
        ZP_LOG_INFO(logger(), "Paused SCKitSpeakerRecorder from listening");
        return {};
    }
    ZP_LOG_ERROR(logger(), "Error when pausing stream capture",
                 {{"error", error->localizedDescription()}});
    return platform::failure(std::move(*error));
}

void SCKitSpeakerRecorder::didOutputSampleBuffer(CaptureStream& /*stream*/,
                                                 const SampleBuffer& sampleBuffer,
                                                 StreamOutputType /*type*/) {
    // Only an audio output is ever added, so the type needs no check.
    const double createDate = secondsSinceReferenceDate();
    if (auto pcm = pcmBuffer(sampleBuffer)) {
        bufferSubject_.send(AttributedAudioBuffer{inputType_, source_, std::move(pcm), createDate});
        return;
    }
    const Error error =
        BufferConversionError(BufferConversionError::UnableToConvertToPCMBuffer{}).toError();
    ZP_LOG_ERROR(logger(), "Failed to send SCKitSpeakerRecorder buffer to buffer publisher",
                 {{"error", error.localizedDescription()}});
    errorSubject_.send(error);
}

void SCKitSpeakerRecorder::onSleep() {
    isSleeping_.set(true);
}

void SCKitSpeakerRecorder::onWake() {
    isSleeping_.set(false);
}

void SCKitSpeakerRecorder::streamDidStop(std::optional<Error> given) {
    Error error = given ? std::move(*given) : SCKitSpeakerRecorderError::didStopWithNilError();

    std::string description = kMissingLocalizedDescription;
    if (auto found = error.userInfo.find(kLocalizedDescriptionKey); found != error.userInfo.end()) {
        description = found->second;
    }
    ZPInstrumentation::Metadata metadata{{"errorDescription", description}};
    if (isStreamError(error))
        metadata.set("errorCode", std::to_string(error.code));
    ZP_LOG_INFO(logger(), "Registering stream error from system", metadata);

    // Decided later on the main queue, so that a will-sleep notification that
    // arrives together with the stop is taken into account.
    const auto& scheduler = timing_.stopReportScheduler;
    scheduler->asyncAfter(
        scheduler->now() + kStopReportDelay,
        [weak = weak_from_this(), error = std::move(error), description = std::move(description)] {
            auto self = weak.lock();
            if (!self)
                return;
            const bool sleeping = self->isSleeping_.get();
            // Sleeping takes the capture source away; that stop is expected.
            if (isStreamError(error, noCaptureSource) && sleeping)
                return;
            ZP_LOG_INFO(logger(), "Sending stream error from system",
                        {{"error", description}, {"isSleeping", sleeping ? "true" : "false"}});
            self->errorSubject_.send(error);
        });
}

}  // namespace ZPAudioCapture
