/*
 * Provides channel-mapping helpers, interleaved buffers, and a runner that turns session feeds
 * into fixed-size blocks. Sessions feed interleaved samples on the sound server's thread.
 * feedSession cuts them into blocks of frameCount_ frames under mutex_ and queues each on a serial
 * queue, where deliver hands it to that session's IO block. A generation counter, bumped by start
 * and stop, together with per-add ids, lets stale feeds and queued blocks drop themselves.
 * deliveryMutex_ lets stop and removeSession wait out a block already running.
 */
#include "platform/ark/ARK.hpp"

#include <algorithm>
#include <chrono>

namespace platform::ark {

// Channel numbers are 1-based: stereo takes the first two channels, mono is used for both sides,
// and zero channels give none.
std::vector<int> ARKDevice::stereoChannelsFor(std::uint32_t channels) {
    if (channels >= 2)
        return {1, 2};
    if (channels == 1)
        return {1, 1};
    return {};
}

// Two null pointers count as the same device; one null never matches.
bool sameDevice(const ARKDevicePtr& a, const ARKDevicePtr& b) {
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

std::vector<float> mapChannels(const float* samples, std::size_t frames,
                               std::uint32_t sourceChannels, std::uint32_t channelCount,
                               const std::vector<ARKChannelMapping>& mappings) {
    // Output is interleaved and starts silent, so destinations with no valid mapping stay zero.
    std::vector<float> out(frames * channelCount, 0.0f);
    if (sourceChannels == 0 || channelCount == 0)
        return out;
    // Counts the valid mappings into each destination so that its sources are averaged: sources 1
    // and 2 both into destination 1 give fed[0] = 2 and a weight of 0.5 each.
    std::vector<int> fed(channelCount, 0);
    for (const auto& mapping : mappings) {
        if (mapping.source < 1 || static_cast<std::uint32_t>(mapping.source) > sourceChannels ||
            mapping.destination < 1 ||
            static_cast<std::uint32_t>(mapping.destination) > channelCount) {
            continue;
        }
        ++fed[mapping.destination - 1];
    }
    for (const auto& mapping : mappings) {
        // Uses the same test as the counting loop, so fed[to] is at least 1 wherever the division
        // is reached.
        if (mapping.source < 1 || static_cast<std::uint32_t>(mapping.source) > sourceChannels ||
            mapping.destination < 1 ||
            static_cast<std::uint32_t>(mapping.destination) > channelCount) {
            continue;
        }
        const std::size_t from = mapping.source - 1, to = mapping.destination - 1;
        const float weight = 1.0f / static_cast<float>(fed[to]);
        for (std::size_t i = 0; i < frames; ++i) {
            out[i * channelCount + to] += samples[i * sourceChannels + from] * weight;
        }
    }
    return out;
}

// Samples are interleaved; widening to size_t keeps channelCount * frameCount from overflowing 32
// bits.
ARKBuffer::ARKBuffer(std::uint32_t channelCount, std::uint32_t frameCount, double sampleRate,
                     bool /*zeroFill: the storage is always zeroed*/)
    : channelCount_(channelCount),
      frameCount_(frameCount),
      sampleRate_(sampleRate),
      samples_(std::size_t{channelCount} * frameCount, 0.0f) {}

void ARKBuffer::processFramesWithBlock(const FramesBlock& block) {
    std::vector<float*> channels(channelCount_);
    // Each channel pointer starts at its own offset with a stride of channelCount_ samples: with
    // two channels, frame i of channel 1 is samples_[i * 2 + 1].
    std::vector<std::size_t> strides(channelCount_, channelCount_);
    for (std::uint32_t c = 0; c < channelCount_; ++c)
        channels[c] = samples_.data() + c;
    block(channelCount_, frameCount_, channels.data(), strides.data());
}

// --- the runner ---

std::shared_ptr<ARKSessionRunner> ARKSessionRunner::init() {
    // Made through a shared_ptr so that weak_from_this, used by the feed and delivery callbacks,
    // has an owner to observe.
    return std::shared_ptr<ARKSessionRunner>(new ARKSessionRunner());
}

ARKSessionRunner::ARKSessionRunner()
    : queue_(dispatch::Queue::makeSerial("com.zephandor.platform.ark.runner")) {}

// Callbacks that still arrive find their weak pointer expired and do nothing.
ARKSessionRunner::~ARKSessionRunner() {
    std::vector<ARKSessionPtr> sessions;
    for (auto& [id, entry] : entries_)
        sessions.push_back(entry.session);
    for (auto& session : sessions)
        session->stopFeeding();
}

void ARKSessionRunner::setFrameCount(std::uint32_t frameCount) {
    std::lock_guard lock(mutex_);
    // At least one frame, so blockSamples in feedSession is never zero and its cutting loop ends.
    frameCount_ = std::max<std::uint32_t>(1, frameCount);
}

void ARKSessionRunner::setSampleRate(double sampleRate) {
    std::lock_guard lock(mutex_);
    if (sampleRate > 0)
        sampleRate_ = sampleRate;
}

// Starting a session may wait for the sound server, whose thread takes
// mutex_ to feed: so it is never started with mutex_ held.
void ARKSessionRunner::startFeeding(const ARKSessionPtr& session, std::uint64_t id,
                                    std::uint64_t generation, double sampleRate) {
    // The callback carries the id and generation, so feedSession drops feeds from an earlier start
    // or from a removed entry.
    std::weak_ptr<ARKSessionRunner> weak = weak_from_this();
    session->startFeeding(
        sampleRate,
        [weak, id, generation](const float* samples, std::size_t frames, std::uint32_t channels) {
            if (auto self = weak.lock())
                self->feedSession(id, generation, samples, frames, channels);
        });
}

void ARKSessionRunner::addSession(const ARKSessionPtr& session, IOBlock ioblock) {
    if (!session)
        return;
    // Removing first keeps each session in at most one entry; the new id also orphans blocks still
    // queued for the old one.
    removeSession(session);
    std::uint64_t id = 0, generation = 0;
    double rate = 0;
    bool running = false;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        Entry& entry = entries_[id];
        entry.session = session;
        entry.block = std::move(ioblock);
        entry.id = id;
        running = running_;
        generation = generation_;
        rate = sampleRate_;
    }
    if (running)
        startFeeding(session, id, generation, rate);
}

void ARKSessionRunner::removeSession(const ARKSessionPtr& session) {
    ARKSessionPtr removed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.session == session) {
                removed = it->second.session;
                entries_.erase(it);
                break;
            }
        }
    }
    if (!removed)
        return;
    // Stopped outside mutex_, since stopping waits for a feed that may itself be waiting for
    // mutex_.
    removed->stopFeeding();
    std::lock_guard barrier(deliveryMutex_);  // a block of it that runs now ends first
}

void ARKSessionRunner::start() {
    std::vector<std::pair<ARKSessionPtr, std::uint64_t>> sessions;
    std::uint64_t generation = 0;
    double rate = 0;
    {
        std::lock_guard lock(mutex_);
        // A second start does nothing, keeping the generation and any pending samples.
        if (running_)
            return;
        running_ = true;
        generation = ++generation_;
        rate = sampleRate_;
        for (auto& [id, entry] : entries_) {
            // Leftover samples from before the last stop are discarded, so a block never mixes two
            // runs.
            entry.pending.clear();
            sessions.emplace_back(entry.session, id);
        }
    }
    for (auto& [session, id] : sessions)
        startFeeding(session, id, generation, rate);
}

void ARKSessionRunner::stop() {
    std::vector<ARKSessionPtr> sessions;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        running_ = false;
        // Bumping the generation makes feeds and deliveries already in flight drop themselves.
        ++generation_;
        for (auto& [id, entry] : entries_) {
            sessions.push_back(entry.session);
            entry.pending.clear();
        }
    }
    // Outside the lock: a feed that runs now on the sound server's thread may
    // be waiting for it, and stopping waits for that feed.
    for (auto& session : sessions)
        session->stopFeeding();
    // Waits for a delivery that is running now to end, so no IO block runs after stop returns.
    std::lock_guard barrier(deliveryMutex_);
}

bool ARKSessionRunner::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t ARKSessionRunner::sessionCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ARKSessionRunner::drain() {
    // The serial queue runs the empty task only after every delivery queued before it.
    queue_->sync([] {});
}

void ARKSessionRunner::feedSession(std::uint64_t id, std::uint64_t generation, const float* samples,
                                   std::size_t frames, std::uint32_t channels) {
    if (channels == 0)
        return;
    std::vector<ARKBuffer> blocks;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation != generation_)
            return;
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        Entry& entry = it->second;
        // Leftover samples interleaved at the old channel count cannot be joined with new ones.
        if (entry.channels != channels) {
            entry.pending.clear();
            entry.channels = channels;
        }
        entry.pending.insert(entry.pending.end(), samples, samples + frames * channels);
        const std::size_t blockSamples = std::size_t{frameCount_} * channels;
        std::size_t used = 0;
        // E.g. frameCount_ 256 with 2 channels gives blockSamples 512: 100 pending plus 500 new
        // frames (1000 samples) make 1100, cut into two blocks with 76 samples left over.
        while (entry.pending.size() - used >= blockSamples) {
            ARKBuffer block(channels, frameCount_, sampleRate_, false);
            std::copy_n(entry.pending.begin() + static_cast<std::ptrdiff_t>(used), blockSamples,
                        block.samples());
            blocks.push_back(std::move(block));
            used += blockSamples;
        }
        entry.pending.erase(entry.pending.begin(),
                            entry.pending.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // Blocks are queued after mutex_ is released; each carries the generation that deliver checks
    // again.
    std::weak_ptr<ARKSessionRunner> weak = weak_from_this();
    for (auto& block : blocks) {
        queue_->async([weak, id, generation, block = std::move(block)]() mutable {
            if (auto self = weak.lock())
                self->deliver(id, generation, std::move(block));
        });
    }
}

void ARKSessionRunner::deliver(std::uint64_t id, std::uint64_t generation, ARKBuffer buffer) {
    // Held for the whole delivery, so the barriers in stop and removeSession wait for it.
    std::lock_guard delivering(deliveryMutex_);
    IOBlock block;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation != generation_)
            return;
        auto it = entries_.find(id);
        if (it == entries_.end())
            return;
        // The IO block is copied and then called without mutex_, so feeds on the sound server's
        // thread are not held behind it.
        block = it->second.block;
    }
    const auto hostTime = std::chrono::steady_clock::now().time_since_epoch().count();
    if (block)
        block(static_cast<std::int64_t>(hostTime), buffer);
}

// --- the factories ---

namespace {
std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<ARKBackend>& installed() {
    static std::shared_ptr<ARKBackend> backend;
    return backend;
}
}  // namespace

ARKBackend& pulseBackend();  // PulseARK.cpp

// A backend installed for testing wins over the Pulse one.
ARKBackend& ARKBackend::current() {
    {
        std::lock_guard lock(installedMutex());
        if (installed())
            return *installed();
    }
    return pulseBackend();
}

void ARKBackend::installForTesting(std::shared_ptr<ARKBackend> backend) {
    std::lock_guard lock(installedMutex());
    installed() = std::move(backend);
}

ARKDeviceManager& ARKDeviceManager::sharedDeviceManager() {
    return ARKBackend::current().deviceManager();
}

std::shared_ptr<ARKDeviceSession> ARKDeviceSession::initWithDevice(
    const ARKDevicePtr& device, std::uint32_t channelCount,
    const std::vector<ARKChannelMapping>& channelMappings) {
    // A null device or a channel count outside 1 to 32 gives nullptr without asking the backend.
    if (!device || channelCount == 0 || channelCount > 32)
        return nullptr;
    return ARKBackend::current().makeDeviceSession(device, channelCount, channelMappings);
}

std::shared_ptr<ARKProcessSession> ARKProcessSession::initWithSystem(int system) {
    return ARKBackend::current().makeProcessSession(system);
}

}  // namespace platform::ark
