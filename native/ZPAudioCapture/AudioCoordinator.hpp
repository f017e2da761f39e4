#pragma once

// What the native bridge sees of the capture engine: three publishers and a
// start and a stop.
//
// Calling contract: start and stop are asynchronous operations in the native
// layer's sense. They block until the capture has started or stopped, so they
// run on a worker of the native pool, one at a time, each finished before the
// next begins (the bridge's serial task queue sees to that; the coordinator
// does not serialise them itself). The publishers may be read from any thread
// at any time.

#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "audio_request.pb.h"
#include "audio_update.pb.h"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

using zephandor::harbor::audio::AudioData;
using zephandor::harbor::audio::AudioInput;
using zephandor::harbor::audio::CaptureState;

class AudioCoordinator {
  public:
    virtual ~AudioCoordinator() = default;

    // One message per collected window, on the thread that processed it.
    virtual platform::reactive::AnyPublisher<AudioData> outputAudioData() = 0;
    // The current state at once, then every assignment, on the assigning thread.
    virtual platform::reactive::AnyPublisher<CaptureState> captureState() = 0;
    // Capture errors found while running or while processing windows.
    virtual platform::reactive::AnyPublisher<platform::Error> errorPublisher() = 0;

    // Starts capturing `inputs`. Blocks until the recorders have started.
    virtual platform::Result<void> startAudioCapture(const std::set<AudioInput>& inputs) = 0;
    // Stops capturing. Blocks until the recorders have stopped and the last
    // window has been delivered.
    virtual platform::Result<void> stopAudioCapture() = 0;
};

// Failures of starting or stopping the recorders of a capture. The code of
// each case is its position in `Case` and travels to the web application as
// the capture error's code, so the order is fixed.
class AudioCoordinatorError {
  public:
    struct RecordersFailedToStartCapturing {
        std::vector<platform::Error> errors;
        friend bool operator==(const RecordersFailedToStartCapturing&,
                               const RecordersFailedToStartCapturing&) = default;
    };
    struct RecordersFailedToPauseCapturing {
        std::vector<platform::Error> errors;
        friend bool operator==(const RecordersFailedToPauseCapturing&,
                               const RecordersFailedToPauseCapturing&) = default;
    };

    using Case = std::variant<RecordersFailedToStartCapturing, RecordersFailedToPauseCapturing>;

    static constexpr const char* domain = "ZPAudioCapture.AudioCoordinatorError";

    template <class Value>
    requires std::is_constructible_v<Case, Value> AudioCoordinatorError(Value value)
        : value_(std::move(value)) {}

    const Case& value() const { return value_; }
    template <class Value>
    const Value* as() const {
        return std::get_if<Value>(&value_);
    }

    // The recorders' errors, in the order they were met.
    const std::vector<platform::Error>& errors() const;

    std::int64_t code() const { return static_cast<std::int64_t>(value_.index()); }
    // The case's sentence followed by the errors' localized descriptions
    // joined by "," (no space).
    std::string localizedDescription() const;

    // Carries errors() as the error's underlyingErrors, so that whoever holds
    // only the platform::Error can still read the recorders' own errors.
    platform::Error toError() const {
        return platform::Error{domain, code(), localizedDescription(), {}, errors()};
    }
    operator platform::Error() const { return toError(); }

    friend bool operator==(const AudioCoordinatorError&, const AudioCoordinatorError&) = default;

  private:
    Case value_;
};

}  // namespace ZPAudioCapture
