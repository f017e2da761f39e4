#include "platform/pulse/PulseConnection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/ProcessExit.hpp"

namespace platform::pulse {
namespace {

Error pulseError(const std::string& what, int code) {
    std::string text = what;
    if (code != 0)
        text += ": " + std::string(pa_strerror(code));
    return Error{kErrorDomain, code, text, {}, {}};
}

// What every wait and every later call gets once the process is exiting.
Error closedError() {
    return Error{kErrorDomain,
                 PA_ERR_BADSTATE,
                 "The sound server connection is closed: the process is exiting",
                 {},
                 {}};
}

// One blocking caller waiting for one answer from the main-loop thread. The
// caller may give up (time-out) while the answer is still on its way, so the
// waiter is shared between both sides.
template <class T>
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<T>> result;

    void complete(Result<T> value) {
        {
            std::lock_guard lock(mutex);
            if (result)
                return;
            result = std::move(value);
        }
        cv.notify_all();
    }

    Result<T> wait(std::chrono::milliseconds timeout, const std::string& what) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, timeout, [&] { return result.has_value(); })) {
            return failure(Error{kErrorDomain, PA_ERR_TIMEOUT, what + " timed out", {}, {}});
        }
        return *result;
    }
};

DeviceInfo fromSource(const pa_source_info& info) {
    DeviceInfo device;
    device.index = info.index;
    device.name = info.name ? info.name : "";
    device.rate = info.sample_spec.rate;
    device.channels = info.sample_spec.channels;
    for (int i = 0; i < info.channel_map.channels; ++i) {
        device.channelPositions.push_back(info.channel_map.map[i]);
    }
    if (info.monitor_of_sink != PA_INVALID_INDEX)
        device.monitorOfSink = info.monitor_of_sink;
    return device;
}

DeviceInfo fromSink(const pa_sink_info& info) {
    DeviceInfo device;
    device.index = info.index;
    device.name = info.name ? info.name : "";
    device.rate = info.sample_spec.rate;
    device.channels = info.sample_spec.channels;
    for (int i = 0; i < info.channel_map.channels; ++i) {
        device.channelPositions.push_back(info.channel_map.map[i]);
    }
    device.monitorSourceName = info.monitor_source_name ? info.monitor_source_name : "";
    return device;
}

ServerDefaults fromServer(const pa_server_info& info) {
    return ServerDefaults{info.default_sink_name ? info.default_sink_name : "",
                          info.default_source_name ? info.default_source_name : ""};
}

}  // namespace

struct PulseConnection::Impl {
    // An operation in flight. Owned by `pending` until its answer arrives or the
    // context dies (libpulse cancels the callbacks of a dead context's operations).
    struct Slot {
        Impl* impl = nullptr;
        uint64_t id = 0;
        std::function<void(const void* info, int eol)> answer;
        std::function<void(const Error&)> fail;
    };

    enum class Link { idle, connecting, ready, down };

    pa_threaded_mainloop* loop = nullptr;
    pa_mainloop_api* api = nullptr;

    // Guarded by the main-loop lock.
    pa_context* context = nullptr;
    bool contextDownHandled = false;
    pa_time_event* reconnectEvent = nullptr;
    std::chrono::milliseconds backoff{100};
    ServerDefaults cachedDefaults;
    std::map<uint64_t, std::unique_ptr<Slot>> pending;
    uint64_t nextPending = 1;
    // Record streams being opened, whose callers wait for them to run.
    std::vector<std::weak_ptr<Waiter<uint32_t>>> opening;

    // Set once, under the main-loop lock, when the process begins to exit;
    // read anywhere.
    std::atomic<bool> closing{false};

    // Guarded by stateMutex; waited on by callers of ensureConnected.
    std::mutex stateMutex;
    std::condition_variable stateCv;
    Link link = Link::idle;
    uint64_t failedAttempts = 0;
    bool wasReady = false;

    std::mutex listenerMutex;
    std::map<ListenerId, std::shared_ptr<Listener>> listeners;
    ListenerId nextListener = 1;

    class Lock {
      public:
        explicit Lock(Impl& impl) : loop_(impl.inLoopThread() ? nullptr : impl.loop) {
            if (loop_)
                pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() {
            if (loop_)
                pa_threaded_mainloop_unlock(loop_);
        }

      private:
        pa_threaded_mainloop* loop_;
    };

    bool inLoopThread() const { return pa_threaded_mainloop_in_thread(loop) != 0; }

    void emit(const Event& event) {
        if (closing)
            return;
        std::vector<std::shared_ptr<Listener>> targets;
        {
            std::lock_guard lock(listenerMutex);
            for (auto& [id, listener] : listeners)
                targets.push_back(listener);
        }
        for (auto& listener : targets)
            (*listener)(event);
    }

    void setLink(Link value, bool countFailure) {
        {
            std::lock_guard lock(stateMutex);
            link = value;
            if (countFailure)
                ++failedAttempts;
        }
        stateCv.notify_all();
    }

    // REQUIRES: main-loop lock held.
    void startContext() {
        if (closing)
            return;
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context = pa_context_new(api, "Zephandor");
        contextDownHandled = false;
        setLink(Link::connecting, false);
        pa_context_set_state_callback(context, &Impl::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            contextDown(pa_context_errno(context));
        }
    }

    // REQUIRES: main-loop lock held.
    void contextDown(int code) {
        if (contextDownHandled)
            return;
        contextDownHandled = true;
        Error error = pulseError("The sound server connection ended", code);
        auto failed = std::move(pending);
        pending.clear();
        for (auto& [id, slot] : failed)
            slot->fail(error);
        bool lost;
        {
            std::lock_guard lock(stateMutex);
            lost = link == Link::ready;
        }
        setLink(Link::down, true);
        if (lost)
            emit(Event{EventKind::connectionLost, 0, {}});
        scheduleReconnect();
    }

    // REQUIRES: main-loop lock held.
    void scheduleReconnect() {
        if (closing || reconnectEvent)
            return;
        timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(backoff.count()) * PA_USEC_PER_MSEC);
        reconnectEvent = api->time_new(api, &when, &Impl::onReconnectTimer, this);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
    }

    static void onReconnectTimer(pa_mainloop_api* api, pa_time_event* event, const timeval*,
                                 void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        api->time_free(event);
        self->reconnectEvent = nullptr;
        self->startContext();
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (context != self->context)
            return;
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY: {
                pa_context_set_subscribe_callback(context, &Impl::onSubscription, self);
                auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                                PA_SUBSCRIPTION_MASK_SOURCE |
                                                                PA_SUBSCRIPTION_MASK_SINK);
                if (auto* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
                    pa_operation_unref(op);
                }
                if (auto* op =
                        pa_context_get_server_info(context, &Impl::onFirstServerInfo, self)) {
                    pa_operation_unref(op);
                }
                break;
            }
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->contextDown(pa_context_errno(context));
                break;
            default:
                break;
        }
    }

    // The connection counts as ready only once the defaults are known, so that
    // whoever waits for it can rely on them.
    static void onFirstServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (context != self->context)
            return;
        if (info)
            self->cachedDefaults = fromServer(*info);
        self->backoff = std::chrono::milliseconds(100);
        bool restored;
        {
            std::lock_guard lock(self->stateMutex);
            restored = self->wasReady;
            self->wasReady = true;
        }
        self->setLink(Link::ready, false);
        if (restored)
            self->emit(Event{EventKind::connectionRestored, 0, self->cachedDefaults});
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                               uint32_t index, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        auto pick = [what](EventKind added, EventKind changed, EventKind removed) {
            if (what == PA_SUBSCRIPTION_EVENT_NEW)
                return added;
            if (what == PA_SUBSCRIPTION_EVENT_REMOVE)
                return removed;
            return changed;
        };
        switch (facility) {
            case PA_SUBSCRIPTION_EVENT_SERVER:
                if (auto* op =
                        pa_context_get_server_info(context, &Impl::onChangedServerInfo, self)) {
                    pa_operation_unref(op);
                }
                break;
            case PA_SUBSCRIPTION_EVENT_SOURCE:
                self->emit(Event{pick(EventKind::sourceAdded, EventKind::sourceChanged,
                                      EventKind::sourceRemoved),
                                 index,
                                 {}});
                break;
            case PA_SUBSCRIPTION_EVENT_SINK:
                self->emit(Event{
                    pick(EventKind::sinkAdded, EventKind::sinkChanged, EventKind::sinkRemoved),
                    index,
                    {}});
                break;
            default:
                break;
        }
    }

    static void onChangedServerInfo(pa_context* context, const pa_server_info* info,
                                    void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        if (context != self->context || !info)
            return;
        ServerDefaults now = fromServer(*info);
        if (now == self->cachedDefaults)
            return;
        self->cachedDefaults = now;
        self->emit(Event{EventKind::defaultsChanged, 0, now});
    }

    // At process exit, before the workers stop: every caller waiting for the
    // server gets an error now instead of at its time-out, later calls fail at
    // once, and no callback reaches a listener or a stream's owner any more.
    // The loop itself runs on (see the stop step in shared()): requests still
    // in flight keep their slots until libpulse has answered them.
    void closeForExit() {
        const Error error = closedError();
        {
            Lock lock(*this);
            closing = true;
            for (auto& [id, slot] : pending)
                slot->fail(error);
            for (auto& weak : opening) {
                if (auto waiter = weak.lock())
                    waiter->complete(failure(error));
            }
            opening.clear();
        }
        // Taken so that a caller between its check and its wait cannot miss this.
        { std::lock_guard lock(stateMutex); }
        stateCv.notify_all();
    }

    Result<void> ensureConnected(std::chrono::milliseconds timeout) {
        if (inLoopThread()) {
            return failure(
                pulseError("Blocking sound server call from its own thread", PA_ERR_BADSTATE));
        }
        if (closing)
            return failure(closedError());
        uint64_t failuresBefore;
        {
            std::lock_guard lock(stateMutex);
            if (link == Link::ready)
                return {};
            failuresBefore = failedAttempts;
        }
        {
            Lock lock(*this);
            if (!context && !reconnectEvent)
                startContext();
        }
        std::unique_lock lock(stateMutex);
        bool settled = stateCv.wait_for(lock, timeout, [&] {
            return closing || link == Link::ready || failedAttempts > failuresBefore;
        });
        if (closing)
            return failure(closedError());
        if (link == Link::ready)
            return {};
        if (!settled)
            return failure(pulseError("Connecting to the sound server timed out", PA_ERR_TIMEOUT));
        return failure(pulseError("No sound server answers", PA_ERR_CONNECTIONREFUSED));
    }

    // Runs one introspection request and waits for its answer. `start` issues
    // the request with the slot as user data; `answer` turns the reply into T.
    template <class T>
    Result<T> request(const std::string& what, std::chrono::milliseconds timeout,
                      const std::function<pa_operation*(pa_context*, Slot*)>& start,
                      std::function<std::optional<Result<T>>(const void* info, int eol)> answer) {
        if (auto connected = ensureConnected(timeout); !connected)
            return failure(connected.error());
        auto waiter = std::make_shared<Waiter<T>>();
        {
            Lock lock(*this);
            if (closing)
                return failure(closedError());
            if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) {
                return failure(pulseError(what, PA_ERR_CONNECTIONTERMINATED));
            }
            auto slot = std::make_unique<Slot>();
            slot->impl = this;
            slot->id = nextPending++;
            slot->fail = [waiter](const Error& error) { waiter->complete(failure(error)); };
            slot->answer = [this, waiter, answer, id = slot->id](const void* info, int eol) {
                if (auto result = answer(info, eol)) {
                    waiter->complete(std::move(*result));
                    pending.erase(id);
                }
            };
            Slot* raw = slot.get();
            pending.emplace(raw->id, std::move(slot));
            pa_operation* op = start(context, raw);
            if (!op) {
                int code = pa_context_errno(context);
                pending.erase(raw->id);
                return failure(pulseError(what, code));
            }
            pa_operation_unref(op);
        }
        return waiter->wait(timeout, what);
    }

    // libpulse calls these with the slot as user data. The slot may be erased
    // by its own answer, so nothing touches it afterwards.
    static void onServerInfoAnswer(pa_context*, const pa_server_info* info, void* userdata) {
        auto* slot = static_cast<Slot*>(userdata);
        auto answer = slot->answer;
        answer(info, 1);
    }
    static void onSourceAnswer(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* slot = static_cast<Slot*>(userdata);
        auto answer = slot->answer;
        answer(info, eol);
    }
    static void onSinkAnswer(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* slot = static_cast<Slot*>(userdata);
        auto answer = slot->answer;
        answer(info, eol);
    }

    template <class Info>
    static std::function<std::optional<Result<DeviceInfo>>(const void*, int)> deviceAnswer(
        std::string what, DeviceInfo (*convert)(const Info&)) {
        auto found = std::make_shared<std::optional<DeviceInfo>>();
        return
            [found, what, convert](const void* info, int eol) -> std::optional<Result<DeviceInfo>> {
                if (info && eol == 0) {
                    *found = convert(*static_cast<const Info*>(info));
                    return std::nullopt;
                }
                if (eol == 0)
                    return std::nullopt;
                if (*found)
                    return Result<DeviceInfo>(**found);
                return Result<DeviceInfo>(
                    failure(pulseError(what + ": no such device", PA_ERR_NOENTITY)));
            };
    }
};

// A consumer may let its stream go from inside its own callback (the last
// reference to the stream dropped in `onData` or `onEnded`): the callbacks
// hold the state until they return, and stop reading once it is detached.
//
// Each record stream talks to the server over a connection of its own.
// PipeWire's pulse server holds a record stream's data back while anything
// else for the same client is still unsent, so on one shared connection a
// stream whose cycle follows another's (a microphone beside the output's
// monitor) got its audio in bursts, up to 300 ms late; a late microphone
// misses its 200 ms window, which then holds the system audio's silence.
struct RecordStream::State : std::enable_shared_from_this<State> {
    PulseConnection::Impl* impl = nullptr;
    // Both guarded by the main-loop lock.
    pa_context* context = nullptr;  // this stream's own connection
    pa_stream* stream = nullptr;
    // One delivery: whole fragments lent (onData), whole fragments kept
    // (onFragment), or the server's pieces lent as they come (onData, with
    // `pieces`).
    std::function<void(const uint8_t*, size_t)> onData;
    std::function<void(Fragment)> onFragment;
    bool pieces = false;
    std::function<void(const Error&)> onEnded;
    bool ended = false;
    std::shared_ptr<Waiter<uint32_t>> ready = std::make_shared<Waiter<uint32_t>>();
    // What the stream asks for once its connection is ready.
    std::string device;
    std::string name;
    pa_sample_spec sampleSpec{};
    pa_channel_map channelMap{};
    size_t fragmentBytes = 0;
    Fragment gathered;                  // an unfinished fragment; main-loop thread only
    uint32_t grantedFragmentBytes = 0;  // read back when the stream runs

    // Until the stream exists, its connection's failure is the open's
    // failure; afterwards the stream itself reports how it ended.
    static void onContextState(pa_context* context, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const auto keep = self->shared_from_this();
        if (context != self->context || self->stream)
            return;
        switch (pa_context_get_state(context)) {
            case PA_CONTEXT_READY:
                self->connectStream();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                self->ready->complete(
                    failure(pulseError("Opening a record stream on '" + self->device + "'",
                                       pa_context_errno(context))));
                break;
            default:
                break;
        }
    }

    // REQUIRES: main-loop lock held; the connection is ready.
    void connectStream() {
        const std::string what = "Opening a record stream on '" + device + "'";
        stream = pa_stream_new(context, name.c_str(), &sampleSpec, &channelMap);
        if (!stream) {
            ready->complete(failure(pulseError(what, pa_context_errno(context))));
            return;
        }
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(fragmentBytes);
        pa_stream_set_state_callback(stream, &State::onState, this);
        pa_stream_set_read_callback(stream, &State::onRead, this);
        // The server must never move this stream: a monitor stream moved when
        // its sink goes away would land on a microphone. Moves are ours to make.
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream, device.c_str(), &attr, flags) < 0) {
            const int code = pa_context_errno(context);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            stream = nullptr;
            ready->complete(failure(pulseError(what, code)));
        }
    }

    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const auto keep = self->shared_from_this();
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY:
                if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream)) {
                    self->grantedFragmentBytes = granted->fragsize;
                }
                self->ready->complete(pa_stream_get_device_index(stream));
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED: {
                int code = pa_context_errno(pa_stream_get_context(stream));
                Error error = pulseError("The record stream ended", code);
                bool wasReady;
                {
                    std::lock_guard lock(self->ready->mutex);
                    wasReady = self->ready->result.has_value();
                }
                if (!wasReady) {
                    self->ready->complete(failure(error));
                } else if (!self->ended) {
                    self->ended = true;
                    if (self->onEnded && !self->impl->closing)
                        self->onEnded(error);
                }
                break;
            }
            default:
                break;
        }
    }

    static void onRead(pa_stream* stream, size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const auto keep = self->shared_from_this();
        while (self->stream && pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            // While the process exits, what still arrives is read and dropped.
            // A hole in the server's buffer (no data) becomes silence of the
            // same length, so that the timing of what follows holds (a
            // consumer of pieces gets the hole and fills it itself).
            if ((self->onData || self->onFragment) && !self->impl->closing) {
                self->collect(static_cast<const uint8_t*>(data), bytes);
                if (!self->stream)
                    return;  // closed from within the delivery
            }
            pa_stream_drop(stream);
        }
    }

    // The server sends whatever its device has posted, often a few
    // milliseconds at a time whatever fragment size was asked for; each piece
    // handed on would cost the consumers a wake-up of their own. Whole
    // fragments that are only lent go on straight from the server's memory;
    // pieces are gathered, and a gathered fragment that is kept goes on as it
    // is, the next one gathered into a buffer of its own.
    void collect(const uint8_t* data, size_t bytes) {
        if (pieces) {
            onData(data, bytes);
            return;
        }
        while (bytes > 0) {
            size_t take = std::min(bytes, fragmentBytes - gathered.size());
            if (onData && gathered.empty() && take == fragmentBytes && data) {
                onData(data, take);
                if (!stream)
                    return;
            } else {
                if (gathered.capacity() < fragmentBytes)
                    gathered.reserve(fragmentBytes);
                if (data) {
                    const auto* from = reinterpret_cast<const std::byte*>(data);
                    gathered.insert(gathered.end(), from, from + take);
                } else {
                    gathered.resize(gathered.size() + take, std::byte{0});
                }
                if (gathered.size() == fragmentBytes) {
                    if (onFragment) {
                        onFragment(std::exchange(gathered, Fragment()));
                    } else {
                        onData(reinterpret_cast<const uint8_t*>(gathered.data()), gathered.size());
                        gathered.clear();
                    }
                    if (!stream)
                        return;
                }
            }
            if (data)
                data += take;
            bytes -= take;
        }
    }

    // REQUIRES: main-loop lock held.
    void detach() {
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            // The connection may be the one whose callback runs right now:
            // it goes on the loop's next turn, once that callback has returned.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_mainloop_api_once(impl->api, &State::dropContext, std::exchange(context, nullptr));
        }
    }

    static void dropContext(pa_mainloop_api*, void* userdata) {
        auto* context = static_cast<pa_context*>(userdata);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

PulseConnection::PulseConnection() : impl_(std::make_unique<Impl>()) {
    impl_->loop = pa_threaded_mainloop_new();
    impl_->api = pa_threaded_mainloop_get_api(impl_->loop);
    pa_threaded_mainloop_set_name(impl_->loop, "pulse-mainloop");
    pa_threaded_mainloop_start(impl_->loop);
}

PulseConnection::~PulseConnection() = default;

PulseConnection& PulseConnection::shared() {
    // Never freed: record streams held by process-lifetime objects still point
    // into it. At exit the waits on the server are cancelled first, and the
    // main-loop thread is stopped only once the workers that waited on it have
    // stopped (platform/dispatch/ProcessExit.hpp).
    static PulseConnection* instance = [] {
        auto* connection = new PulseConnection();
        Impl* impl = connection->impl_.get();
        platform::dispatch::atProcessExit(platform::dispatch::ExitPhase::cancelWaits,
                                          [impl] { impl->closeForExit(); });
        platform::dispatch::atProcessExit(platform::dispatch::ExitPhase::afterWorkers,
                                          [impl] { pa_threaded_mainloop_stop(impl->loop); });
        return connection;
    }();
    return *instance;
}

Result<void> PulseConnection::ensureConnected(std::chrono::milliseconds timeout) {
    return impl_->ensureConnected(timeout);
}

Result<ServerDefaults> PulseConnection::defaults(std::chrono::milliseconds timeout) {
    return impl_->request<ServerDefaults>(
        "Reading the sound server's defaults", timeout,
        [](pa_context* c, Impl::Slot* slot) {
            return pa_context_get_server_info(c, &Impl::onServerInfoAnswer, slot);
        },
        [](const void* info, int) -> std::optional<Result<ServerDefaults>> {
            if (!info) {
                return Result<ServerDefaults>(
                    failure(pulseError("Reading the sound server's defaults", PA_ERR_UNKNOWN)));
            }
            return Result<ServerDefaults>(fromServer(*static_cast<const pa_server_info*>(info)));
        });
}

namespace {

// One device query: `query` issues the libpulse call for the device with the
// answer callback `Impl::on<Kind>Answer` and the slot as user data.
template <class Info, class Query>
Result<DeviceInfo> readDevice(PulseConnection::Impl& impl, const std::string& what,
                              std::chrono::milliseconds timeout, Query query,
                              DeviceInfo (*convert)(const Info&)) {
    return impl.request<DeviceInfo>(
        what, timeout,
        [query](pa_context* c, PulseConnection::Impl::Slot* slot) { return query(c, slot); },
        PulseConnection::Impl::deviceAnswer<Info>(what, convert));
}

}  // namespace

Result<DeviceInfo> PulseConnection::source(const std::string& name,
                                           std::chrono::milliseconds timeout) {
    return readDevice<pa_source_info>(
        *impl_, "Reading source '" + name + "'", timeout,
        [name](pa_context* c, Impl::Slot* slot) {
            return pa_context_get_source_info_by_name(c, name.c_str(), &Impl::onSourceAnswer, slot);
        },
        &fromSource);
}

Result<DeviceInfo> PulseConnection::sourceByIndex(uint32_t index,
                                                  std::chrono::milliseconds timeout) {
    return readDevice<pa_source_info>(
        *impl_, "Reading source #" + std::to_string(index), timeout,
        [index](pa_context* c, Impl::Slot* slot) {
            return pa_context_get_source_info_by_index(c, index, &Impl::onSourceAnswer, slot);
        },
        &fromSource);
}

Result<DeviceInfo> PulseConnection::sink(const std::string& name,
                                         std::chrono::milliseconds timeout) {
    return readDevice<pa_sink_info>(
        *impl_, "Reading sink '" + name + "'", timeout,
        [name](pa_context* c, Impl::Slot* slot) {
            return pa_context_get_sink_info_by_name(c, name.c_str(), &Impl::onSinkAnswer, slot);
        },
        &fromSink);
}

PulseConnection::ListenerId PulseConnection::addListener(Listener listener) {
    std::lock_guard lock(impl_->listenerMutex);
    ListenerId id = impl_->nextListener++;
    impl_->listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void PulseConnection::removeListener(ListenerId id) {
    std::lock_guard lock(impl_->listenerMutex);
    impl_->listeners.erase(id);
}

Result<std::shared_ptr<RecordStream>> PulseConnection::openRecord(
    const StreamSpec& spec, std::function<void(const uint8_t*, size_t)> onData,
    std::function<void(const Error&)> onEnded, std::chrono::milliseconds timeout) {
    auto state = std::make_shared<RecordStream::State>();
    state->onData = std::move(onData);
    state->onEnded = std::move(onEnded);
    return open(spec, std::move(state), timeout);
}

Result<std::shared_ptr<RecordStream>> PulseConnection::openRecordFragments(
    const StreamSpec& spec, std::function<void(Fragment)> onFragment,
    std::function<void(const Error&)> onEnded, std::chrono::milliseconds timeout) {
    auto state = std::make_shared<RecordStream::State>();
    state->onFragment = std::move(onFragment);
    state->onEnded = std::move(onEnded);
    return open(spec, std::move(state), timeout);
}

Result<std::shared_ptr<RecordStream>> PulseConnection::openRecordPieces(
    const StreamSpec& spec, std::function<void(const uint8_t*, size_t)> onPiece,
    std::function<void(const Error&)> onEnded, std::chrono::milliseconds timeout) {
    auto state = std::make_shared<RecordStream::State>();
    state->onData = std::move(onPiece);
    state->pieces = true;
    state->onEnded = std::move(onEnded);
    return open(spec, std::move(state), timeout);
}

Result<std::shared_ptr<RecordStream>> PulseConnection::open(
    const StreamSpec& spec, std::shared_ptr<RecordStream::State> state,
    std::chrono::milliseconds timeout) {
    std::string what = "Opening a record stream on '" + spec.device + "'";
    if (spec.channels == 0 || spec.channels > PA_CHANNELS_MAX || spec.rate == 0 ||
        spec.rate > PA_RATE_MAX) {
        return failure(pulseError(what + ": invalid sample format", PA_ERR_INVALID));
    }
    // Delivery waits for a whole fragment: none at all, or one longer than
    // the server would ever buffer, would never (or hardly ever) come.
    if (spec.fragmentFrames == 0 || spec.fragmentFrames > uint64_t(spec.rate) * 10) {
        return failure(pulseError(what + ": invalid fragment size", PA_ERR_INVALID));
    }
    if (auto connected = impl_->ensureConnected(timeout); !connected) {
        return failure(connected.error());
    }
    auto stream = std::shared_ptr<RecordStream>(new RecordStream());
    stream->device_ = spec.device;
    state->impl = impl_.get();
    stream->state_ = state;
    state->device = spec.device;
    state->name = spec.name;
    state->sampleSpec =
        pa_sample_spec{spec.format == SampleFormat::float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE,
                       spec.rate, spec.channels};
    if (spec.channelPositions.size() == spec.channels) {
        state->channelMap.channels = spec.channels;
        for (size_t i = 0; i < spec.channelPositions.size(); ++i) {
            state->channelMap.map[i] = static_cast<pa_channel_position_t>(spec.channelPositions[i]);
        }
    } else {
        pa_channel_map_init_extend(&state->channelMap, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    state->fragmentBytes = size_t{spec.fragmentFrames} * pa_frame_size(&state->sampleSpec);
    {
        Impl::Lock lock(*impl_);
        if (impl_->closing)
            return failure(closedError());
        if (!impl_->context || pa_context_get_state(impl_->context) != PA_CONTEXT_READY) {
            return failure(pulseError(what, PA_ERR_CONNECTIONTERMINATED));
        }
        // The stream is made once its own connection is ready (onContextState).
        state->context = pa_context_new(impl_->api, "Zephandor");
        if (!state->context)
            return failure(pulseError(what, PA_ERR_INTERNAL));
        pa_context_set_state_callback(state->context, &RecordStream::State::onContextState,
                                      state.get());
        if (pa_context_connect(state->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            int code = pa_context_errno(state->context);
            state->detach();
            return failure(pulseError(what, code));
        }
        impl_->opening.push_back(state->ready);
    }
    auto index = state->ready->wait(timeout, what);
    {
        Impl::Lock lock(*impl_);
        std::erase_if(impl_->opening, [&](const std::weak_ptr<Waiter<uint32_t>>& weak) {
            auto waiter = weak.lock();
            return !waiter || waiter == state->ready;
        });
    }
    if (!index) {
        stream->close();
        return failure(index.error());
    }
    stream->deviceIndex_ = *index;
    {
        Impl::Lock lock(*impl_);
        stream->grantedFragmentBytes_ = state->grantedFragmentBytes;
    }
    return stream;
}

RecordStream::~RecordStream() {
    close();
}

void RecordStream::close() {
    if (!state_)
        return;
    PulseConnection::Impl::Lock lock(*state_->impl);
    state_->detach();
}

}  // namespace platform::pulse
