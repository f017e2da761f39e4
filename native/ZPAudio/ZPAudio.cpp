/*
 * The native audio bridge between the shell and the capture coordinator. Request bytes from the
 * shell are decoded here. Start and stop go onto one serial task queue, and permission checks and
 * prompts run at once. Every result travels back as a serialized NativeAudioUpdate through the
 * single registered observer. Shared state sits in thread-safe boxes that are never freed. Updates
 * flow only after observeAudioResponses has run: its first call subscribes to the coordinator's
 * publishers and creates the permissions polling timer. Each exported C function runs its body
 * inside guarded, so no exception crosses into the caller.
 */
#include "ZPAudio/ZPAudio.hpp"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"
#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"
#include "ZPAudioCapture/Helpers/SCKitSpeakerRecorder.hpp"
#include "ZPHarborProtos/CaseNames.hpp"
#include "audio_config.pb.h"
#include "audio_request.pb.h"
#include "platform/audio/engine/AudioSystem.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/screencapture/ScreenCapture.hpp"
#include "zp/config.h"

namespace ZPAudio {

using zephandor::harbor::audio::AudioConfiguration;
using zephandor::harbor::audio::AudioData;
using zephandor::harbor::audio::AudioInput;
using zephandor::harbor::audio::CaptureState;
using zephandor::harbor::audio::NativeAudioRequest;
using zephandor::harbor::audio::StartCapturingAudio;
using ZPAudioCapture::AudioCoordinator;
using ZPHarborProtos::caseName;

namespace {

// The state boxes, the logger, the task queue, the coordinator and the shell's
// callables held in them are heap objects deliberately leaked for the
// process's life: worker threads, the callback logger and the shell keep
// reaching them until the very end, so no static destructor may take them away.
template <class T>
ZPCore::ThreadSafe<T>& leakedBox(T initial) {
    // Each call allocates a new box, so every caller keeps the result in a function-local static
    // to make its box exactly once.
    return *new ZPCore::ThreadSafe<T>(std::move(initial));
}

// Overrides set through the Testing functions; the mutex covers both fields because a test may set
// them while the bridge reads them on another thread.
struct TestingSeams {
    std::mutex mutex;
    Testing::CoordinatorFactory coordinatorFactory;
    platform::dispatch::SchedulerPtr pollScheduler;
};

// Leaked like the state boxes; the function-local static makes the first construction thread-safe.
TestingSeams& testingSeams() {
    static auto* const seams = new TestingSeams;
    return *seams;
}

// The factory is copied under the lock and called after it is released, so a factory that itself
// takes the seams lock cannot deadlock here.
std::shared_ptr<AudioCoordinator> makeCoordinator() {
    Testing::CoordinatorFactory factory;
    {
        std::lock_guard lock(testingSeams().mutex);
        factory = testingSeams().coordinatorFactory;
    }
    // An empty factory, or one that returns a null coordinator, falls back to the shared capture
    // coordinator.
    if (factory) {
        if (auto coordinator = factory())
            return coordinator;
    }
    return ZPAudioCapture::AudioCaptureCoordinator::shared();
}

// Read only when observeAudioState creates the polling timer, so a scheduler set after that has no
// effect on the existing timer.
platform::dispatch::SchedulerPtr pollScheduler() {
    {
        std::lock_guard lock(testingSeams().mutex);
        if (testingSeams().pollScheduler)
            return testingSeams().pollScheduler;
    }
    return platform::dispatch::Queue::global(platform::dispatch::QoS::background);
}

// Text that the shell and the web application can take as UTF-8 whatever the
// bytes were: each invalid sequence, and each NUL (which would cut a C text
// short), becomes U+FFFD.
std::string validUTF8(const std::string& text) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i];
        std::size_t length = 0;
        // Continuation bytes default to 0x80–0xBF; some leads narrow only the second byte's range
        // below.
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        // A NUL keeps length 0, so it counts as invalid and is replaced.
        if (lead == 0) {
            length = 0;
        } else if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // With lead 0xE0, a second byte below 0xA0 would be an overlong three-byte form.
            if (lead == 0xE0)
                low = 0xA0;
            if (lead == 0xED)
                high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // Leads above 0xF4, and stray continuation bytes (0x80–0xC1), fall through with length
            // 0 and are replaced.
            length = 4;
            // With lead 0xF0, a second byte below 0x90 is overlong; with lead 0xF4, capping it at
            // 0x8F keeps the code point at or below U+10FFFF.
            if (lead == 0xF0)
                low = 0x90;
            if (lead == 0xF4)
                high = 0x8F;
        }
        // A sequence cut off by the end of the text is invalid even if its present bytes fit.
        bool valid = length > 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            unsigned char next = bytes[i + k];
            unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
            valid = next >= min && next <= max;
        }
        if (valid) {
            result.append(text, i, length);
            i += length;
        } else {
            // Only one byte is consumed on failure. For example, a trailing "\xE2\x82" gives two
            // replacements: 0xE2 lacks room for three bytes, then 0x82 is a lone continuation
            // byte.
            result += kReplacement;
            ++i;
        }
    }
    return result;
}

void logDecodingFailure(const std::string& description) {
    ZP_LOG_ERROR(logger(), "Error deserializing audio request", {{"error", description}});
}

// Statuses outside 0–3 give no state, and the caller then sends nothing.
std::optional<MicrophonePermissionState> microphoneState(int authorizationStatus) {
    switch (authorizationStatus) {
        case 0:
            return zephandor::harbor::audio::MICROPHONE_PERMISSION_STATE_NOT_REQUESTED;
        case 1:
        case 2:
            return zephandor::harbor::audio::MICROPHONE_PERMISSION_STATE_DENIED;
        case 3:
            return zephandor::harbor::audio::MICROPHONE_PERMISSION_STATE_GRANTED;
        default:
            return std::nullopt;
    }
}

// Copies the current set, inserts the new subscription and writes the whole set back.
void addAudioStateSubscription(const platform::reactive::AnyCancellable& subscription) {
    auto subscriptions = State::audioStateSubscriptions().get();
    subscriptions.insert(subscription);
    State::audioStateSubscriptions().set(std::move(subscriptions));
}

// The preparing lambda runs inside sendMessageToObserver before it returns, so capturing data by
// reference is enough.
void handleAudioData(AudioData data) {
    sendMessageToObserver(
        [&](NativeAudioUpdate& update) { *update.mutable_audio_data() = std::move(data); });
}

void handleCaptureState(CaptureState state) {
    ZP_LOG_INFO(logger(), "Audio capture state changed", {{"state", caseName(state)}});
    sendMessageToObserver([&](NativeAudioUpdate& update) { update.set_capture_state(state); });
}

void handleCaptureError(const platform::Error& error) {
    ZP_LOG_ERROR(logger(), "Audio capture error", {{"error", error.localizedDescription()}});
    sendAudioCaptureError(error);
}

// Passing true means polling sends an update only when a permission state has changed.
void handlePermissionsPoll() {
    checkAndUpdateMicrophonePermissions(true);
    checkAndUpdateSpeakerPermissions(true);
}

// The bodies of the start and stop operations, on the worker that runs the
// operation's asynchronous work.
void startCapturing(const StartCapturingAudio& request) {
    // Inputs arrive as plain integers and are cast without checks; the set orders them and drops
    // duplicates, so [2, 1, 2] becomes {1, 2}.
    std::set<AudioInput> inputs;
    for (int input : request.inputs())
        inputs.insert(static_cast<AudioInput>(input));
    // Failure is reported to the observer as a capture error; nothing is returned to the
    // requester.
    auto result = audioCoordinator().startAudioCapture(inputs);
    if (!result) {
        ZP_LOG_ERROR(logger(), "Error starting audio capture",
                     {{"error", result.error().localizedDescription()}});
        sendAudioCaptureError(result.error());
    }
}

void stopCapturing() {
    auto result = audioCoordinator().stopAudioCapture();
    if (!result) {
        ZP_LOG_ERROR(logger(), "Error stopping audio capture",
                     {{"error", result.error().localizedDescription()}});
        sendAudioCaptureError(result.error());
    }
}

// Start and stop share one serial queue, so they run in the order the requests were received.
void queueStart(StartCapturingAudio request) {
    audioTaskQueue().perform(
        ZPCore::Async([request = std::move(request)] { startCapturing(request); }), {});
}

void queueStop() {
    audioTaskQueue().perform(ZPCore::Async([] { stopCapturing(); }), {});
}

}  // namespace

namespace State {

ZPCore::ThreadSafe<platform::reactive::CancellableSet>& audioStateSubscriptions() {
    static auto& box = leakedBox(platform::reactive::CancellableSet{});
    return box;
}
ObserverSlot& observerCallback() {
    static auto* const slot = new ObserverSlot;
    return *slot;
}
// Set by the first observer registration and never cleared here, so later registrations only swap
// the observer.
ZPCore::ThreadSafe<bool>& isObservingAudioState() {
    static auto& box = leakedBox(false);
    return box;
}
ZPCore::ThreadSafe<std::shared_ptr<ZPCore::DispatchTimer>>& permissionsPollingTimer() {
    static auto& box = leakedBox(std::shared_ptr<ZPCore::DispatchTimer>{});
    return box;
}
// Starts at UNSPECIFIED, which no check produces, so the first poll always finds a change and
// sends the state.
ZPCore::ThreadSafe<MicrophonePermissionState>& microphonePermissions() {
    static auto& box = leakedBox(zephandor::harbor::audio::MICROPHONE_PERMISSION_STATE_UNSPECIFIED);
    return box;
}
ZPCore::ThreadSafe<SpeakerPermissionState>& speakerPermissions() {
    static auto& box = leakedBox(zephandor::harbor::audio::SPEAKER_PERMISSION_STATE_UNSPECIFIED);
    return box;
}
ZPCore::ThreadSafe<std::optional<ZPInstrumentation::AppLogger>>& appLogger() {
    static auto& box = leakedBox(std::optional<ZPInstrumentation::AppLogger>{});
    return box;
}

}  // namespace State

// Created on first use and named after this source file.
const ZPInstrumentation::Logger& logger() {
    static const auto* const instance =
        new ZPInstrumentation::Logger(ZPInstrumentation::createLogger(__FILE__));
    return *instance;
}

ZPCore::SerialTaskQueue& audioTaskQueue() {
    static auto* const queue = new ZPCore::SerialTaskQueue(ZPCore::QoS::default_);
    return *queue;
}

// The coordinator is chosen once, on first use; a factory installed after that is never consulted.
AudioCoordinator& audioCoordinator() {
    static const auto* const coordinator = new std::shared_ptr<AudioCoordinator>(makeCoordinator());
    return **coordinator;
}

// A second call only redirects the lines (the logging set-up exists once per
// process). Like a second observer registration, it returns once the previous
// forwarder is no longer running, unless it is made from inside that forwarder.
void observeLogs(zephandor_audio_log_callback callback, void* userData) {
    // Without a callback, lines are dropped. Each line is cleaned to valid UTF-8 and passed as a C
    // string that is valid only during the call.
    auto forwarder = [callback, userData](const std::string& line) {
        if (callback == nullptr)
            return;
        const std::string text = validUTF8(line);
        callback(text.c_str(), userData);
    };
    // Replaces any previous AppLogger, so only the latest callback receives lines.
    State::appLogger().set(ZPInstrumentation::AppLogger(std::string(zp::config::bundleIdentifier),
                                                        "Zephandor", std::move(forwarder)));
}

void observeAudioResponses(zephandor_audio_update_callback callback, void* userData) {
    ZP_LOG_INFO(logger(), "Observing audio responses");

    // Runs for each update; without a callback, the update is dropped.
    Observer observer = [callback, userData](const std::string& bytes) {
        if (callback == nullptr)
            return;
        // The bytes are copied into a malloc'd buffer that is freed as soon as the callback
        // returns, so a callback that keeps the data must copy it.
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
        if (buffer == nullptr)
            return;  // out of memory: this update is lost, later ones may pass
        std::memcpy(buffer, bytes.data(), bytes.size());
        callback(buffer, static_cast<std::int64_t>(bytes.size()), userData);
        std::free(buffer);
    };
    // Returns once no call of the previous observer runs on another thread, so
    // the shell may free the previous context as soon as this call returns. A
    // registration made from inside the observer cannot wait for the call it
    // is made from, nor for another thread's call that is registering too.
    State::observerCallback().replace(std::move(observer));

    // Testing and setting the flag in one step keeps two first registrations
    // made at the same moment from subscribing twice (every update would then
    // arrive twice).
    if (State::isObservingAudioState().atomicSet(true))
        return;
    // Reached only by the registration that flipped the flag from false.
    observeAudioState();
}

// Lists at most kLoggedInputs names. For example, with three inputs over the limit, the text ends
// with "… and 3 more]".
std::string inputsText(const google::protobuf::RepeatedField<int>& inputs) {
    if (inputs.size() <= kLoggedInputs)
        return ZPHarborProtos::caseNames(inputs);
    std::string text = "[";
    for (int i = 0; i < kLoggedInputs; ++i) {
        text += caseName(static_cast<AudioInput>(inputs.Get(i)));
        text += ", ";
    }
    return text + "\u2026 and " + std::to_string(inputs.size() - kLoggedInputs) + " more]";
}

void sendNativeAudioRequest(const std::uint8_t* ptr, std::int64_t length) {
    // The length is checked before the copy. These bytes come from a web page
    // on the shell's main thread: a request far beyond any real one would cost
    // that thread its copy and its decoding, so it is refused unread. A
    // negative length, or a null address with a length, has nothing to read.
    if (length < 0) {
        // Every refusal is only logged; the shell receives no reply and no update.
        logDecodingFailure("The request length " + std::to_string(length) + " is negative.");
        return;
    }
    if (length > kMaximumRequestLength) {
        logDecodingFailure("The request of " + std::to_string(length) +
                           " bytes is longer than the limit of " +
                           std::to_string(kMaximumRequestLength) + " bytes.");
        return;
    }
    if (ptr == nullptr && length != 0) {
        logDecodingFailure("The request address is null with a length of " +
                           std::to_string(length) + " bytes.");
        return;
    }
    // A zero length never touches ptr, so a null address with length 0 decodes as an empty request
    // and ends at CONTENT_NOT_SET.
    const std::string bytes =
        length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(ptr), length);

    NativeAudioRequest request;
    if (!request.ParseFromString(bytes)) {
        logDecodingFailure("The " + std::to_string(bytes.size()) +
                           " request bytes are not a NativeAudioRequest in the protocol-buffer "
                           "wire format.");
        return;
    }

    // Start and stop are queued. Permission checks and prompts run on the calling thread, and
    // their checks pass false, so an update is always sent.
    switch (request.content_case()) {
        case NativeAudioRequest::CONTENT_NOT_SET:
            ZP_LOG_ERROR(logger(), "No content for audio request");
            return;
        case NativeAudioRequest::kStartCapturing:
            ZP_LOG_INFO(logger(), "Received start capturing request",
                        {{"inputs", inputsText(request.start_capturing().inputs())}});
            queueStart(request.start_capturing());
            return;
        case NativeAudioRequest::kStopCapturing:
            ZP_LOG_INFO(logger(), "Received stop capturing request");
            queueStop();
            return;
        case NativeAudioRequest::kCheckSpeakerPermissions:
            ZP_LOG_INFO(logger(), "Received check speaker permissions request");
            checkAndUpdateSpeakerPermissions(false);
            return;
        case NativeAudioRequest::kCheckMicrophonePermissions:
            ZP_LOG_INFO(logger(), "Received check microphone permissions request");
            checkAndUpdateMicrophonePermissions(false);
            return;
        case NativeAudioRequest::kPromptForSpeakerPermissions:
            ZP_LOG_INFO(logger(), "Received prompt for speaker permissions request");
            promptForScreenCapturePermissions();
            return;
        case NativeAudioRequest::kPromptForMicrophonePermissions:
            ZP_LOG_INFO(logger(), "Received prompt for microphone permissions request");
            promptForMicrophonePermissions();
            return;
    }
}

// The returned text comes from strdup and belongs to the caller, who frees it; a JSON conversion
// failure gives an empty string.
char* getConfiguration() {
    AudioConfiguration configuration;
    configuration.set_channel_count(1);
    configuration.set_requires_screen_capture_for_audio(true);
    configuration.set_granted_screen_capture_permissions(
        platform::audio::AudioSystem::current().preflightScreenCaptureAccess());

    std::string json;
    if (!google::protobuf::util::MessageToJsonString(configuration, &json,
                                                     google::protobuf::util::JsonPrintOptions{})
             .ok()) {
        json.clear();
    }
    return ::strdup(json.c_str());
}

void observeAudioState() {
    // Empties the subscription set before the new subscriptions are added.
    State::audioStateSubscriptions().set({});
    auto& coordinator = audioCoordinator();
    addAudioStateSubscription(coordinator.outputAudioData().sink(handleAudioData));
    // Hands over the current state at once: the first update leaves from here.
    addAudioStateSubscription(coordinator.captureState().sink(handleCaptureState));
    addAudioStateSubscription(coordinator.errorPublisher().sink(handleCaptureError));

    // Fires handlePermissionsPoll on the chosen poll scheduler with a 2.0 interval.
    auto timer = ZPCore::DispatchTimer::make(2.0, pollScheduler(), true, handlePermissionsPoll);
    if (!timer) {
        ZP_LOG_ERROR_VALUE(logger(), "Error creating the permissions polling timer", timer.error());
        return;
    }
    // Storing the timer in its box keeps a reference to it for the process's life.
    State::permissionsPollingTimer().set(std::move(*timer));
}

void sendMessageToObserver(const std::function<void(NativeAudioUpdate&)>& prepareUpdate) {
    // Without an observer, no update is even built.
    if (!State::observerCallback().isSet())
        return;

    NativeAudioUpdate update;
    prepareUpdate(update);
    // Checked first because protocol-buffer messages cannot be serialized beyond INT_MAX bytes.
    if (update.ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) {
        ZP_LOG_ERROR(logger(), "Error serializing audio update",
                     {{"error", "The update of " + std::to_string(update.ByteSizeLong()) +
                                    " bytes is longer than a protocol-buffer message can be."}});
        return;
    }
    std::string bytes;
    if (!update.SerializeToString(&bytes)) {
        ZP_LOG_ERROR(logger(), "Error serializing audio update",
                     {{"error",
                       "The update could not be written in the protocol-buffer wire "
                       "format."}});
        return;
    }
    // Whichever observer is registered now gets the bytes: one replaced while
    // the update was being built is never called again.
    State::observerCallback().call(bytes);
}

void checkAndUpdateMicrophonePermissions(bool skipIfNoChange) {
    const auto status =
        static_cast<int>(platform::audio::AudioSystem::current().microphoneAuthorization());
    const auto state = microphoneState(status);
    if (!state)
        return;
    // Skips only when a poll finds the stored state unchanged; an explicit check sends it even
    // when unchanged.
    if (skipIfNoChange && State::microphonePermissions().get() == *state)
        return;
    ZP_LOG_INFO(logger(), "Microphone permissions changed", {{"state", caseName(*state)}});
    // The box is written before the update is built, and the update reads the box back.
    State::microphonePermissions().set(*state);
    sendMessageToObserver([](NativeAudioUpdate& update) {
        update.set_microphone_permissions(State::microphonePermissions().get());
    });
}

void checkAndUpdateSpeakerPermissions(bool skipIfNoChange) {
    // Speaker permission has only two outcomes here, derived from the screen-capture preflight.
    const auto state = platform::audio::AudioSystem::current().preflightScreenCaptureAccess()
                           ? zephandor::harbor::audio::SPEAKER_PERMISSION_STATE_GRANTED
                           : zephandor::harbor::audio::SPEAKER_PERMISSION_STATE_DENIED;
    if (skipIfNoChange && State::speakerPermissions().get() == state)
        return;
    ZP_LOG_INFO(logger(), "Speaker permissions changed", {{"state", caseName(state)}});
    State::speakerPermissions().set(state);
    sendMessageToObserver([](NativeAudioUpdate& update) {
        update.set_speaker_permissions(State::speakerPermissions().get());
    });
}

void promptForScreenCapturePermissions() {
    platform::screencapture::ScreenCaptureSystem::current().getShareableContent(
        false, true,
        [](std::optional<platform::screencapture::ShareableContent>,
           std::optional<platform::Error> error) {
            if (error) {
                ZP_LOG_ERROR(logger(), "Error requesting screen capture permissions",
                             {{"error", error->localizedDescription()}});
            }
            // Runs even after an error, so the observer always learns the current speaker state
            // once the prompt finishes.
            checkAndUpdateSpeakerPermissions(false);
        });
}

void promptForMicrophonePermissions() {
    // The granted flag is ignored; the authorization status is read again and always sent.
    platform::audio::AudioSystem::current().requestMicrophoneAccess(
        [](bool) { checkAndUpdateMicrophonePermissions(false); });
}

// Narrows a 64-bit code for the update's 32-bit field by saturating: 5000000000 becomes 2147483647
// and -5000000000 becomes -2147483648.
std::int32_t clampedErrorCode(std::int64_t code) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        code, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void sendAudioCaptureError(const platform::Error& error) {
    std::string userMessage;
    // For a coordinator error, the first underlying error with a non-empty user message wins; if
    // none has one, the message stays empty.
    if (error.domain == ZPAudioCapture::AudioCoordinatorError::domain) {
        for (const auto& underlying : error.underlyingErrors) {
            userMessage = getUserMessage(underlying);
            if (!userMessage.empty())
                break;
        }
    } else {
        userMessage = getUserMessage(error);
    }
    // The description is cleaned to valid UTF-8 before it goes into the update.
    const std::string message = validUTF8(error.localizedDescription());
    const std::int32_t code = clampedErrorCode(error.code);
    sendMessageToObserver([&](NativeAudioUpdate& update) {
        auto* captureError = update.mutable_capture_error();
        captureError->set_message(message);
        captureError->set_code(code);
        captureError->set_user_message(userMessage);
    });
}

std::string getUserMessage(const platform::Error& error) {
    using ZPAudioCapture::AudioEngineMicRecorderError;
    using ZPAudioCapture::SCKitSpeakerRecorderError;
    // Checked in order: a speaker-recorder start timeout, then any microphone-recorder error, then
    // stream errors whose description contains the declining phrase. Everything else gets an empty
    // message.
    if (error.domain == SCKitSpeakerRecorderError::domain &&
        error.code == SCKitSpeakerRecorderError::timedOutStartingSCKit().code()) {
        return kRestartText;
    }
    if (error.domain == AudioEngineMicRecorderError::domain)
        return kMicrophoneText;
    if (error.domain != platform::screencapture::kStreamErrorDomain)
        return "";
    if (error.localizedDescription().find("The user declined") != std::string::npos)
        return kSpeakerText;
    return "";
}

namespace Testing {

// Must be set before the first audioCoordinator call to have any effect.
void setAudioCoordinatorFactory(CoordinatorFactory factory) {
    std::lock_guard lock(testingSeams().mutex);
    testingSeams().coordinatorFactory = std::move(factory);
}

// Must be set before observeAudioState creates the polling timer to have any effect.
void setPermissionsPollScheduler(platform::dispatch::SchedulerPtr scheduler) {
    std::lock_guard lock(testingSeams().mutex);
    testingSeams().pollScheduler = std::move(scheduler);
}

}  // namespace Testing

}  // namespace ZPAudio

// The exported interface: thin wrappers that keep every exception on this
// side, since none may unwind into the shell's frames.
namespace {

// A std::exception is logged, and a failure while logging is swallowed; any other exception is
// swallowed silently. Either way the function returns normally.
template <class Body>
void guarded(Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        try {
            ZP_LOG_ERROR_VALUE(ZPAudio::logger(), "Unexpected failure in the native audio bridge",
                               error);
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

extern "C" {

// The shell keeps ownership of the bytes; they are copied before decoding.
ZEPHANDOR_AUDIO_EXPORT void macos_send_audio_request(const uint8_t* ptr, int64_t length) {
    guarded([&] { ZPAudio::sendNativeAudioRequest(ptr, length); });
}

ZEPHANDOR_AUDIO_EXPORT void macos_observe_audio_responses(zephandor_audio_update_callback callback,
                                                          void* user_data) {
    guarded([&] { ZPAudio::observeAudioResponses(callback, user_data); });
}

ZEPHANDOR_AUDIO_EXPORT char* macos_audio_get_configuration_json(void) {
    char* text = nullptr;
    guarded([&] { text = ZPAudio::getConfiguration(); });
    // Returns an empty string from strdup when the body threw or produced nothing, so the caller
    // always has text to free.
    return text != nullptr ? text : ::strdup("");
}

ZEPHANDOR_AUDIO_EXPORT void macos_audio_observe_logs(zephandor_audio_log_callback callback,
                                                     void* user_data) {
    // Replaces the log callback; lines go to whichever callback was registered last.
    guarded([&] { ZPAudio::observeLogs(callback, user_data); });
}

}  // extern "C"
