/*
 * Captures the microphone and the computer's sound through ARK sessions and turns them into
 * AudioData. A start takes the lifecycle lock, sets STARTING_CAPTURE, builds the pipeline, then
 * creates and starts the sessions; if any session fails, everything is torn down and the state
 * goes back to NOT_CAPTURING. Runner blocks arrive on the runners' queues: microphone blocks are
 * mixed to mono, every block is converted and sent to the buffer subject, and
 * subscribeToPublishers cuts the buffers into time windows on the collect queue. While capturing,
 * the device notifier rebuilds only the microphone session, under the same lock.
 */
#include "ZPAudioCapture/ARKAudioCaptureCoordinator.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ZPAudioCapture/AudioDataSink.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/Publisher+AudioBuffers.hpp"
#include "ZPHarborProtos/CaseNames.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "platform/dispatch/Queue.hpp"
#include "zp/config.h"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

namespace {

using namespace platform::ark;
using platform::reactive::AnyPublisher;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using zephandor::harbor::audio::CAPTURE_STATE_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_NOT_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_STARTING_CAPTURE;
using zephandor::harbor::audio::CAPTURE_STATE_STOPPING_CAPTURE;

constexpr std::uint32_t kFrameCount = 4096;
constexpr double kSampleRate = 16000.0;
constexpr std::uint32_t kDeviceSessionChannelCount = 1;
constexpr int kMappingDestination = 1;
constexpr const char* kSessionErrorDomain = "AudioCaptureCoordinator";
constexpr const char* kCollectQueueSuffix = ".ark-audio-collect";

// Rejects zero, negative values and any length longer than the clock's largest duration in
// milliseconds; 200 passes, 0 and -5 throw, and the message names the value given.
std::int64_t checkedWindow(std::int64_t milliseconds) {
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::dispatch::Clock::duration::max());
    if (milliseconds <= 0 || milliseconds > longest.count()) {
        throw std::invalid_argument(
            "ARKAudioCaptureCoordinator needs a positive window length that a clock can hold, "
            "got " +
            std::to_string(milliseconds) + " ms");
    }
    return milliseconds;
}

// The frame count and rate are set on the new runner before any session is added to it.
std::shared_ptr<ARKSessionRunner> makeRunner() {
    auto runner = ARKSessionRunner::init();
    runner->setFrameCount(kFrameCount);
    runner->setSampleRate(kSampleRate);
    return runner;
}

// Renders channel numbers for a log field, for example {3, 4} as "[3, 4]"; an empty vector gives
// "[]".
std::string printedChannels(const std::vector<int>& channels) {
    std::string text = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += std::to_string(channels[i]);
    }
    return text + "]";
}

}  // namespace

// --- RecorderError ---

const std::vector<platform::Error>& ARKAudioCaptureCoordinator::RecorderError::errors() const {
    // The variant has a single case, so this get always finds it.
    return std::get<RecordersFailedToStartCapturing>(value()).errors;
}

// The descriptions are joined by "," without a space; with no errors only the prefix is returned.
std::string ARKAudioCaptureCoordinator::RecorderError::localizedDescription() const {
    std::string text = "Unable to start capturing for every requested audio recorder: ";
    const auto& list = errors();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            text += ",";
        text += list[i].localizedDescription();
    }
    return text;
}

std::string ARKAudioCaptureCoordinator::RecorderError::printed() const {
    return "recordersFailedToStartCapturing(" + ZPAudioCapture::printed(errors()) + ")";
}

// --- life ---

std::shared_ptr<ARKAudioCaptureCoordinator> ARKAudioCaptureCoordinator::shared() {
    // Never released, so that no capture is torn down while the process exits.
    static const auto* coordinator = new std::shared_ptr<ARKAudioCaptureCoordinator>(create(200));
    // A function-local static is initialised once even under concurrent first calls; each caller
    // gets its own copy of the shared pointer.
    return *coordinator;
}

// Uses new, not make_shared, because the constructor is private; a shared owner is needed from the
// start for the weak_from_this calls.
std::shared_ptr<ARKAudioCaptureCoordinator> ARKAudioCaptureCoordinator::create(
    std::int64_t echoCancellationMilliseconds, platform::dispatch::SchedulerPtr collectScheduler) {
    return std::shared_ptr<ARKAudioCaptureCoordinator>(
        new ARKAudioCaptureCoordinator(echoCancellationMilliseconds, std::move(collectScheduler)));
}

// checkedWindow runs in the first initialiser, so an invalid window throws before a queue is made
// and no object exists.
ARKAudioCaptureCoordinator::ARKAudioCaptureCoordinator(
    std::int64_t echoCancellationMilliseconds, platform::dispatch::SchedulerPtr collectScheduler)
    : echoCancellationMilliseconds_(checkedWindow(echoCancellationMilliseconds)),
      collectQueue_(collectScheduler
                        ? std::move(collectScheduler)
                        : platform::dispatch::Queue::makeSerial(
                              std::string(zp::config::bundleIdentifier) + kCollectQueueSuffix)),
      captureState_(CAPTURE_STATE_NOT_CAPTURING) {}

// Removing the notifier stops the device manager from calling a block for a coordinator that is
// gone.
ARKAudioCaptureCoordinator::~ARKAudioCaptureCoordinator() {
    if (deviceNotifierBlock_)
        ARKDeviceManager::sharedDeviceManager().removeDeviceNotifier(deviceNotifierBlock_);
    // The runners are not stopped here but dropped with their fields: the
    // last reference may go inside one of their blocks, where a stop would
    // wait for itself. A runner that goes stops its sessions.
    unsubscribeFromPublishers();
    ZP_LOG_DEBUG(logger(), "ARKAudioCaptureCoordinator deinitialized");
}

AnyPublisher<AudioData> ARKAudioCaptureCoordinator::outputAudioData() {
    return outputAudioDataSubject_.eraseToAnyPublisher();
}

AnyPublisher<CaptureState> ARKAudioCaptureCoordinator::captureState() {
    return captureState_.projectedValue();
}

AnyPublisher<platform::Error> ARKAudioCaptureCoordinator::errorPublisher() {
    return errorPublisher_.eraseToAnyPublisher();
}

// --- start and stop ---

platform::Result<void> ARKAudioCaptureCoordinator::startAudioCapture(
    const std::set<AudioInput>& inputs) {
    // A start while capturing is a no-op that reports success, as is a start with no inputs; a
    // second start never rebuilds running sessions.
    std::lock_guard lifecycle(lifecycleMutex_);
    if (captureState_.get() != CAPTURE_STATE_NOT_CAPTURING || inputs.empty())
        return {};
    captureState_.set(CAPTURE_STATE_STARTING_CAPTURE);
    // The pipeline is subscribed before the sessions start, so the first blocks a runner delivers
    // already reach the collector.
    subscribeToPublishers();
    if (auto created = createSession(inputs); !created) {
        // What started before the failing session stops with the pipeline, so
        // that nothing is delivered while the state says NOT_CAPTURING.
        tearDown();
        captureState_.set(CAPTURE_STATE_NOT_CAPTURING);
        unsubscribeFromPublishers();
        return created;
    }
    captureState_.set(CAPTURE_STATE_CAPTURING);
    return {};
}

// Outside the lock the state is only NOT_CAPTURING or CAPTURING, so a stop when not capturing
// reports success and changes nothing.
platform::Result<void> ARKAudioCaptureCoordinator::stopAudioCapture() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (captureState_.get() != CAPTURE_STATE_CAPTURING)
        return {};
    captureState_.set(CAPTURE_STATE_STOPPING_CAPTURE);
    tearDown();
    captureState_.set(CAPTURE_STATE_NOT_CAPTURING);
    // Cancelled, not finished: a partly filled window is dropped.
    unsubscribeFromPublishers();
    return {};
}

// REQUIRES: lifecycleMutex_ held.
void ARKAudioCaptureCoordinator::tearDown() {
    // Each runner is stopped before its fields are cleared; with no runner created the fields are
    // only set to null.
    if (auto runner = inputSessionRunner_.get())
        runner->stop();
    inputSession_.set(nullptr);
    inputSessionRunner_.set(nullptr);
    inputDevice_.set(nullptr);
    if (auto runner = systemAudioSessionRunner_.get())
        runner->stop();
    systemAudioSession_.set(nullptr);
    systemAudioSessionRunner_.set(nullptr);
}

// REQUIRES: lifecycleMutex_ held.
platform::Result<void> ARKAudioCaptureCoordinator::createSession(
    const std::set<AudioInput>& inputs) {
    // Each start replaces the previous notifier; the new block copies this capture's inputs and
    // holds the coordinator weakly, so it never keeps it alive.
    auto& manager = ARKDeviceManager::sharedDeviceManager();
    if (deviceNotifierBlock_)
        manager.removeDeviceNotifier(deviceNotifierBlock_);
    const std::weak_ptr<ARKAudioCaptureCoordinator> weak = weak_from_this();
    deviceNotifierBlock_ = std::make_shared<const ARKDeviceNotifierBlock>(
        [weak, inputs](const ARKDeviceSet&, const ARKDeviceSet&, const ARKDeviceSet&) {
            if (auto self = weak.lock())
                self->deviceChanged(inputs);
        });
    manager.addDeviceNotifier(0, deviceNotifierBlock_);

    // The speaker is configured and started first; if the microphone then fails, the caller's
    // tearDown stops the speaker runner that already runs.
    if (inputs.count(AUDIO_INPUT_SPEAKER)) {
        if (auto configured = configureSystemAudioSession(); !configured)
            return configured;
        // A successful configureSystemAudioSession always leaves a runner set, so this get is not
        // null.
        systemAudioSessionRunner_.get()->start();
    }
    if (inputs.count(AUDIO_INPUT_MICROPHONE)) {
        if (auto configured = configureMicrophoneSession(); !configured)
            return configured;
        // configureMicrophoneSession reports success with no default device or fewer than two
        // channels, leaving no runner; the capture then goes on without the microphone.
        if (auto runner = inputSessionRunner_.get())
            runner->start();
    }
    ZP_LOG_INFO(logger(), "Started session runners for audio capture",
                {{"inputs", ZPHarborProtos::caseNames(inputs)}});
    return {};
}

// REQUIRES: lifecycleMutex_ held.
platform::Error ARKAudioCaptureCoordinator::sessionFailed(const char* description) {
    // The failure is both published on errorPublisher_ and returned, so the start's caller and the
    // error subscribers each see it; its code is 0 and its description is the given text.
    platform::Error sessionError{kSessionErrorDomain,
                                 0,
                                 description,
                                 platform::UserInfo{{"NSLocalizedDescription", description}},
                                 {}};
    const RecorderError error(RecorderError::RecordersFailedToStartCapturing{{sessionError}});
    ZP_LOG_ERROR(logger(), "Error starting audio recorders", {{"errors", error.printed()}});
    errorPublisher_.send(error);
    return error;
}

// REQUIRES: lifecycleMutex_ held.
platform::Result<void> ARKAudioCaptureCoordinator::configureMicrophoneSession() {
    const auto device = ARKDeviceManager::sharedDeviceManager().defaultInputDevice();
    if (!device) {
        ZP_LOG_ERROR(logger(), "No default device found for input capture");
        return {};
    }
    // The old session goes whatever becomes of the new one, and the fields
    // with it, so that none of them names a session that no longer runs.
    const auto runner = inputSessionRunner_.get();
    if (auto old = inputSession_.get(); old && runner)
        runner->removeSession(old);
    inputSession_.set(nullptr);
    inputDevice_.set(nullptr);

    // Only the first two preferred channels are used; both map to the same destination of a
    // one-channel session.
    const auto& channels = device->preferredStereoChannels();
    if (channels.size() < 2) {
        ZP_LOG_ERROR(logger(), "2 stereo channels not found for input capture",
                     {{"preferredStereoChannels", printedChannels(channels)}});
        return {};
    }
    const std::vector<ARKChannelMapping> mappings{
        ARKChannelMapping(channels[0], kMappingDestination),
        ARKChannelMapping(channels[1], kMappingDestination)};
    const auto session =
        ARKDeviceSession::initWithDevice(device, kDeviceSessionChannelCount, mappings);
    if (!session)
        return platform::failure(sessionFailed("Failed to create input session"));

    // The fields are set only once the session exists, so a failure leaves them null.
    inputDevice_.set(device);
    inputSession_.set(session);
    auto target = runner;
    if (!target) {
        target = makeRunner();
        inputSessionRunner_.set(target);
    }
    const std::weak_ptr<ARKAudioCaptureCoordinator> weak = weak_from_this();
    // The block holds the coordinator weakly and does nothing once it is gone; a block whose
    // conversion fails is dropped without an error.
    target->addSession(session, [weak](std::int64_t, ARKBuffer& buffer) {
        auto self = weak.lock();
        if (!self)
            return;
        auto mono = monoMix(buffer);
        if (auto attributed = converted(mono, AUDIO_INPUT_MICROPHONE))
            self->individualAudioBufferSubject_.send(std::move(*attributed));
    });
    ZP_LOG_INFO(logger(), "Created input session for audio capture",
                {{"device", device->description()}});
    return {};
}

// REQUIRES: lifecycleMutex_ held.
platform::Result<void> ARKAudioCaptureCoordinator::configureSystemAudioSession() {
    auto runner = systemAudioSessionRunner_.get();
    if (auto old = systemAudioSession_.get(); old && runner)
        runner->removeSession(old);
    // A failed system session creation keeps the old session removed but leaves
    // systemAudioSession_ naming it until tearDown.
    const auto session = ARKProcessSession::initWithSystem(0);
    if (!session)
        return platform::failure(sessionFailed("Failed to create system audio session"));
    systemAudioSession_.set(session);
    if (!runner) {
        runner = makeRunner();
        systemAudioSessionRunner_.set(runner);
    }
    const std::weak_ptr<ARKAudioCaptureCoordinator> weak = weak_from_this();
    // Speaker blocks are not mixed; converted keeps their channel count.
    runner->addSession(session, [weak](std::int64_t, ARKBuffer& buffer) {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto attributed = converted(buffer, AUDIO_INPUT_SPEAKER))
            self->individualAudioBufferSubject_.send(std::move(*attributed));
    });
    ZP_LOG_INFO(logger(), "Configured system session for audio capture");
    return {};
}

// On the device manager's queue.
void ARKAudioCaptureCoordinator::deviceChanged(const std::set<AudioInput>& inputs) {
    // Runs under the lifecycle lock, so a rebuild never overlaps a start or stop.
    std::lock_guard lifecycle(lifecycleMutex_);
    // Only a running capture follows the device: after a stop (or a failed
    // start) there is nothing to rebuild.
    if (captureState_.get() != CAPTURE_STATE_CAPTURING)
        return;
    const auto device = ARKDeviceManager::sharedDeviceManager().defaultInputDevice();
    // Only a change of the default input device rebuilds; a notification for other devices returns
    // here.
    if (sameDevice(device, inputDevice_.get()))
        return;
    if (!inputs.count(AUDIO_INPUT_MICROPHONE))
        return;
    ZP_LOG_INFO(logger(), "Input device changed, updating input session");
    // A failed rebuild is published but the state stays CAPTURING; the microphone fields were
    // already cleared by configureMicrophoneSession.
    if (auto configured = configureMicrophoneSession(); !configured)
        errorPublisher_.send(configured.error());
}

// --- blocks ---

ARKBuffer ARKAudioCaptureCoordinator::monoMix(ARKBuffer& buffer) {
    // The mono buffer has the source's frame count and rate; each output frame is the mean of the
    // channels, for example 0.2 and 0.6 give 0.4.
    ARKBuffer mono(1, buffer.frameCount(), buffer.sampleRate(), false);
    float* out = mono.samples();
    buffer.processFramesWithBlock([out](std::uint32_t channelCount, std::uint32_t frameCount,
                                        float* const* samples, const std::size_t* strides) {
        // With no channels nothing is written and the mono buffer is returned as it was made.
        if (channelCount == 0)
            return;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channelCount; ++c)
                sum += samples[c][i * strides[c]];
            out[i] = sum / static_cast<float>(channelCount);
        }
    });
    return mono;
}

std::optional<AttributedAudioBuffer> ARKAudioCaptureCoordinator::converted(const ARKBuffer& buffer,
                                                                           AudioInput input) {
    // The format takes the buffer's channel count at the fixed sample rate, so a block at another
    // rate would be labelled wrongly rather than resampled.
    const auto format = platform::audio::Format::create(platform::audio::CommonFormat::float32,
                                                        kSampleRate, buffer.channelCount(), true);
    if (!format)
        return std::nullopt;
    auto pcm = platform::audio::PCMBuffer::create(*format, buffer.frameCount());
    if (!pcm || !pcm->setFrameLength(buffer.frameCount()) || !pcm->floatChannelData())
        return std::nullopt;
    // Copies all interleaved samples into the first channel pointer; a 4096-frame mono block is
    // 4096 × 1 × 4 = 16384 bytes.
    std::memcpy(pcm->floatChannelData()[0], buffer.samples(),
                std::size_t{buffer.frameCount()} * buffer.channelCount() * sizeof(float));
    const auto source =
        input == AUDIO_INPUT_MICROPHONE ? ZPCore::SpeechSource::me : ZPCore::SpeechSource::others;
    // The timestamp is taken at conversion, not from the runner's block.
    return AttributedAudioBuffer{input, source, std::move(pcm), secondsSinceReferenceDate()};
}

// --- the pipeline ---

void ARKAudioCaptureCoordinator::unsubscribeFromPublishers() {
    // Cancels a copy of the set, so no lock of subscriptions_ is held while the cancellations run,
    // then empties it.
    auto subscriptions = subscriptions_.get();
    for (const auto& subscription : subscriptions)
        subscription.cancel();
    subscriptions_.set({});
}

void ARKAudioCaptureCoordinator::subscribeToPublishers() {
    // Dropping any earlier pipeline first keeps one subscription chain per capture.
    unsubscribeFromPublishers();
    const std::weak_ptr<ARKAudioCaptureCoordinator> weak = weak_from_this();
    const auto windows = individualAudioBufferSubject_.eraseToAnyPublisher().collectByTime(
        std::chrono::milliseconds(echoCancellationMilliseconds_), collectQueue_);
    // This capture's window buffers, reused from window to window; only the
    // collect queue, where the windows are processed, touches them.
    const auto pool = std::make_shared<WindowBufferPool>();
    const auto caught =
        tryConvertAudioFormat(mergeBuffers(groupBuffers(windows, pool)), zephandorDefault(), pool)
            .catchError([weak](const platform::Error& error) {
                if (auto self = weak.lock())
                    self->errorPublisher_.send(error);
                return platform::reactive::empty<AttributedAudioBuffer>();
            });
    // The sink's subscription goes into subscriptions_, where a stop or failed start cancels it.
    sinkAudioData(toData(caught), weak, &ARKAudioCaptureCoordinator::outputAudioDataSubject_,
                  subscriptions_);
}

}  // namespace ZPAudioCapture
