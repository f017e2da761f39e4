// What the computer plays, from the sound server: the stream records the
// monitor of the default output device, and follows the default by itself
// when it changes or its device goes away, as a capture of the system's sound
// does whatever the output device. It never records anything but a monitor.

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/screencapture/ScreenCapture.hpp"
#include "platform/screencapture/XMonitors.hpp"

namespace platform::screencapture {
namespace {

using platform::pulse::PulseConnection;

// How long a running stream waits for the server to name a new default
// output before it stops for want of one.
constexpr auto kNoDefaultGrace = std::chrono::milliseconds(2000);

// A default sink that is no output device: none at all; PipeWire's
// placeholder, named while a sink is removed and for good when none is left;
// and the dummy output that a server makes when no real one is left, which
// only ever plays silence.
bool isNoOutput(const std::string& sink) {
    return sink.empty() || sink.front() == '@' || sink == "auto_null";
}

dispatch::QueuePtr frameworkQueue() {
    return dispatch::Queue::global(dispatch::QoS::default_);
}

class PulseCaptureStream : public CaptureStream,
                           public std::enable_shared_from_this<PulseCaptureStream> {
  public:
    PulseCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                       std::weak_ptr<StreamDelegate> delegate)
        : filter_(filter),
          configuration_(configuration),
          delegate_(std::move(delegate)),
          control_(dispatch::Queue::makeSerial("com.zephandor.platform.screencapture.stream")) {}

    ~PulseCaptureStream() override {
        if (listener_)
            PulseConnection::shared().removeListener(listener_);
        if (record_)
            record_->close();
    }

    Result<void> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                 dispatch::QueuePtr queue) override {
        if (!queue)
            return failure(streamError(failedToStart, "A sample handler queue is required"));
        std::lock_guard lock(outputMutex_);
        if (type == StreamOutputType::audio) {
            audioOutput_ = std::move(output);
            sampleQueue_ = std::move(queue);
        }
        return {};
    }

    void startCapture(Completion completion) override {
        auto self = shared_from_this();
        control_->async([self, completion = std::move(completion)] {
            std::optional<Error> error;
            if (self->running_) {
                error = streamError(failedToStart, "The stream is already capturing");
            } else if (!self->configuration_.capturesAudio) {
                error = streamError(failedToStart, "The stream configuration captures no audio");
            } else {
                self->ensureListening();
                if (auto opened = self->openOnDefaultSink(); !opened) {
                    error = opened.error();
                } else {
                    self->running_ = true;
                }
            }
            frameworkQueue()->async([completion, error] { completion(error); });
        });
    }

    void stopCapture(Completion completion) override {
        auto self = shared_from_this();
        control_->async([self, completion = std::move(completion)] {
            std::optional<Error> error;
            if (!self->running_) {
                error = streamError(attemptToStopStreamState, "The stream is not capturing");
            } else {
                self->running_ = false;
                self->waitingForDefault_.reset();
                self->closeRecord();
            }
            frameworkQueue()->async([completion, error] { completion(error); });
        });
    }

  private:
    // On control_.
    void ensureListening() {
        if (listener_)
            return;
        std::weak_ptr<PulseCaptureStream> weak = shared_from_this();
        listener_ =
            PulseConnection::shared().addListener([weak](const platform::pulse::Event& event) {
                using platform::pulse::EventKind;
                if (event.kind != EventKind::defaultsChanged &&
                    event.kind != EventKind::sinkAdded && event.kind != EventKind::sinkRemoved &&
                    event.kind != EventKind::connectionLost) {
                    return;
                }
                if (auto self = weak.lock()) {
                    self->control_->async([weak] {
                        if (auto stream = weak.lock())
                            stream->reconcile();
                    });
                }
            });
    }

    // On control_. Opens a record stream on the monitor of the current default
    // sink, replacing the one that runs. The old one is closed first: a short
    // gap is better than the same sound twice.
    Result<void> openOnDefaultSink() {
        auto& connection = PulseConnection::shared();
        auto defaults = connection.defaults();
        if (!defaults) {
            return failure(streamError(noCaptureSource, "The sound server is not available: " +
                                                            defaults.error().description));
        }
        if (isNoOutput(defaults->defaultSink)) {
            noDefaultYet_ = true;
            return failure(streamError(noCaptureSource, "There is no output device to capture"));
        }
        auto sink = connection.sink(defaults->defaultSink);
        if (!sink || sink->monitorSourceName.empty()) {
            // A default that is already gone: the server has yet to name the next.
            noDefaultYet_ = !sink && sink.error().code == PA_ERR_NOENTITY;
            return failure(
                streamError(noCaptureSource, "The output device has no monitor to capture"));
        }
        closeRecord();
        const std::uint64_t generation = ++generation_;
        std::weak_ptr<PulseCaptureStream> weak = shared_from_this();
        platform::pulse::StreamSpec spec;
        spec.device = sink->monitorSourceName;
        spec.format = platform::pulse::SampleFormat::float32;
        spec.rate = static_cast<std::uint32_t>(std::max(1, configuration_.sampleRate));
        spec.channels = static_cast<std::uint8_t>(std::clamp(configuration_.channelCount, 1, 32));
        spec.fragmentFrames = platform::pulse::captureFragmentFrames(spec.rate);
        spec.name = "Zephandor system audio";
        const double rate = spec.rate;
        const std::uint32_t channels = spec.channels;
        auto record = connection.openRecordFragments(
            spec,
            [weak, rate, channels](platform::pulse::Fragment fragment) {
                if (auto self = weak.lock())
                    self->hand(rate, channels, std::move(fragment));
            },
            [weak, generation](const Error&) {
                if (auto self = weak.lock()) {
                    self->control_->async([weak, generation] {
                        auto stream = weak.lock();
                        if (!stream || generation != stream->generation_)
                            return;
                        stream->recordAlive_ = false;
                        stream->reconcile();
                    });
                }
            });
        if (!record) {
            bool missing = record.error().code == PA_ERR_NOENTITY;
            return failure(
                streamError(missing ? noCaptureSource : failedToStart,
                            "Could not record the output device: " + record.error().description));
        }
        record_ = *record;
        recordAlive_ = true;
        sinkName_ = sink->name;
        return {};
    }

    // On the connection's thread: hand on. The fragment, copied once from the
    // server's memory, becomes the sample buffer's data as it is, and the
    // buffer travels inside the task.
    void hand(double rate, std::uint32_t channels, platform::pulse::Fragment fragment) {
        std::shared_ptr<StreamOutput> output;
        dispatch::QueuePtr queue;
        {
            std::lock_guard lock(outputMutex_);
            output = audioOutput_.lock();
            queue = sampleQueue_;
        }
        if (!output || !queue)
            return;
        std::weak_ptr<PulseCaptureStream> weak = shared_from_this();
        queue->async(
            [weak, output,
             buffer = SampleBuffer::interleavedFloat(rate, channels, std::move(fragment))] {
                if (auto self = weak.lock()) {
                    output->didOutputSampleBuffer(*self, buffer, StreamOutputType::audio);
                }
            });
    }

    // On control_: make the running stream record the default sink's monitor,
    // or stop it for good when there is nothing left to record.
    //
    // While a sink is removed the server may have no default for a moment
    // (PipeWire's session manager names the next one a few milliseconds
    // later): then the stream waits up to kNoDefaultGrace for the server's
    // next word and stops only when no output is left after that.
    void reconcile() {
        if (!running_)
            return;
        auto& connection = PulseConnection::shared();
        auto defaults = connection.defaults();
        // The server may still name a sink it has just removed, and a record
        // whose device went may not have heard yet: the sink must be there.
        if (defaults && recordAlive_ && defaults->defaultSink == sinkName_ &&
            connection.sink(sinkName_)) {
            waitingForDefault_.reset();
            return;
        }
        noDefaultYet_ = false;
        auto opened = openOnDefaultSink();
        if (opened) {
            waitingForDefault_.reset();
            return;
        }
        if (!noDefaultYet_) {
            stopByFramework(opened.error());
            return;
        }
        // A record that still runs on its old sink goes on until a new
        // default is named.
        const auto now = dispatch::Clock::now();
        if (!waitingForDefault_) {
            waitingForDefault_ = now + kNoDefaultGrace;
            std::weak_ptr<PulseCaptureStream> weak = shared_from_this();
            control_->asyncAfter(*waitingForDefault_, [weak] {
                if (auto stream = weak.lock())
                    stream->reconcile();
            });
        } else if (now >= *waitingForDefault_) {
            stopByFramework(opened.error());
        }
    }

    void stopByFramework(Error error) {
        running_ = false;
        waitingForDefault_.reset();
        closeRecord();
        auto self = shared_from_this();
        frameworkQueue()->async([self, error] {
            if (auto delegate = self->delegate_.lock())
                delegate->didStopWithError(*self, error);
        });
    }

    void closeRecord() {
        if (record_)
            record_->close();
        record_.reset();
        recordAlive_ = false;
    }

    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    dispatch::QueuePtr control_;

    std::mutex outputMutex_;
    std::weak_ptr<StreamOutput> audioOutput_;
    dispatch::QueuePtr sampleQueue_;

    // Only on control_.
    bool running_ = false;
    // The last attempt to open found no default yet (see reconcile), and
    // until when the stream waits for one.
    bool noDefaultYet_ = false;
    std::optional<dispatch::Clock::time_point> waitingForDefault_;
    bool recordAlive_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<platform::pulse::RecordStream> record_;
    std::string sinkName_;
    PulseConnection::ListenerId listener_ = 0;
};

class PulseScreenCaptureSystem : public ScreenCaptureSystem {
  public:
    void getShareableContent(bool, bool, ContentCompletion completion) override {
        frameworkQueue()->async([completion = std::move(completion)] {
            completion(ShareableContent{xMonitors()}, std::nullopt);
        });
    }

    std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
        return std::make_shared<PulseCaptureStream>(filter, configuration, std::move(delegate));
    }
};

std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: recorders ask for the current system until the process ends.
std::shared_ptr<ScreenCaptureSystem>& installed() {
    static auto* const system = new std::shared_ptr<ScreenCaptureSystem>;
    return *system;
}

}  // namespace

Error streamError(StreamErrorCode code, std::string description) {
    UserInfo userInfo{{"NSLocalizedDescription", description}};
    return Error{kStreamErrorDomain, code, std::move(description), std::move(userInfo), {}};
}

ScreenCaptureSystem& ScreenCaptureSystem::current() {
    {
        std::lock_guard lock(installedMutex());
        if (installed())
            return *installed();
    }
    static PulseScreenCaptureSystem* pulse = new PulseScreenCaptureSystem();
    return *pulse;
}

void ScreenCaptureSystem::installForTesting(std::shared_ptr<ScreenCaptureSystem> system) {
    std::lock_guard lock(installedMutex());
    installed() = std::move(system);
}

}  // namespace platform::screencapture
