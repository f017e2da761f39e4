/*
 * Test backend and device manager in one object: it records every session it makes, so a test can
 * push frames through them, and it calls notifiers on its own serial queue. Each session keeps the
 * feed its runner hands it under a lock, and capture forwards frames synchronously through that
 * feed. The failure switches and the default device affect only later calls.
 */
#include "platform/ark/SimulatedARK.hpp"

#include <algorithm>

namespace platform::ark {
namespace {

// Serves as both the device and the process session kind.
template <class Base>
class Session : public Base, public SimulatedSession {
  public:
    // Frames are samples.size() / channels, e.g. 7 samples in 2 channels give 3 frames and the
    // last sample is dropped. Feeding while holding mutex_ is what makes stopFeeding wait.
    bool capture(const std::vector<float>& samples, std::uint32_t channels) override {
        std::lock_guard lock(mutex_);
        if (!feed_ || channels == 0)
            return false;
        feed_(samples.data(), samples.size() / channels, channels);
        return true;
    }
    bool isCapturing() const override {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(feed_);
    }

  protected:
    // The rate is ignored: frames arrive exactly as the test supplies them.
    void startFeeding(double, ARKFeed feed) override {
        std::lock_guard lock(mutex_);
        feed_ = std::move(feed);
    }
    // Taking the lock waits for a capture that feeds now.
    void stopFeeding() override {
        std::lock_guard lock(mutex_);
        feed_ = nullptr;
    }

  private:
    mutable std::mutex mutex_;
    ARKFeed feed_;
};

}  // namespace

SimulatedARK::SimulatedARK()
    : queue_(dispatch::Queue::makeSerial("com.zephandor.test.ark.devices")),
      defaultDevice_(std::make_shared<const ARKDevice>("sim-mic", "Simulated microphone",
                                                       std::vector<int>{1, 2})) {}

SimulatedARK::~SimulatedARK() {
    // Waits out notifier calls that are still queued.
    drainNotifiers();
}

void SimulatedARK::setDefaultInputDevice(ARKDevicePtr device) {
    std::lock_guard lock(mutex_);
    defaultDevice_ = std::move(device);
}

// The snapshot is taken now, so a notifier removed before the queued block runs is still called in
// this round.
void SimulatedARK::changeDevices() {
    std::vector<ARKDeviceNotifier> notifiers;
    {
        std::lock_guard lock(mutex_);
        notifiers = notifiers_;
    }
    queue_->async([notifiers] {
        const ARKDeviceSet none;
        for (const auto& notifier : notifiers)
            (*notifier)(none, none, none);
    });
}

void SimulatedARK::drainNotifiers() {
    // On a serial queue, an empty synchronous block returns only after every block queued before
    // it has run.
    queue_->sync([] {});
}

void SimulatedARK::setDeviceSessionsFail(bool fail) {
    std::lock_guard lock(mutex_);
    deviceSessionsFail_ = fail;
}

void SimulatedARK::setProcessSessionsFail(bool fail) {
    std::lock_guard lock(mutex_);
    processSessionsFail_ = fail;
}

std::vector<SimulatedARK::MadeDeviceSession> SimulatedARK::deviceSessions() const {
    std::lock_guard lock(mutex_);
    return deviceSessions_;
}

std::vector<std::shared_ptr<SimulatedSession>> SimulatedARK::processSessions() const {
    std::lock_guard lock(mutex_);
    return processSessions_;
}

std::size_t SimulatedARK::notifierCount() const {
    std::lock_guard lock(mutex_);
    return notifiers_.size();
}

std::shared_ptr<ARKDeviceSession> SimulatedARK::makeDeviceSession(
    const ARKDevicePtr& device, std::uint32_t channelCount,
    const std::vector<ARKChannelMapping>& channelMappings) {
    std::lock_guard lock(mutex_);
    // A failing call records nothing; otherwise the device, channel count and mappings are kept
    // exactly as passed, a null device included.
    if (deviceSessionsFail_)
        return nullptr;
    auto session = std::make_shared<Session<ARKDeviceSession>>();
    deviceSessions_.push_back({device, channelCount, channelMappings, session});
    return session;
}

std::shared_ptr<ARKProcessSession> SimulatedARK::makeProcessSession(int) {
    std::lock_guard lock(mutex_);
    if (processSessionsFail_)
        return nullptr;
    auto session = std::make_shared<Session<ARKProcessSession>>();
    processSessions_.push_back(session);
    return session;
}

ARKDevicePtr SimulatedARK::defaultInputDevice() {
    std::lock_guard lock(mutex_);
    return defaultDevice_;
}

void SimulatedARK::addDeviceNotifier(int, ARKDeviceNotifier notifier) {
    // Flags are ignored, and so is a null notifier.
    if (!notifier)
        return;
    std::lock_guard lock(mutex_);
    notifiers_.push_back(std::move(notifier));
}

void SimulatedARK::removeDeviceNotifier(const ARKDeviceNotifier& notifier) {
    std::lock_guard lock(mutex_);
    std::erase(notifiers_, notifier);
}

}  // namespace platform::ark
