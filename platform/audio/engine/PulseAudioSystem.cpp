// The audio system on the sound server: an engine records the default source
// in its own rate and channel count and hands 32-bit float, non-interleaved
// buffers of the tap's size to the tap on a thread of the engine's own.

#include <pulse/def.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/audio/engine/AudioSystem.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/system/NotificationCenter.hpp"

namespace platform::audio {
namespace {

using platform::pulse::PulseConnection;

std::optional<Format> formatOf(const platform::pulse::DeviceInfo& device) {
    return Format::standard(device.rate, device.channels);
}

// The default source when it is a microphone, none when there is no input
// device. A monitor is never a microphone: with no microphone left, both
// servers make an output's monitor the default source, and recording it
// would give the other participants' voices to the user. A default that the
// server cannot find (a device on its way out, PipeWire's placeholder name)
// is no device either. Fails only when the server does not answer.
Result<std::optional<platform::pulse::DeviceInfo>> defaultMicrophone() {
    auto& connection = PulseConnection::shared();
    auto defaults = connection.defaults();
    if (!defaults)
        return failure(defaults.error());
    if (defaults->defaultSource.empty())
        return std::optional<platform::pulse::DeviceInfo>();
    auto source = connection.source(defaults->defaultSource);
    if (!source) {
        if (source.error().code == PA_ERR_NOENTITY)
            return std::optional<platform::pulse::DeviceInfo>();
        return failure(source.error());
    }
    if (source->monitorOfSink)
        return std::optional<platform::pulse::DeviceInfo>();
    return std::optional<platform::pulse::DeviceInfo>(std::move(*source));
}

// Cuts the server's interleaved frames into tap-sized planar buffers. Lives
// on the main-loop thread of the sound server connection, where it takes the
// server's pieces as they come: each is copied once, straight from the
// server's memory into the tap's buffer, and a full buffer is handed on.
class TapFeeder {
  public:
    TapFeeder(Format format, std::uint32_t frames, dispatch::QueuePtr queue,
              std::shared_ptr<std::function<void(std::shared_ptr<PCMBuffer>)>> deliver)
        : format_(format),
          frames_(frames),
          queue_(std::move(queue)),
          deliver_(std::move(deliver)) {}

    // `data` null: a hole in the server's buffer, taken as silence. A partial
    // frame is carried to the next piece.
    void feed(const uint8_t* data, size_t bytes) {
        const std::uint32_t channels = format_.channelCount();
        const size_t frameBytes = sizeof(float) * channels;
        if (!carry_.empty()) {
            size_t take = std::min(bytes, frameBytes - carry_.size());
            if (data) {
                carry_.insert(carry_.end(), data, data + take);
                data += take;
            } else {
                carry_.resize(carry_.size() + take, 0);
            }
            bytes -= take;
            if (carry_.size() < frameBytes)
                return;
            append(carry_.data(), 1);
            carry_.clear();
        }
        size_t whole = bytes / frameBytes;
        append(data, whole);
        if (data) {
            carry_.assign(data + whole * frameBytes, data + bytes);
        } else {
            carry_.assign(bytes - whole * frameBytes, 0);
        }
    }

  private:
    // Deinterleaves `count` frames into tap buffers, delivering each full one.
    // Without data the frames stay as a new buffer holds them: silent.
    void append(const uint8_t* data, size_t count) {
        const std::uint32_t channels = format_.channelCount();
        while (count > 0) {
            if (!current_) {
                current_ = PCMBuffer::create(format_, frames_);
                if (!current_)
                    return;
            }
            std::uint32_t at = current_->frameLength();
            std::uint32_t take = static_cast<std::uint32_t>(std::min<size_t>(count, frames_ - at));
            float* const* blocks = current_->floatChannelData();
            for (std::uint32_t c = 0; data && c < channels; ++c) {
                float* out = blocks[c] + at;
                const uint8_t* in = data + c * sizeof(float);
                if (channels == 1) {
                    std::memcpy(out, in, take * sizeof(float));
                    continue;
                }
                for (std::uint32_t f = 0; f < take; ++f) {
                    std::memcpy(out + f, in + f * channels * sizeof(float), sizeof(float));
                }
            }
            current_->setFrameLength(at + take);
            if (data)
                data += size_t(take) * channels * sizeof(float);
            count -= take;
            if (current_->frameLength() == frames_) {
                queue_->async(
                    [deliver = deliver_, buffer = std::move(current_)] { (*deliver)(buffer); });
                current_.reset();
            }
        }
    }

    Format format_;
    std::uint32_t frames_;
    dispatch::QueuePtr queue_;
    std::shared_ptr<std::function<void(std::shared_ptr<PCMBuffer>)>> deliver_;
    std::vector<uint8_t> carry_;
    std::shared_ptr<PCMBuffer> current_;
};

class PulseInputEngine : public InputEngine, public std::enable_shared_from_this<PulseInputEngine> {
  public:
    PulseInputEngine()
        : queue_(dispatch::Queue::makeSerial("com.zephandor.platform.audio.engine")) {}

    ~PulseInputEngine() override {
        if (listener_)
            PulseConnection::shared().removeListener(listener_);
        std::lock_guard lock(mutex_);
        if (stream_)
            stream_->close();
    }

    void listen() {
        std::weak_ptr<PulseInputEngine> weak = shared_from_this();
        listener_ =
            PulseConnection::shared().addListener([weak](const platform::pulse::Event& event) {
                // On the connection's thread: decide later, on the engine's queue.
                if (auto self = weak.lock()) {
                    self->queue_->async([weak, event] {
                        if (auto engine = weak.lock())
                            engine->onServerEvent(event);
                    });
                }
            });
    }

    std::optional<Format> inputNodeOutputFormat(std::uint32_t bus) override {
        if (bus != 0)
            return std::nullopt;
        auto microphone = defaultMicrophone();
        if (!microphone)
            return std::nullopt;
        if (!*microphone)
            return Format::noDevice();
        return formatOf(**microphone);
    }

    std::optional<Format> inputNodeInputFormat(std::uint32_t bus) override {
        return inputNodeOutputFormat(bus);
    }

    void installTap(std::uint32_t bus, std::uint32_t bufferSize, std::optional<Format> format,
                    TapBlock block) override {
        if (bus != 0) {
            throw PlatformException(kEngineExceptionName, "required condition is false: bus < 1");
        }
        if (bufferSize == 0) {
            throw PlatformException(kEngineExceptionName,
                                    "required condition is false: bufferSize > 0");
        }
        {
            std::lock_guard lock(mutex_);
            if (tap_) {
                throw PlatformException(kEngineExceptionName,
                                        "required condition is false: nullptr == Tap()");
            }
        }
        if (!format)
            format = inputNodeInputFormat(0);
        if (!format || format->channelCount() == 0) {
            throw PlatformException(kEngineExceptionName,
                                    "required condition is false: the input node has a device");
        }
        if (format->commonFormat() != CommonFormat::float32 || format->isInterleaved()) {
            throw PlatformException(
                kEngineExceptionName,
                "required condition is false: format is the input node's format");
        }
        std::lock_guard lock(mutex_);
        tap_ = std::make_shared<Tap>(Tap{
            *format, bufferSize,
            std::make_shared<std::function<void(std::shared_ptr<PCMBuffer>)>>(std::move(block))});
    }

    void removeTap(std::uint32_t bus) override {
        if (bus != 0)
            return;
        std::shared_ptr<platform::pulse::RecordStream> stream;
        {
            std::lock_guard lock(mutex_);
            tap_.reset();
            stream = std::move(stream_);
        }
        // The stream fed the removed tap; the next start opens one for the new tap.
        if (stream)
            stream->close();
    }

    void prepare() override {}

    Result<void> start() override {
        std::shared_ptr<Tap> tap;
        std::shared_ptr<platform::pulse::RecordStream> old;
        {
            std::lock_guard lock(mutex_);
            tap = tap_;
            old = std::move(stream_);
        }
        if (old)
            old->close();
        auto& connection = PulseConnection::shared();
        auto microphone = defaultMicrophone();
        if (!microphone)
            return failure(microphone.error());
        if (!*microphone) {
            return failure(
                Error{platform::pulse::kErrorDomain, 0, "There is no input device", {}, {}});
        }
        const platform::pulse::DeviceInfo* source = &**microphone;
        if (!tap) {
            std::lock_guard lock(mutex_);
            device_ = *source;
            deviceFormat_ = formatOf(*source);
            running_ = true;
            return {};
        }
        auto feeder = std::make_shared<TapFeeder>(tap->format, tap->frames, queue_, tap->block);
        std::weak_ptr<PulseInputEngine> weak = shared_from_this();
        platform::pulse::StreamSpec spec;
        spec.device = source->name;
        spec.format = platform::pulse::SampleFormat::float32;
        spec.rate = static_cast<std::uint32_t>(tap->format.sampleRate());
        spec.channels = static_cast<std::uint8_t>(tap->format.channelCount());
        if (spec.channels == source->channels)
            spec.channelPositions = source->channelPositions;
        // The server is asked for the capture fragment (or the tap, if that
        // is shorter), not for a whole tap: on PipeWire a tap-sized fragment
        // (85 ms at 48 kHz) held what the output played back by some 30 ms
        // more on its way to a chunk. The feeder cuts the tap's buffers
        // itself from the server's pieces, so the stream need not gather them
        // first.
        spec.fragmentFrames =
            std::min(tap->frames, platform::pulse::captureFragmentFrames(spec.rate));
        spec.name = "Zephandor microphone";
        auto stream = connection.openRecordPieces(
            spec, [feeder](const uint8_t* data, size_t bytes) { feeder->feed(data, bytes); },
            [weak](const Error&) {
                // The device went away under the stream, or the server did.
                if (auto self = weak.lock()) {
                    self->queue_->async([weak] {
                        if (auto engine = weak.lock())
                            engine->postConfigurationChange();
                    });
                }
            });
        if (!stream)
            return failure(stream.error());
        std::lock_guard lock(mutex_);
        stream_ = *stream;
        device_ = *source;
        deviceFormat_ = formatOf(*source);
        running_ = true;
        return {};
    }

    void stop() override {
        std::shared_ptr<platform::pulse::RecordStream> stream;
        {
            std::lock_guard lock(mutex_);
            stream = std::move(stream_);
            running_ = false;
        }
        if (stream)
            stream->close();
    }

    bool isRunning() const override {
        std::lock_guard lock(mutex_);
        return running_;
    }

  private:
    struct Tap {
        Format format;
        std::uint32_t frames;
        std::shared_ptr<std::function<void(std::shared_ptr<PCMBuffer>)>> block;
    };

    void postConfigurationChange() {
        platform::system::NotificationCenter::defaultCenter().post(platform::system::Notification{
            kEngineConfigurationChangeNotification, static_cast<InputEngine*>(this), {}});
    }

    // On the engine's queue.
    void onServerEvent(const platform::pulse::Event& event) {
        using platform::pulse::EventKind;
        std::optional<platform::pulse::DeviceInfo> device;
        std::optional<Format> deviceFormat;
        bool recording = false;
        {
            std::lock_guard lock(mutex_);
            if (!running_)
                return;
            device = device_;
            deviceFormat = deviceFormat_;
            recording = stream_ != nullptr;
        }
        if (!device)
            return;
        switch (event.kind) {
            case EventKind::defaultsChanged:
                // Without a stream (no microphone was left), any new default
                // may be one again, even one of the old name.
                if (event.defaults.defaultSource != device->name || !recording)
                    postConfigurationChange();
                break;
            case EventKind::sourceRemoved:
                if (event.index == device->index)
                    postConfigurationChange();
                break;
            case EventKind::sourceChanged:
                if (event.index == device->index) {
                    auto now = PulseConnection::shared().sourceByIndex(event.index);
                    if (!now || formatOf(*now) != deviceFormat)
                        postConfigurationChange();
                }
                break;
            case EventKind::connectionRestored:
                postConfigurationChange();
                break;
            default:
                break;
        }
    }

    dispatch::QueuePtr queue_;
    platform::pulse::PulseConnection::ListenerId listener_ = 0;
    mutable std::mutex mutex_;
    std::shared_ptr<Tap> tap_;
    std::shared_ptr<platform::pulse::RecordStream> stream_;
    std::optional<platform::pulse::DeviceInfo> device_;
    std::optional<Format> deviceFormat_;
    bool running_ = false;
};

class PulseAudioSystem : public AudioSystem {
  public:
    std::shared_ptr<InputEngine> makeEngine() override {
        auto engine = std::make_shared<PulseInputEngine>();
        engine->listen();
        return engine;
    }

    // Outside a sandbox the desktop has no per-application gate on capture.
    MicrophoneAuthorization microphoneAuthorization() override {
        return MicrophoneAuthorization::authorized;
    }

    void requestMicrophoneAccess(std::function<void(bool)> completion) override {
        dispatch::Queue::global(dispatch::QoS::default_)
            ->async([completion = std::move(completion)] { completion(true); });
    }

    bool preflightScreenCaptureAccess() override { return true; }

    // 0 while there is no microphone, as for an unknown device.
    Result<std::uint32_t> defaultInputDeviceID() override {
        auto microphone = defaultMicrophone();
        if (!microphone)
            return failure(microphone.error());
        return *microphone ? (*microphone)->index : 0;
    }
};

std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed: engines ask for the current system until the process ends.
std::shared_ptr<AudioSystem>& installed() {
    static auto* const system = new std::shared_ptr<AudioSystem>;
    return *system;
}

}  // namespace

AudioSystem& AudioSystem::current() {
    {
        std::lock_guard lock(installedMutex());
        if (installed())
            return *installed();
    }
    static PulseAudioSystem* pulse = new PulseAudioSystem();
    return *pulse;
}

void AudioSystem::installForTesting(std::shared_ptr<AudioSystem> system) {
    std::lock_guard lock(installedMutex());
    installed() = std::move(system);
}

}  // namespace platform::audio
