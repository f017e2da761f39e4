#pragma once

// The test doubles of the coordinator's tests: a recorder whose start and stop
// do what the test scripts, a log of everything the coordinator publishes, a
// log of every native log line, and captured buffers of known content.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPAudioCapture/AudioRecorder.hpp"
#include "ZPHarborProtos/CaseNames.hpp"
#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture::test {

using namespace std::chrono_literals;
using platform::audio::CommonFormat;
using platform::audio::Format;
using platform::audio::PCMBuffer;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using zephandor::harbor::audio::AUDIO_INPUT_UNSPECIFIED;
using ZPCore::SpeechSource;

// Calls of start() and stop() across recorders, in the order made.
class CallLog {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A recorder whose start() and stop() succeed unless the test scripts a
// result, and whose buffers and errors the test pushes, from any thread.
class ScriptedRecorder final : public AudioRecorder {
  public:
    using Script = std::function<platform::Result<void>()>;

    ScriptedRecorder(std::string name, AudioInput input, SpeechSource source,
                     std::shared_ptr<CallLog> calls)
        : name_(std::move(name)), input_(input), source_(source), calls_(std::move(calls)) {}

    AudioInput inputType() const override { return input_; }
    ZPCore::SpeechSource source() const override { return source_; }
    platform::reactive::AnyPublisher<platform::Error> errorPublisher() override { return errors_; }
    platform::reactive::AnyPublisher<AttributedAudioBuffer> bufferPublisher() override {
        return buffers_;
    }

    platform::Result<void> start() override { return run(".start", onStart_); }
    platform::Result<void> stop() override { return run(".stop", onStop_); }

    void scriptStart(Script script) {
        std::lock_guard lock(mutex_);
        onStart_ = std::move(script);
    }
    void scriptStop(Script script) {
        std::lock_guard lock(mutex_);
        onStop_ = std::move(script);
    }

    // A buffer captured by this recorder.
    void push(std::shared_ptr<PCMBuffer> pcm) const {
        buffers_.send({input_, source_, std::move(pcm), 0});
    }
    void publishError(platform::Error error) const { errors_.send(std::move(error)); }

  private:
    platform::Result<void> run(const char* what, const Script& script) {
        calls_->add(name_ + what);
        Script copy;
        {
            std::lock_guard lock(mutex_);
            copy = script;
        }
        return copy ? copy() : platform::Result<void>{};
    }

    const std::string name_;
    const AudioInput input_;
    const SpeechSource source_;
    const std::shared_ptr<CallLog> calls_;
    std::mutex mutex_;
    Script onStart_;
    Script onStop_;
    platform::reactive::PassthroughSubject<AttributedAudioBuffer> buffers_;
    platform::reactive::PassthroughSubject<platform::Error> errors_;
};

inline ScriptedRecorder::Script fails(platform::Error error) {
    return [error] { return platform::Result<void>(platform::failure(error)); };
}

inline platform::Error recorderError(std::string domain, std::int64_t code,
                                     std::string description) {
    return platform::Error{std::move(domain), code, std::move(description), {}, {}};
}

// What a coordinator published, in one order across its three publishers:
// "state startingCapture", "data 6400" (the byte count), "error <domain> <code>".
class Published {
  public:
    void subscribe(AudioCoordinator& coordinator, platform::reactive::CancellableSet& keep) {
        coordinator.captureState()
            .sink([this](CaptureState state) { add("state " + ZPHarborProtos::caseName(state)); })
            .store(keep);
        coordinator.outputAudioData()
            .sink([this](AudioData data) {
                std::lock_guard lock(mutex_);
                payloads_.push_back(data);
                dataThreads_.push_back(std::this_thread::get_id());
                addLocked("data " + std::to_string(data.data().size()));
            })
            .store(keep);
        coordinator.errorPublisher()
            .sink([this](platform::Error error) {
                std::lock_guard lock(mutex_);
                addLocked("error " + error.domain + " " + std::to_string(error.code));
                errors_.push_back(std::move(error));
            })
            .store(keep);
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events after the first `count`.
    std::vector<std::string> eventsAfter(std::size_t count) const {
        std::lock_guard lock(mutex_);
        return {events_.begin() + std::min(count, events_.size()), events_.end()};
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    std::vector<AudioData> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    std::vector<std::thread::id> dataThreads() const {
        std::lock_guard lock(mutex_);
        return dataThreads_;
    }
    std::vector<platform::Error> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    // Waits, up to a generous deadline, until `done` holds for the events.
    bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(events_); });
    }

  private:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        addLocked(std::move(event));
    }
    void addLocked(std::string event) {
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<AudioData> payloads_;
    std::vector<std::thread::id> dataThreads_;
    std::vector<platform::Error> errors_;
};

// Runs `operation` (a stop, which waits for the pipeline's end) on a thread of
// its own while this thread runs what falls due on `clock`, where that end
// happens.
template <class Operation>
auto whilePumping(platform::dispatch::VirtualScheduler& clock, Operation operation) {
    auto done = std::async(std::launch::async, std::move(operation));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool reported = false;
    while (done.wait_for(1ms) != std::future_status::ready) {
        clock.runDue();
        if (!reported && std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the operation has not returned after 10 s";
            reported = true;
        }
    }
    return done.get();
}

// A buffer of `frames` frames of `value` on every channel.
inline std::shared_ptr<PCMBuffer> constant(const Format& format, std::uint32_t frames,
                                           float value) {
    auto buffer = PCMBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t block = 0; block < buffer->blockCount(); ++block) {
        for (std::size_t i = 0; i < std::size_t{frames} * buffer->stride(); ++i) {
            if (buffer->floatChannelData()) {
                buffer->floatChannelData()[block][i] = value;
            } else {
                buffer->int16ChannelData()[block][i] = static_cast<std::int16_t>(value);
            }
        }
    }
    return buffer;
}

inline const Format& mono16k() {
    static const Format format = *Format::standard(16000, 1);
    return format;
}

// The 16-bit samples of an AudioData payload.
inline std::vector<std::int16_t> samplesOf(const AudioData& data) {
    std::vector<std::int16_t> samples(data.data().size() / 2);
    std::memcpy(samples.data(), data.data().data(), samples.size() * 2);
    return samples;
}

}  // namespace ZPAudioCapture::test
