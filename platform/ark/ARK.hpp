#pragma once

// The ARK audio-capture framework, as far as the capture engine calls it: a
// device manager that knows the default input device and tells notifiers when
// devices change, sessions that capture one input device through a channel
// mapping or the system's whole audio output, and session runners that hand
// each session's audio to its block in fixed-size interleaved float blocks.
// The product records on the sound server; tests install a simulation.
//
// Thread contract: runner blocks run on the runner's own serial queue, device
// notifiers on the device manager's serial queue; neither ever runs on the
// sound server's thread, so both may call blocking operations of the
// framework (except the runner's stop and removeSession from a runner block).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.hpp"

namespace platform::ark {

// One input device. Equal devices have the same identifier.
class ARKDevice {
  public:
    ARKDevice(std::string uid, std::string description, std::vector<int> preferredStereoChannels)
        : uid_(std::move(uid)),
          description_(std::move(description)),
          preferredStereoChannels_(std::move(preferredStereoChannels)) {}

    // What a device with `channels` channels prefers: (1, 2) from two on, (1, 1)
    // for a mono device (its one channel serves as both), none without channels.
    static std::vector<int> stereoChannelsFor(std::uint32_t channels);

    const std::string& uid() const { return uid_; }
    const std::string& description() const { return description_; }
    // One-based channel numbers of the device.
    const std::vector<int>& preferredStereoChannels() const { return preferredStereoChannels_; }

    friend bool operator==(const ARKDevice& a, const ARKDevice& b) { return a.uid_ == b.uid_; }

  private:
    std::string uid_;
    std::string description_;
    std::vector<int> preferredStereoChannels_;
};

using ARKDevicePtr = std::shared_ptr<const ARKDevice>;

// Whether both are none or both are equal devices.
bool sameDevice(const ARKDevicePtr& a, const ARKDevicePtr& b);

// Source channel `source` of the device feeds destination channel `destination`
// of the session (both one-based). Destinations fed by several sources get
// their average.
struct ARKChannelMapping {
    ARKChannelMapping(int source, int destination) : source(source), destination(destination) {}
    int source;
    int destination;
};

// `frames` frames of `sourceChannels` interleaved channels mapped into
// `channelCount` interleaved channels by `mappings`; a destination without a
// valid source stays silent.
std::vector<float> mapChannels(const float* samples, std::size_t frames,
                               std::uint32_t sourceChannels, std::uint32_t channelCount,
                               const std::vector<ARKChannelMapping>& mappings);

// A block of interleaved 32-bit float frames.
class ARKBuffer {
  public:
    ARKBuffer(std::uint32_t channelCount, std::uint32_t frameCount, double sampleRate,
              bool zeroFill);

    std::uint32_t frameCount() const { return frameCount_; }
    std::uint32_t channelCount() const { return channelCount_; }
    double sampleRate() const { return sampleRate_; }
    float* samples() { return samples_.data(); }
    const float* samples() const { return samples_.data(); }

    // Calls `block` once, synchronously, with a pointer to the first sample of
    // each channel and each channel's stride in samples.
    using FramesBlock = std::function<void(std::uint32_t channelCount, std::uint32_t frameCount,
                                           float* const* samples, const std::size_t* strides)>;
    void processFramesWithBlock(const FramesBlock& block);

  private:
    std::uint32_t channelCount_;
    std::uint32_t frameCount_;
    double sampleRate_;
    std::vector<float> samples_;
};

// Interleaved frames a session hands its runner: samples, frames, channels.
using ARKFeed = std::function<void(const float*, std::size_t, std::uint32_t)>;

// Something that captures audio while its runner runs.
class ARKSession {
  public:
    virtual ~ARKSession() = default;

  protected:
    friend class ARKSessionRunner;
    // Begins capturing at `sampleRate` into `feed`, which may be called on any
    // thread (the sound server's included) until stopFeeding() returns.
    virtual void startFeeding(double sampleRate, ARKFeed feed) = 0;
    // No call of the feed begins once this returns. Idempotent.
    virtual void stopFeeding() = 0;
};

using ARKSessionPtr = std::shared_ptr<ARKSession>;

class ARKDeviceSession : public ARKSession {
  public:
    // A session on `device` with `channelCount` channels; none when the device
    // is none, the arguments are unusable or the framework cannot make one.
    static std::shared_ptr<ARKDeviceSession> initWithDevice(
        const ARKDevicePtr& device, std::uint32_t channelCount,
        const std::vector<ARKChannelMapping>& channelMappings);
};

class ARKProcessSession : public ARKSession {
  public:
    // A session on the system's whole audio output (`system` 0); none when the
    // framework cannot make one.
    static std::shared_ptr<ARKProcessSession> initWithSystem(int system);
};

// The three sets are the devices added, removed and changed; the framework
// does not fill them in here (nobody reads them), they are empty.
using ARKDeviceSet = std::set<ARKDevicePtr>;
using ARKDeviceNotifierBlock =
    std::function<void(const ARKDeviceSet&, const ARKDeviceSet&, const ARKDeviceSet&)>;
// A notifier is recognised by its object: remove the one that was added.
using ARKDeviceNotifier = std::shared_ptr<const ARKDeviceNotifierBlock>;

class ARKDeviceManager {
  public:
    virtual ~ARKDeviceManager() = default;
    static ARKDeviceManager& sharedDeviceManager();

    // The current default input device, or none. Blocks briefly.
    virtual ARKDevicePtr defaultInputDevice() = 0;
    // Called on the manager's queue whenever input devices or the default change.
    virtual void addDeviceNotifier(int flags, ARKDeviceNotifier notifier) = 0;
    // Once this returns the notifier is not called again (unless it runs now
    // on the manager's queue and this is called from another thread).
    virtual void removeDeviceNotifier(const ARKDeviceNotifier& notifier) = 0;
};

// Runs sessions and hands each session's audio to its block in blocks of the
// frame count, at the sample rate, on the runner's serial queue.
class ARKSessionRunner : public std::enable_shared_from_this<ARKSessionRunner> {
  public:
    using IOBlock = std::function<void(std::int64_t hostTime, ARKBuffer& buffer)>;

    static std::shared_ptr<ARKSessionRunner> init();
    ~ARKSessionRunner();

    // Take effect at the next start (or for a session added while running).
    void setFrameCount(std::uint32_t frameCount);
    void setSampleRate(double sampleRate);

    // Adds (or re-adds with a new block) a session; it captures while the runner runs.
    void addSession(const ARKSessionPtr& session, IOBlock ioblock);
    // Detaches a session: no block of it runs once this returns.
    // REQUIRES: not called from a block of this runner.
    void removeSession(const ARKSessionPtr& session);
    void start();
    // Stops every session: no block runs once this returns, and frames short
    // of a whole block are dropped.
    // REQUIRES: not called from a block of this runner.
    void stop();

    bool isRunning() const;
    std::size_t sessionCount() const;
    // Waits until every block handed to the queue so far has been handled.
    void drain();

  private:
    ARKSessionRunner();
    struct Entry {
        ARKSessionPtr session;
        IOBlock block;
        std::vector<float> pending;
        std::uint32_t channels = 0;
        std::uint64_t id = 0;
    };
    void feedSession(std::uint64_t id, std::uint64_t generation, const float* samples,
                     std::size_t frames, std::uint32_t channels);
    void startFeeding(const ARKSessionPtr& session, std::uint64_t id, std::uint64_t generation,
                      double sampleRate);
    void deliver(std::uint64_t id, std::uint64_t generation, ARKBuffer buffer);

    const dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    std::uint32_t frameCount_ = 4096;
    double sampleRate_ = 16000.0;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Entry> entries_;
    // Held while a block runs, so that stop and removeSession can wait for it.
    std::mutex deliveryMutex_;
};

// Where the framework's objects come from: the sound server unless a test
// installed another.
class ARKBackend {
  public:
    virtual ~ARKBackend() = default;
    virtual ARKDeviceManager& deviceManager() = 0;
    virtual std::shared_ptr<ARKDeviceSession> makeDeviceSession(
        const ARKDevicePtr& device, std::uint32_t channelCount,
        const std::vector<ARKChannelMapping>& channelMappings) = 0;
    virtual std::shared_ptr<ARKProcessSession> makeProcessSession(int system) = 0;

    static ARKBackend& current();
    // REQUIRES: tests only; nullptr returns to the sound server.
    static void installForTesting(std::shared_ptr<ARKBackend> backend);
};

}  // namespace platform::ark
