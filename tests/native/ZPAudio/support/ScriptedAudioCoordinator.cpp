/*
 * Stands in for the audio coordinator: each start and stop is logged, the capture state is moved
 * through the protocol's steps, and the next start or stop that really acts can be made to fail
 * with recorder errors queued in advance. Tests push audio data and errors straight to the
 * coordinator's publishers. The queues, counters, call log and hold flags share mutex_, while
 * state_ is a separate value that carries its own get and set. A held start stops after
 * STARTING_CAPTURE until holdStarts(false), which lets a test act while a start is under way.
 */
#include "ScriptedAudioCoordinator.hpp"

#include <chrono>

namespace ZPAudio::test {

using zephandor::harbor::audio::CAPTURE_STATE_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_NOT_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_STARTING_CAPTURE;
using zephandor::harbor::audio::CAPTURE_STATE_STOPPING_CAPTURE;
using ZPAudioCapture::AudioCoordinatorError;
using ZPAudioCapture::AudioInput;
using ZPAudioCapture::CaptureState;

ScriptedAudioCoordinator::ScriptedAudioCoordinator() : state_(CAPTURE_STATE_NOT_CAPTURING) {}

void ScriptedAudioCoordinator::queueStartFailure(std::vector<platform::Error> recorderErrors) {
    std::lock_guard lock(mutex_);
    // Queued failures are consumed in order, one by each start that really begins capture; a start
    // that changes nothing leaves the queue as it is.
    startFailures_.push_back(std::move(recorderErrors));
}

void ScriptedAudioCoordinator::queueStopFailure(std::vector<platform::Error> recorderErrors) {
    std::lock_guard lock(mutex_);
    stopFailures_.push_back(std::move(recorderErrors));
}

void ScriptedAudioCoordinator::holdStarts(bool hold) {
    {
        std::lock_guard lock(mutex_);
        hold_ = hold;
    }
    // Wakes a start that is blocked on the hold as well as any test waiting in waitForHeldStart.
    changed_.notify_all();
}

void ScriptedAudioCoordinator::publishAudioData(ZPAudioCapture::AudioData data) {
    data_.send(std::move(data));
}

void ScriptedAudioCoordinator::publishError(platform::Error error) {
    errors_.send(std::move(error));
}

std::vector<std::set<AudioInput>> ScriptedAudioCoordinator::startCalls() const {
    std::lock_guard lock(mutex_);
    return startCalls_;
}

int ScriptedAudioCoordinator::stopCalls() const {
    std::lock_guard lock(mutex_);
    return stopCalls_;
}

std::vector<std::string> ScriptedAudioCoordinator::callLog() const {
    std::lock_guard lock(mutex_);
    return callLog_;
}

bool ScriptedAudioCoordinator::waitForHeldStart(double seconds) const {
    std::unique_lock lock(mutex_);
    // Returns false if no start is blocked on the hold before the timeout, for example when
    // holdStarts(true) came after the start had already passed the hold.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return waitingOnHold_; });
}

platform::reactive::AnyPublisher<ZPAudioCapture::AudioData>
ScriptedAudioCoordinator::outputAudioData() {
    return data_.eraseToAnyPublisher();
}

platform::reactive::AnyPublisher<CaptureState> ScriptedAudioCoordinator::captureState() {
    return state_.projectedValue();
}

platform::reactive::AnyPublisher<platform::Error> ScriptedAudioCoordinator::errorPublisher() {
    return errors_.eraseToAnyPublisher();
}

std::vector<platform::Error> ScriptedAudioCoordinator::take(
    std::deque<std::vector<platform::Error>>& queue) {
    std::lock_guard lock(mutex_);
    // An empty queue gives no errors, which the callers treat as a success; an empty vector that
    // was queued reads the same way but is still used up.
    if (queue.empty())
        return {};
    auto front = std::move(queue.front());
    queue.pop_front();
    return front;
}

platform::Result<void> ScriptedAudioCoordinator::startAudioCapture(
    const std::set<AudioInput>& inputs) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the state check, so calls that change nothing still show up in
        // startCalls and in the call log.
        startCalls_.push_back(inputs);
        callLog_.push_back("start");
    }
    platform::Result<void> result;
    // Only a start from NOT_CAPTURING with at least one input acts; any other call returns the
    // default-constructed result untouched.
    if (state_.get() == CAPTURE_STATE_NOT_CAPTURING && !inputs.empty()) {
        // Set before the hold, so observers already see STARTING_CAPTURE while the start is held.
        state_.set(CAPTURE_STATE_STARTING_CAPTURE);
        {
            std::unique_lock lock(mutex_);
            waitingOnHold_ = hold_;
            changed_.notify_all();
            // The wait releases mutex_, which lets holdStarts(false) and the other recorders get
            // in while this start is held.
            changed_.wait(lock, [&] { return !hold_; });
            waitingOnHold_ = false;
        }
        auto errors = take(startFailures_);
        if (errors.empty()) {
            state_.set(CAPTURE_STATE_CAPTURING);
        } else {
            AudioCoordinatorError error{
                AudioCoordinatorError::RecordersFailedToStartCapturing{std::move(errors)}};
            // The error goes to errorPublisher before the state falls back and is returned as
            // well, so its subscribers see it ahead of NOT_CAPTURING.
            errors_.send(error.toError());
            state_.set(CAPTURE_STATE_NOT_CAPTURING);
            result = platform::failure(error.toError());
        }
    }
    std::lock_guard lock(mutex_);
    // Written after every state change, so overlapping calls show up in the log, for example
    // start, stop, stop done, start done.
    callLog_.push_back("start done");
    return result;
}

platform::Result<void> ScriptedAudioCoordinator::stopAudioCapture() {
    {
        std::lock_guard lock(mutex_);
        ++stopCalls_;
        callLog_.push_back("stop");
    }
    platform::Result<void> result;
    // A stop made while a start is held in STARTING_CAPTURE does no more than log itself.
    if (state_.get() == CAPTURE_STATE_CAPTURING) {
        state_.set(CAPTURE_STATE_STOPPING_CAPTURE);
        auto errors = take(stopFailures_);
        if (errors.empty()) {
            state_.set(CAPTURE_STATE_NOT_CAPTURING);
        } else {
            // A failed stop goes back to CAPTURING and only returns the error; unlike a failed
            // start, it publishes nothing on errors_.
            state_.set(CAPTURE_STATE_CAPTURING);
            result = platform::failure(AudioCoordinatorError{
                AudioCoordinatorError::RecordersFailedToPauseCapturing{
                    std::move(errors)}}.toError());
        }
    }
    std::lock_guard lock(mutex_);
    callLog_.push_back("stop done");
    return result;
}

}  // namespace ZPAudio::test
