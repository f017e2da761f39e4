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
#include <variant>
#include <vector>

#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "audio_request.pb.h"
#include "audio_update.pb.h"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

using zephandor::harbor::audio::AudioData;
using zephandor::harbor::audio::AudioInput;
using zephandor::harbor::audio::CaptureState;

// An error as it reads in a log line: domain, code and description; a list
// of them in brackets, separated by ", ".
std::string printed(const platform::Error& error);
std::string printed(const std::vector<platform::Error>& errors);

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

struct AudioCoordinatorErrorCases {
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
};

// Failures of starting or stopping the recorders of a capture. The code of
// each case is its position in `Case` and travels to the web application as
// the capture error's code, so the order is fixed.
class AudioCoordinatorError
    : public ErrorEnumeration<AudioCoordinatorError, AudioCoordinatorErrorCases> {
  public:
    using ErrorEnumeration::ErrorEnumeration;

    static constexpr const char* domain = "ZPAudioCapture.AudioCoordinatorError";

    // The recorders' errors, in the order they were met.
    const std::vector<platform::Error>& errors() const;

    // The case's sentence followed by the errors' localized descriptions
    // joined by "," (no space).
    std::string localizedDescription() const;

  private:
    friend ErrorEnumeration;

    // Carries errors() as the error's underlyingErrors, so that whoever holds
    // only the platform::Error can still read the recorders' own errors.
    void describe(platform::Error& error) const {
        error.description = localizedDescription();
        error.underlyingErrors = errors();
    }
};

}  // namespace ZPAudioCapture
