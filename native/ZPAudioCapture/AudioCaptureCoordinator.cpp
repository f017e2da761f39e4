/*
 * Implements start and stop over a fixed list of recorders, which the constructor checks. A start
 * moves the published state from NOT_CAPTURING through STARTING_CAPTURE to CAPTURING and starts
 * the requested recorders. It then builds a new pipeline for that capture, which runs from the
 * merged buffer publisher through time windows, grouping, conversion and the data sink. A stop
 * stops the active recorders, finishes the pipeline's head and waits for its tail, then publishes
 * NOT_CAPTURING and drops both ends. The merged error and buffer publishers are made once, under
 * mutex_, and every later read and capture uses them.
 */
#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "ZPAudioCapture/AudioDataSink.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/Publisher+AudioBuffers.hpp"
#include "ZPHarborProtos/CaseNames.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "platform/dispatch/Queue.hpp"
#include "zp/config.h"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

namespace {

using platform::reactive::AnyPublisher;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using zephandor::harbor::audio::CAPTURE_STATE_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_NOT_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_STARTING_CAPTURE;
using zephandor::harbor::audio::CAPTURE_STATE_STOPPING_CAPTURE;

// Appended to the bundle identifier to name the serial queue that is made when no collect
// scheduler is given.
constexpr const char* kCollectQueueSuffix = ".audio-collect";

// Rejects a window length that is zero, negative, or longer than the dispatch clock's largest
// duration in whole milliseconds. For example, 200 is returned unchanged and 0 throws.
std::int64_t checkedWindow(std::int64_t milliseconds) {
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::dispatch::Clock::duration::max());
    if (milliseconds <= 0 || milliseconds > longest.count()) {
        throw std::invalid_argument(
            "AudioCaptureCoordinator needs a positive window length that a clock can hold, got " +
            std::to_string(milliseconds) + " ms");
    }
    return milliseconds;
}

// Takes the vector by value and returns it after the scan, so the constructor can move it straight
// into availableRecorders_. An empty vector passes. A single null entry throws before any member
// uses it.
std::vector<AudioRecorderPtr> checkedRecorders(std::vector<AudioRecorderPtr> recorders) {
    for (const auto& recorder : recorders) {
        if (!recorder)
            throw std::invalid_argument("AudioCaptureCoordinator got a null recorder");
    }
    return recorders;
}

}  // namespace

// Both checks run in the member initialisers, so a bad argument throws while the object is being
// built and no coordinator is left behind.
AudioCaptureCoordinator::AudioCaptureCoordinator(std::int64_t echoCancellationMilliseconds,
                                                 std::vector<AudioRecorderPtr> availableRecorders,
                                                 platform::dispatch::SchedulerPtr collectScheduler)
    : captureState_(CAPTURE_STATE_NOT_CAPTURING),
      outlets_(std::make_shared<Outlets>()),
      echoCancellationMilliseconds_(checkedWindow(echoCancellationMilliseconds)),
      availableRecorders_(checkedRecorders(std::move(availableRecorders))),
      collectQueue_(collectScheduler
                        ? std::move(collectScheduler)
                        : platform::dispatch::Queue::makeSerial(
                              std::string(zp::config::bundleIdentifier) + kCollectQueueSuffix)) {}

AudioCaptureCoordinator::~AudioCaptureCoordinator() {
    ZP_LOG_DEBUG(logger(), "AudioCaptureCoordinator deinitialized");
}

AnyPublisher<AudioData> AudioCaptureCoordinator::outputAudioData() {
    return outlets_->outputAudioDataSubject.eraseToAnyPublisher();
}

AnyPublisher<CaptureState> AudioCaptureCoordinator::captureState() {
    return captureState_.projectedValue();
}

// Built on first call and then cached. It merges the coordinator's own error subject with each
// available recorder's errors, so two recorders give three sources. The result is shared, so every
// caller gets the same merged publisher.
AnyPublisher<platform::Error> AudioCaptureCoordinator::errorPublisher() {
    std::lock_guard lock(mutex_);
    if (!errorPublisher_) {
        std::vector<AnyPublisher<platform::Error>> publishers{
            outlets_->errorSubject.eraseToAnyPublisher()};
        for (const auto& recorder : availableRecorders_) {
            publishers.push_back(recorder->errorPublisher().eraseToAnyPublisher());
        }
        errorPublisher_ = platform::reactive::merge(std::move(publishers)).share();
    }
    return *errorPublisher_;
}

AnyPublisher<AttributedAudioBuffer> AudioCaptureCoordinator::bufferPublisher() {
    std::lock_guard lock(mutex_);
    if (!bufferPublisher_) {
        // Every available recorder feeds it, requested or not; only those that
        // run deliver anything.
        std::vector<AnyPublisher<AttributedAudioBuffer>> publishers;
        for (const auto& recorder : availableRecorders_) {
            publishers.push_back(recorder->bufferPublisher().eraseToAnyPublisher());
        }
        // Cached like errorPublisher(), so each capture's finishable wraps this same shared merge.
        bufferPublisher_ = platform::reactive::merge(std::move(publishers)).share();
    }
    return *bufferPublisher_;
}

platform::Result<void> AudioCaptureCoordinator::startAudioCapture(
    const std::set<AudioInput>& inputs) {
    // The check and the assignment are two lock holds; the caller's
    // serialisation of start and stop makes that safe.
    if (captureState_.get() != CAPTURE_STATE_NOT_CAPTURING || inputs.empty())
        return {};
    // STARTING_CAPTURE is published before any recorder starts. If the start fails, the state goes
    // back to NOT_CAPTURING and startListening's error is returned as it is.
    captureState_.set(CAPTURE_STATE_STARTING_CAPTURE);

    if (auto started = startListening(inputs); !started) {
        captureState_.set(CAPTURE_STATE_NOT_CAPTURING);
        return started;
    }

    // A failed start returns before this point and builds no pipeline, so only a successful start
    // subscribes a new sink.
    captureState_.set(CAPTURE_STATE_CAPTURING);
    subscribeToPublishers();
    return {};
}

platform::Result<void> AudioCaptureCoordinator::stopAudioCapture() {
    if (captureState_.get() != CAPTURE_STATE_CAPTURING)
        return {};
    // If the pause fails, the state returns to CAPTURING and the previous pipeline's head and tail
    // stay stored, untouched.
    captureState_.set(CAPTURE_STATE_STOPPING_CAPTURE);

    if (auto paused = pauseListening(); !paused) {
        // The pipeline goes on with whatever still runs.
        captureState_.set(CAPTURE_STATE_CAPTURING);
        return paused;
    }

    // Copies are taken under the lock so that finishing and waiting run without mutex_ held, and
    // the lazy publishers stay readable meanwhile.
    std::optional<ZPCore::FinishablePublisher<AttributedAudioBuffer>> finishable;
    std::optional<AnyPublisher<std::optional<Bytes>>> collected;
    {
        std::lock_guard lock(mutex_);
        finishable = finishableBufferPublisher_;
        collected = collectedBufferPublisher_;
    }
    // Finishing the head makes the collector hand on its partly filled window
    // before it completes; waiting for the tail's end lets that window reach
    // outputAudioData() before NOT_CAPTURING is published.
    if (finishable)
        finishable->finish();
    if (collected) {
        // Only a Queue can tell whether the caller is running on it; any other kind of scheduler
        // is always waited on.
        const auto queue = std::dynamic_pointer_cast<platform::dispatch::Queue>(collectQueue_);
        // On the collect queue itself the end cannot come while this waits; it
        // comes right after this item instead.
        if (!(queue && queue->isCurrent()))
            platform::reactive::awaitCompletion(*collected);
    }

    // Published only after the wait, so the last window has already reached outputAudioData() by
    // the time NOT_CAPTURING appears.
    captureState_.set(CAPTURE_STATE_NOT_CAPTURING);
    {
        std::lock_guard lock(mutex_);
        // The ends are cleared only after a complete stop, so the next subscribeToPublishers
        // assigns them anew.
        collectedBufferPublisher_.reset();
        finishableBufferPublisher_.reset();
    }
    return {};
}

bool AudioCaptureCoordinator::isMicrophoneCaptureOn() const {
    return isCaptureOn(AUDIO_INPUT_MICROPHONE);
}

bool AudioCaptureCoordinator::isSpeakerCaptureOn() const {
    return isCaptureOn(AUDIO_INPUT_SPEAKER);
}

// Scans the recorders set by the last startListening, including a failed one, until a successful
// pause clears them. So a failed start can still report its inputs as on.
bool AudioCaptureCoordinator::isCaptureOn(AudioInput input) const {
    for (const auto& recorder : activeRecorders_.get()) {
        if (recorder->inputType() == input)
            return true;
    }
    return false;
}

// Goes through the inputs in set order and takes the first available recorder with that inputType.
// An input with no recorder is logged and dropped, so the result may be shorter than the inputs,
// or empty. For example, {MICROPHONE} over [speaker, microphone] yields [microphone].
std::vector<AudioRecorderPtr> AudioCaptureCoordinator::recorders(
    const std::set<AudioInput>& inputs) const {
    std::vector<AudioRecorderPtr> found;
    for (const AudioInput input : inputs) {
        AudioRecorderPtr match;
        for (const auto& recorder : availableRecorders_) {
            if (recorder->inputType() == input) {
                match = recorder;
                break;
            }
        }
        if (!match) {
            ZP_LOG_ERROR(logger(), "No available recorder for input type: " +
                                       ZPHarborProtos::caseName(input));
            continue;
        }
        found.push_back(std::move(match));
    }
    return found;
}

platform::Result<void> AudioCaptureCoordinator::startListening(
    const std::set<AudioInput>& inputTypes) {
    // Whatever the last capture (or failed attempt) left active is stopped
    // first; a recorder that cannot stop ends the start with its own error.
    for (const auto& recorder : activeRecorders_.get()) {
        if (auto stopped = recorder->stop(); !stopped)
            return stopped;
    }

    // activeRecorders_ is assigned before anything starts. Even after a failed start, the next
    // startListening therefore stops these recorders first.
    const auto requested = recorders(inputTypes);
    activeRecorders_.set(requested);

    std::vector<platform::Error> errors;
    std::vector<AudioRecorderPtr> started;
    // Starts the recorders in order and stops at the first failure, so at most one error is
    // gathered and later recorders never start. With [speaker, microphone] and the microphone
    // failing, started holds the speaker and errors holds one error.
    for (const auto& recorder : requested) {
        if (!errors.empty())
            break;
        if (auto result = recorder->start()) {
            started.push_back(recorder);
        } else {
            errors.push_back(std::move(result.error()));
        }
    }
    if (errors.empty())
        return {};

    for (const auto& recorder : started) {
        (void)recorder->stop();  // best effort: the start has failed either way
    }
    ZP_LOG_ERROR(logger(), "Error starting audio recorders", {{"errors", printed(errors)}});
    const platform::Error error =
        AudioCoordinatorError(AudioCoordinatorError::RecordersFailedToStartCapturing{errors});
    // The same error is published to the error subject and returned, so subscribers and the caller
    // both see it.
    outlets_->errorSubject.send(error);
    return platform::failure(error);
}

// Tries to stop every active recorder, even after one has failed, and gathers each error. The
// active list is cleared only when all of them stop. After a failed pause, isCaptureOn stays true
// and the next start stops those recorders again.
platform::Result<void> AudioCaptureCoordinator::pauseListening() {
    std::vector<platform::Error> errors;
    const auto active = activeRecorders_.get();
    for (const auto& recorder : active) {
        if (auto stopped = recorder->stop(); !stopped)
            errors.push_back(std::move(stopped.error()));
    }
    if (!errors.empty()) {
        ZP_LOG_ERROR(logger(), "Error stopping audio recorders", {{"errors", printed(errors)}});
        return platform::failure(
            AudioCoordinatorError(AudioCoordinatorError::RecordersFailedToPauseCapturing{errors}));
    }
    activeRecorders_.set({});
    return {};
}

void AudioCaptureCoordinator::subscribeToPublishers() {
    // Buffers delivered before the finishable publisher exists are not collected.
    ZPCore::FinishablePublisher<AttributedAudioBuffer> finishable(bufferPublisher());

    // The pipeline's closures hold Outlets weakly, so they send nothing once the coordinator's
    // Outlets are gone.
    const std::weak_ptr<Outlets> weakOutlets = outlets_;
    // Every echoCancellationMilliseconds_ (200 for the shared coordinator), the buffers gathered
    // since the last cut are handed on as one window on collectQueue_.
    const auto windows = finishable.collectByTime(
        std::chrono::milliseconds(echoCancellationMilliseconds_), collectQueue_);
    // This capture's window buffers, reused from window to window; only the
    // collect queue, where the windows are processed, touches them.
    const auto pool = std::make_shared<WindowBufferPool>();
    const auto converted =
        tryConvertAudioFormat(mergeBuffers(groupBuffers(windows, pool)), zephandorDefault(), pool);
    // A failed window ends this capture's output: the error is published and
    // the rest of the stream is an empty one.
    const auto caught = converted.catchError([weakOutlets](const platform::Error& error) {
        if (auto outlets = weakOutlets.lock())
            outlets->errorSubject.send(error);
        return platform::reactive::empty<AttributedAudioBuffer>();
    });
    // Shared so that the sink below and the wait in stopAudioCapture observe the same tail.
    const auto collected = toData(caught).share();

    {
        std::lock_guard lock(mutex_);
        // Stored for stopAudioCapture, which finishes the head and waits for the tail.
        finishableBufferPublisher_ = finishable;
        collectedBufferPublisher_ = collected;
    }

    // Drops the previous capture's sink, which ended with its capture.
    subscriptions_.set({});
    // The new sink is kept in subscriptions_ until the next capture clears it.
    sinkAudioData(collected, weakOutlets, &Outlets::outputAudioDataSubject, subscriptions_);
}

}  // namespace ZPAudioCapture
