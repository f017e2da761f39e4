#pragma once

// The native audio bridge behind the four C functions of zephandor_audio.h:
// the process-wide bridge state, request dispatch, the update stream, the
// permission checks and prompts, and the translation of capture errors.
//
// Everything here is internal to the native layer (hidden symbols); the shell
// sees only the C functions. Tests and fuzzers that link the static library
// use the `Testing` seams below.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPCore/CallbackSlot.hpp"
#include "ZPCore/DispatchTimer.hpp"
#include "ZPCore/TaskQueue.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "ZPInstrumentation/AppLogger.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "audio_update.pb.h"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"
#include "platform/reactive/AnyCancellable.hpp"
#include "zephandor_audio.h"

namespace ZPAudio {

using zephandor::harbor::audio::MicrophonePermissionState;
using zephandor::harbor::audio::NativeAudioUpdate;
using zephandor::harbor::audio::SpeakerPermissionState;

// Takes the serialized bytes of one update; copies them for the shell's callback.
using Observer = std::function<void(const std::string& bytes)>;
using ObserverSlot = ZPCore::CallbackSlot<const std::string&>;

// The bridge's mutable process-wide state. Each member is its own box, locked
// only for the moment of a copy; no two are ever locked together, and no lock
// is held while a callback runs.
//
// The observer is the exception to "a copy": the shell may free its context as
// soon as it has registered another observer, so its slot also keeps track of
// the calls in progress, and a registration returns only once the previous
// observer is done (see ZPCore::CallbackSlot).
namespace State {
ZPCore::ThreadSafe<platform::reactive::CancellableSet>& audioStateSubscriptions();
ObserverSlot& observerCallback();
ZPCore::ThreadSafe<bool>& isObservingAudioState();
ZPCore::ThreadSafe<std::shared_ptr<ZPCore::DispatchTimer>>& permissionsPollingTimer();
ZPCore::ThreadSafe<MicrophonePermissionState>& microphonePermissions();
ZPCore::ThreadSafe<SpeakerPermissionState>& speakerPermissions();
ZPCore::ThreadSafe<std::optional<ZPInstrumentation::AppLogger>>& appLogger();
}  // namespace State

const ZPInstrumentation::Logger& logger();
ZPCore::SerialTaskQueue& audioTaskQueue();
ZPAudioCapture::AudioCoordinator& audioCoordinator();

// The longest request the bridge decodes, in bytes. A real one is a few bytes
// (a start of both inputs is six); anything near this is not a request of the
// web application, and is refused before a byte of it is read.
inline constexpr std::int64_t kMaximumRequestLength = 64 * 1024;

// How many of a start request's inputs its log line names; the rest are counted.
inline constexpr int kLoggedInputs = 16;

// The "inputs" text of a start request's log line: "[microphone, speaker]",
// and past `kLoggedInputs` entries the first ones and a count,
// "[microphone, ..., speaker, … and 3 more]".
std::string inputsText(const google::protobuf::RepeatedField<int>& inputs);

// The bodies of the four C functions.
void observeLogs(zephandor_audio_log_callback callback, void* userData);
void observeAudioResponses(zephandor_audio_update_callback callback, void* userData);
void sendNativeAudioRequest(const std::uint8_t* ptr, std::int64_t length);
char* getConfiguration();

// The three subscriptions to the coordinator and the 2 s permission poll.
void observeAudioState();

// The one way updates leave the native layer. Does nothing (not even build the
// update) while no observer is registered.
void sendMessageToObserver(const std::function<void(NativeAudioUpdate&)>& prepareUpdate);

void checkAndUpdateMicrophonePermissions(bool skipIfNoChange);
void checkAndUpdateSpeakerPermissions(bool skipIfNoChange);

// Both return at once; the outcome arrives in a completion handler.
void promptForScreenCapturePermissions();
void promptForMicrophonePermissions();

void sendAudioCaptureError(const platform::Error& error);
std::string getUserMessage(const platform::Error& error);

// The capture error's code field holds 32 bits; wider codes are clamped to
// the nearest representable value.
std::int32_t clampedErrorCode(std::int64_t code);

inline constexpr const char* kRestartText =
    "There was a problem due to a known issue in macOS. We have filed a report to Apple.\n\n"
    "You will need to restart your computer to resume capture.";
inline constexpr const char* kMicrophoneText =
    "Microphone recording permissions have been declined. Enable by searching for \"Allow "
    "Microphone\" in System Settings.";
inline constexpr const char* kSpeakerText =
    "Speaker recording permissions have been declined. Enable by searching for \"Allow System "
    "Audio\" in System Settings, then restart Zephandor.";

namespace Testing {

using CoordinatorFactory = std::function<std::shared_ptr<ZPAudioCapture::AudioCoordinator>()>;

// REQUIRES: called before anything uses `audioCoordinator()`, i.e. before the
// first observation or start/stop request. Null restores the shared coordinator.
void setAudioCoordinatorFactory(CoordinatorFactory factory);

// The queue (or a test's virtual clock) of the permission poll timer.
// REQUIRES: called before the first `macos_observe_audio_responses`.
void setPermissionsPollScheduler(platform::dispatch::SchedulerPtr scheduler);

}  // namespace Testing

}  // namespace ZPAudio
