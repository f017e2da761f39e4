#pragma once

// The scriptable twin of the ARK framework, for tests: the default input
// device (or none), device changes, sessions that cannot be made, and the
// frames each session captures are whatever the test says. The runners are
// the framework's own, so blocks are cut and delivered as in the product.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ark/ARK.hpp"

namespace platform::ark {

class SimulatedSession {
  public:
    virtual ~SimulatedSession() = default;
    // Hands interleaved frames to the runner, as the device would; false when
    // the session is not capturing (its runner is not running).
    virtual bool capture(const std::vector<float>& samples, std::uint32_t channels) = 0;
    virtual bool isCapturing() const = 0;
};

class SimulatedARK : public ARKBackend, public ARKDeviceManager {
  public:
    SimulatedARK();
    ~SimulatedARK() override;

    // --- the script ---
    void setDefaultInputDevice(ARKDevicePtr device);
    // The devices changed: every notifier is called on the manager's queue.
    void changeDevices();
    // Waits until the notifiers called so far have returned.
    void drainNotifiers();
    void setDeviceSessionsFail(bool fail);
    void setProcessSessionsFail(bool fail);

    // --- inspection ---
    struct MadeDeviceSession {
        ARKDevicePtr device;
        std::uint32_t channelCount;
        std::vector<ARKChannelMapping> mappings;
        std::shared_ptr<SimulatedSession> session;
    };
    std::vector<MadeDeviceSession> deviceSessions() const;
    std::vector<std::shared_ptr<SimulatedSession>> processSessions() const;
    std::size_t notifierCount() const;

    // --- ARKBackend ---
    ARKDeviceManager& deviceManager() override { return *this; }
    std::shared_ptr<ARKDeviceSession> makeDeviceSession(
        const ARKDevicePtr& device, std::uint32_t channelCount,
        const std::vector<ARKChannelMapping>& channelMappings) override;
    std::shared_ptr<ARKProcessSession> makeProcessSession(int system) override;

    // --- ARKDeviceManager ---
    ARKDevicePtr defaultInputDevice() override;
    void addDeviceNotifier(int flags, ARKDeviceNotifier notifier) override;
    void removeDeviceNotifier(const ARKDeviceNotifier& notifier) override;

  private:
    const dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    ARKDevicePtr defaultDevice_;
    bool deviceSessionsFail_ = false, processSessionsFail_ = false;
    std::vector<MadeDeviceSession> deviceSessions_;
    std::vector<std::shared_ptr<SimulatedSession>> processSessions_;
    std::vector<ARKDeviceNotifier> notifiers_;
};

}  // namespace platform::ark
