#pragma once

// A capture coordinator whose start and stop outcomes the test scripts. It
// keeps the real coordinator's visible contract: the state it publishes, the
// start failure sent on the error publisher before it is returned, the stop
// failure returned only, and starts and stops that do nothing outside the
// states they apply to.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPCore/ThreadSafePublished.hpp"

namespace ZPAudio::test {

class ScriptedAudioCoordinator : public ZPAudioCapture::AudioCoordinator {
  public:
    ScriptedAudioCoordinator();

    // --- the script; any thread ---
    // The recorder errors of the next start or stop, one entry per call, in
    // order; an empty list (or nothing queued) succeeds.
    void queueStartFailure(std::vector<platform::Error> recorderErrors);
    void queueStopFailure(std::vector<platform::Error> recorderErrors);
    // While held, a start waits (in STARTING_CAPTURE) until released.
    void holdStarts(bool hold);

    // Publishing as the engine would while capturing.
    void publishAudioData(ZPAudioCapture::AudioData data);
    void publishError(platform::Error error);

    // --- inspection ---
    // The sets handed to startAudioCapture, in call order.
    std::vector<std::set<ZPAudioCapture::AudioInput>> startCalls() const;
    int stopCalls() const;
    // "start" and "stop" in the order the calls began and ended.
    std::vector<std::string> callLog() const;
    // Blocks until a start is waiting on the hold; false after `seconds`.
    bool waitForHeldStart(double seconds) const;

    // --- AudioCoordinator ---
    platform::reactive::AnyPublisher<ZPAudioCapture::AudioData> outputAudioData() override;
    platform::reactive::AnyPublisher<ZPAudioCapture::CaptureState> captureState() override;
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override;
    platform::Result<void> startAudioCapture(
        const std::set<ZPAudioCapture::AudioInput>& inputs) override;
    platform::Result<void> stopAudioCapture() override;

  private:
    std::vector<platform::Error> take(std::deque<std::vector<platform::Error>>& queue);

    const ZPCore::ThreadSafePublished<ZPAudioCapture::CaptureState> state_;
    const platform::reactive::PassthroughSubject<ZPAudioCapture::AudioData> data_;
    const platform::reactive::PassthroughSubject<platform::Error> errors_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::vector<platform::Error>> startFailures_, stopFailures_;
    bool hold_ = false;
    bool waitingOnHold_ = false;
    std::vector<std::set<ZPAudioCapture::AudioInput>> startCalls_;
    int stopCalls_ = 0;
    std::vector<std::string> callLog_;
};

}  // namespace ZPAudio::test
