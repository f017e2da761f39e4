// The framework on the sound server: input devices are its sources (monitors
// excepted), a device session records its source and maps the channels, and
// the process session records the monitor of the default sink, following the
// default when it changes.

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/ark/ARK.hpp"
#include "platform/pulse/PulseConnection.hpp"

namespace platform::ark {
namespace {

using platform::pulse::EventKind;
using platform::pulse::PulseConnection;

// 20 ms fragments, as the other recorders of the sound server ask for.
std::uint32_t fragmentFramesFor(std::uint32_t rate) {
    // 20 ms is rate / 50 frames, e.g. 16000 Hz gives 320 and 48000 Hz gives 960; below 8000 Hz the
    // floor of 160 applies, e.g. 4000 Hz gives 80, raised to 160.
    return std::max<std::uint32_t>(160, rate / 50);
}

// Records one source at the source's own channel count and maps every chunk the sound server hands
// over into channelCount channels before feeding the runner.
class PulseDeviceSession : public ARKDeviceSession {
  public:
    PulseDeviceSession(std::string source, std::uint32_t sourceChannels, std::uint32_t channelCount,
                       std::vector<ARKChannelMapping> mappings)
        : source_(std::move(source)),
          sourceChannels_(sourceChannels),
          channelCount_(channelCount),
          mappings_(std::move(mappings)) {}
    // Closes any open stream, so the record callback, which holds its own copy of the feed, is not
    // left running after the session goes.
    ~PulseDeviceSession() override { stopFeeding(); }

  protected:
    void startFeeding(double sampleRate, ARKFeed feed) override {
        // Closing first means a restart never has two streams feeding at once.
        stopFeeding();
        platform::pulse::StreamSpec spec;
        spec.device = source_;
        spec.format = platform::pulse::SampleFormat::float32;
        // Clamped to at least 1 so a zero or negative rate never reaches the stream spec;
        // fractions are truncated, e.g. 44100.7 becomes 44100.
        spec.rate = static_cast<std::uint32_t>(std::max(1.0, sampleRate));
        spec.channels = static_cast<std::uint8_t>(sourceChannels_);
        spec.fragmentFrames = fragmentFramesFor(spec.rate);
        spec.name = "Zephandor microphone";
        // Copied into locals so the callback, which runs on the sound server's thread, reads no
        // member of the session.
        const std::uint32_t sourceChannels = sourceChannels_, channelCount = channelCount_;
        const auto mappings = mappings_;
        auto record = PulseConnection::shared().openRecord(
            spec,
            [feed, sourceChannels, channelCount, mappings](const uint8_t* data, size_t bytes) {
                // Whole frames only, e.g. two channels and 2564 bytes give 2564 / 8 = 320 frames,
                // and the trailing 4 bytes are dropped; makeDeviceSession refuses sources with
                // zero channels, so the divisor is never zero.
                const std::size_t frames = bytes / (sizeof(float) * sourceChannels);
                const auto mapped = mapChannels(reinterpret_cast<const float*>(data), frames,
                                                sourceChannels, channelCount, mappings);
                feed(mapped.data(), frames, channelCount);
            },
            [](const Error&) {});  // the device went away: the session falls silent
        // The stream is opened without the lock and only stored under it; when opening fails,
        // record_ stays empty (stopFeeding cleared it) and the session captures nothing.
        std::lock_guard lock(mutex_);
        if (record)
            record_ = *record;
    }

    void stopFeeding() override {
        std::shared_ptr<platform::pulse::RecordStream> record;
        {
            std::lock_guard lock(mutex_);
            // Moves the stream out under the lock and closes it outside, so close does not hold
            // mutex_; a second call finds record_ empty and does nothing.
            record = std::move(record_);
        }
        if (record)
            record->close();
    }

  private:
    const std::string source_;
    const std::uint32_t sourceChannels_;
    const std::uint32_t channelCount_;
    const std::vector<ARKChannelMapping> mappings_;
    std::mutex mutex_;
    std::shared_ptr<platform::pulse::RecordStream> record_;
};

// Records the default sink's monitor in two channels; the listener and the stream's error callback
// both queue follow() on control_, so reopening happens off the sound server's thread and one
// switch at a time.
class PulseProcessSession : public ARKProcessSession,
                            public std::enable_shared_from_this<PulseProcessSession> {
  public:
    PulseProcessSession()
        : control_(dispatch::Queue::makeSerial("com.zephandor.platform.ark.system")) {}
    ~PulseProcessSession() override {
        if (listener_)
            PulseConnection::shared().removeListener(listener_);
        closeRecord();
    }

  protected:
    // ensureListening runs before taking mutex_ because it locks mutex_ itself; feed_ and rate_
    // are set before openOnDefaultSink, which reads them.
    void startFeeding(double sampleRate, ARKFeed feed) override {
        ensureListening();
        std::lock_guard lock(mutex_);
        feed_ = std::move(feed);
        rate_ = sampleRate;
        feeding_ = true;
        openOnDefaultSink();
    }

    void stopFeeding() override {
        {
            std::lock_guard lock(mutex_);
            // With feeding_ cleared under the lock, a follow() already queued on control_ returns
            // without reopening a stream.
            feeding_ = false;
            feed_ = nullptr;
        }
        closeRecord();
    }

  private:
    void ensureListening() {
        std::lock_guard lock(mutex_);
        if (listener_)
            return;
        // The listener holds only a weak pointer, so it does not keep the session alive; a
        // destroyed session makes it return.
        std::weak_ptr<PulseProcessSession> weak = weak_from_this();
        listener_ =
            PulseConnection::shared().addListener([weak](const platform::pulse::Event& event) {
                // Only these events can change which sink is the default or invalidate the stream.
                if (event.kind != EventKind::defaultsChanged &&
                    event.kind != EventKind::sinkRemoved &&
                    event.kind != EventKind::connectionRestored) {
                    return;
                }
                auto self = weak.lock();
                if (!self)
                    return;
                // The weak pointer is locked again on control_ because the session may be gone by
                // the time the block runs.
                self->control_->async([weak] {
                    if (auto session = weak.lock())
                        session->follow();
                });
            });
    }

    // On control_: record the new default sink's monitor when it changed.
    void follow() {
        std::lock_guard lock(mutex_);
        // Returns while still recording the current default sink, e.g. a sinkRemoved event for
        // some other sink leaves the stream untouched; otherwise it reopens, which also closes the
        // stream when no default is known.
        if (!feeding_)
            return;
        auto defaults = PulseConnection::shared().defaults();
        if (defaults && defaults->defaultSink == sinkName_ && record_)
            return;
        openOnDefaultSink();
    }

    // REQUIRES: mutex_ held. A short gap is better than the same sound twice:
    // the old stream is closed before the new one opens.
    void openOnDefaultSink() {
        // State is cleared before each lookup, so any early return leaves no stream and an empty
        // sinkName_, and the next event retries.
        auto& connection = PulseConnection::shared();
        if (record_)
            record_->close();
        record_.reset();
        sinkName_.clear();
        auto defaults = connection.defaults();
        if (!defaults || defaults->defaultSink.empty())
            return;
        auto sink = connection.sink(defaults->defaultSink);
        if (!sink || sink->monitorSourceName.empty())
            return;
        platform::pulse::StreamSpec spec;
        spec.device = sink->monitorSourceName;
        spec.format = platform::pulse::SampleFormat::float32;
        spec.rate = static_cast<std::uint32_t>(std::max(1.0, rate_));
        spec.channels = kChannels;
        spec.fragmentFrames = fragmentFramesFor(spec.rate);
        spec.name = "Zephandor system audio";
        // The callback gets its own copy of the feed and never touches feed_.
        auto feed = feed_;
        auto record = connection.openRecord(
            spec,
            [feed](const uint8_t* data, size_t bytes) {
                // Frames are bytes / 8 for two float channels, e.g. 3840 bytes give 480 frames.
                feed(reinterpret_cast<const float*>(data), bytes / (sizeof(float) * kChannels),
                     kChannels);
            },
            [weak = weak_from_this()](const Error&) {
                // An error only queues follow(), which reopens only when the default sink is no
                // longer the one recorded.
                if (auto self = weak.lock()) {
                    self->control_->async([weak] {
                        if (auto session = weak.lock())
                            session->follow();
                    });
                }
            });
        if (!record)
            return;
        // sinkName_ is set only once a stream is open, so follow() compares against a sink
        // actually being recorded.
        record_ = *record;
        sinkName_ = sink->name;
    }

    void closeRecord() {
        std::shared_ptr<platform::pulse::RecordStream> record;
        {
            std::lock_guard lock(mutex_);
            record = std::move(record_);
            sinkName_.clear();
        }
        if (record)
            record->close();
    }

    // The monitor is opened with two channels whatever the sink's channel count.
    static constexpr std::uint32_t kChannels = 2;
    const dispatch::QueuePtr control_;
    std::mutex mutex_;
    ARKFeed feed_;
    double rate_ = 16000;
    bool feeding_ = false;
    std::shared_ptr<platform::pulse::RecordStream> record_;
    std::string sinkName_;
    // 0 means no listener registered yet.
    PulseConnection::ListenerId listener_ = 0;
};

// One connection listener, added with the first notifier, posts notify() onto queue_ for every
// input-device or default change, so notifiers run serially and off the sound server's thread.
class PulseDeviceManager : public ARKDeviceManager {
  public:
    PulseDeviceManager()
        : queue_(dispatch::Queue::makeSerial("com.zephandor.platform.ark.devices")) {}

    ARKDevicePtr defaultInputDevice() override {
        auto& connection = PulseConnection::shared();
        auto defaults = connection.defaults();
        if (!defaults || defaults->defaultSource.empty())
            return nullptr;
        auto source = connection.source(defaults->defaultSource);
        // A default source that monitors a sink counts as no input device; the source name serves
        // as both identifier and description.
        if (!source || source->monitorOfSink)
            return nullptr;
        return std::make_shared<const ARKDevice>(source->name, source->name,
                                                 ARKDevice::stereoChannelsFor(source->channels));
    }

    // Flags are ignored. The listener captures this, which stays valid because the backend is
    // never destroyed.
    void addDeviceNotifier(int, ARKDeviceNotifier notifier) override {
        if (!notifier)
            return;
        std::lock_guard lock(mutex_);
        notifiers_.push_back(std::move(notifier));
        if (listener_)
            return;
        listener_ =
            PulseConnection::shared().addListener([this](const platform::pulse::Event& event) {
                switch (event.kind) {
                    case EventKind::defaultsChanged:
                    case EventKind::sourceAdded:
                    case EventKind::sourceRemoved:
                    case EventKind::sourceChanged:
                    case EventKind::connectionRestored:
                        // Off the sound server's thread: notifiers ask it questions.
                        queue_->async([this] { notify(); });
                        break;
                    default:
                        break;
                }
            });
    }

    void removeDeviceNotifier(const ARKDeviceNotifier& notifier) override {
        std::lock_guard lock(mutex_);
        // Comparison is by shared_ptr identity, so only the very object that was added is removed.
        std::erase(notifiers_, notifier);
    }

  private:
    // Works on a snapshot but checks membership again before each call, so a notifier removed
    // earlier in the same round, even by another notifier, is skipped; calls run without mutex_,
    // so notifiers may add or remove notifiers.
    void notify() {
        std::vector<ARKDeviceNotifier> notifiers;
        {
            std::lock_guard lock(mutex_);
            notifiers = notifiers_;
        }
        const ARKDeviceSet none;
        for (const auto& notifier : notifiers) {
            {
                std::lock_guard lock(mutex_);
                if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end())
                    continue;
            }
            (*notifier)(none, none, none);
        }
    }

    const dispatch::QueuePtr queue_;
    std::mutex mutex_;
    std::vector<ARKDeviceNotifier> notifiers_;
    PulseConnection::ListenerId listener_ = 0;
};

class PulseBackend : public ARKBackend {
  public:
    ARKDeviceManager& deviceManager() override { return manager_; }

    std::shared_ptr<ARKDeviceSession> makeDeviceSession(
        const ARKDevicePtr& device, std::uint32_t channelCount,
        const std::vector<ARKChannelMapping>& channelMappings) override {
        // The device must be non-null, since its uid is read directly; an unknown source or one
        // with zero channels gives none.
        auto source = PulseConnection::shared().source(device->uid());
        if (!source || source->channels == 0)
            return nullptr;
        return std::make_shared<PulseDeviceSession>(source->name, source->channels, channelCount,
                                                    channelMappings);
    }

    std::shared_ptr<ARKProcessSession> makeProcessSession(int) override {
        // A process session is made only when the connection can be established.
        if (!PulseConnection::shared().ensureConnected())
            return nullptr;
        return std::make_shared<PulseProcessSession>();
    }

  private:
    PulseDeviceManager manager_;
};

}  // namespace

ARKBackend& pulseBackend() {
    // Lives for the process, as the connection it listens to does.
    static PulseBackend* backend = new PulseBackend();
    return *backend;
}

}  // namespace platform::ark
