#pragma once

// The process's connection to the sound server (PulseAudio's client API,
// which PipeWire desktops serve as well). Connected lazily on first use, it
// runs libpulse's threaded main loop for the rest of the process and rebuilds
// its context with back-off whenever the server goes away, reading the
// defaults afresh once the server is back. Each record stream opens a
// connection of its own on the same loop, so that no stream's audio waits
// behind another's.
//
// Thread contract: listener and stream callbacks run on the main-loop thread
// with libpulse's lock held. They must only copy data and hand it on; calling
// a blocking method of this class from them fails with an error instead of
// dead-locking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/Error.hpp"

namespace platform::pulse {

inline constexpr const char* kErrorDomain = "PulseAudio";

struct ServerDefaults {
    std::string defaultSink;
    std::string defaultSource;
    friend bool operator==(const ServerDefaults&, const ServerDefaults&) = default;
};

struct DeviceInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t rate = 0;
    uint8_t channels = 0;
    std::vector<int> channelPositions;  // libpulse channel positions, one per channel
    // Sources only: the sink this source monitors, if it is a monitor.
    std::optional<uint32_t> monitorOfSink;
    // Sinks only: the name of the sink's monitor source.
    std::string monitorSourceName;
};

enum class EventKind {
    defaultsChanged,  // the default sink or source differs from before
    sourceAdded,
    sourceChanged,
    sourceRemoved,
    sinkAdded,
    sinkChanged,
    sinkRemoved,
    connectionLost,
    connectionRestored,  // defaults already read afresh: see `defaults` in the event
};

struct Event {
    EventKind kind;
    uint32_t index = 0;       // the device's index for device events
    ServerDefaults defaults;  // for defaultsChanged and connectionRestored
};

enum class SampleFormat { float32, int16 };

// A whole fragment in a buffer of its own, for a consumer that keeps it.
using Fragment = std::vector<std::byte>;

// How much a capture stream hands on at a time: a quarter of the capture
// engine's 200 ms window. Each source then wakes its consumers twenty times a
// second instead of fifty or more, and a sound reaches its chunk well within
// a window and a half. Not more: a fragment that arrives just at a window's
// end may fall into the next window, so a chunk may be one fragment shorter
// or longer than 200 ms; a quarter window keeps that within 50 ms. (Half a
// window put the median from a sound to its chunk near 190 ms on PipeWire.)
inline constexpr uint32_t kCaptureFragmentMilliseconds = 50;

inline uint32_t captureFragmentFrames(uint32_t rate) {
    uint32_t frames = static_cast<uint32_t>(uint64_t(rate) * kCaptureFragmentMilliseconds / 1000);
    return frames > 0 ? frames : 1;
}

struct StreamSpec {
    std::string device;  // a source name: a microphone or a sink's monitor
    SampleFormat format = SampleFormat::float32;
    uint32_t rate = 48000;
    uint8_t channels = 1;
    std::vector<int> channelPositions;  // empty: the default map for `channels`
    // The stream asks the server for fragments of this many frames and,
    // unless it hands on the server's pieces, hands its data on in pieces of
    // exactly this size, however the server cuts it. At least 1 and at most
    // 10 seconds' worth.
    uint32_t fragmentFrames = 1024;
    std::string name = "capture";
};

class RecordStream {
  public:
    ~RecordStream();
    // Stops delivery; no callback runs once this returns. Idempotent.
    void close();
    const std::string& device() const { return device_; }
    uint32_t deviceIndex() const { return deviceIndex_; }
    // The fragment size in bytes that the server granted when the stream
    // started running (its buffer attributes read back).
    uint32_t grantedFragmentBytes() const { return grantedFragmentBytes_; }

    struct State;

  private:
    friend class PulseConnection;
    RecordStream() = default;
    std::shared_ptr<State> state_;
    std::string device_;
    uint32_t deviceIndex_ = 0;
    uint32_t grantedFragmentBytes_ = 0;
};

class PulseConnection {
  public:
    using Listener = std::function<void(const Event&)>;
    using ListenerId = uint64_t;

    static PulseConnection& shared();

    // Blocks until the connection is ready, the next connection attempt fails,
    // or `timeout` passes.
    Result<void> ensureConnected(std::chrono::milliseconds timeout = std::chrono::seconds(3));

    Result<ServerDefaults> defaults(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    Result<DeviceInfo> source(const std::string& name,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));
    Result<DeviceInfo> sourceByIndex(uint32_t index,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(3));
    Result<DeviceInfo> sink(const std::string& name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);

    // Opens a record stream that the server may never move to another device,
    // on a connection of its own, and waits until it runs. `onData` receives
    // interleaved frames, one fragment of `spec.fragmentFrames` at a time,
    // lent for the call only; what is left of an unfinished fragment when the
    // stream closes or ends is dropped. `onEnded` is called once when the
    // stream ends without `close()` (device removed, server gone). Both run
    // on the main-loop thread.
    Result<std::shared_ptr<RecordStream>> openRecord(
        const StreamSpec& spec, std::function<void(const uint8_t*, size_t)> onData,
        std::function<void(const Error&)> onEnded,
        std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // As openRecord, but each fragment is the consumer's to keep: gathered
    // from the server's memory once, into a buffer of its own, and never
    // copied again on its way.
    Result<std::shared_ptr<RecordStream>> openRecordFragments(
        const StreamSpec& spec, std::function<void(Fragment)> onFragment,
        std::function<void(const Error&)> onEnded,
        std::chrono::milliseconds timeout = std::chrono::seconds(3));

    // As openRecord, but `onPiece` receives the server's pieces as they come,
    // lent for the call, whatever their size (a hole in the server's buffer
    // as a null `data` of the hole's length), for a consumer that cuts them
    // into buffers of its own anyway; `spec.fragmentFrames` is then only
    // what the server is asked for.
    Result<std::shared_ptr<RecordStream>> openRecordPieces(
        const StreamSpec& spec, std::function<void(const uint8_t*, size_t)> onPiece,
        std::function<void(const Error&)> onEnded,
        std::chrono::milliseconds timeout = std::chrono::seconds(3));

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    struct Impl;

  private:
    PulseConnection();
    // `state` carries the consumer's delivery; the rest is filled in here.
    Result<std::shared_ptr<RecordStream>> open(const StreamSpec& spec,
                                               std::shared_ptr<RecordStream::State> state,
                                               std::chrono::milliseconds timeout);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pulse
