/*
 * Carries out the scriptable audio system and its engines for tests. Each engine keeps a reference
 * to the system and reads the script through the system's mutex: the input format, one-shot
 * exceptions and queued start results. Exceptions and start results are taken out as they are
 * used, so each one affects exactly one call. Each engine counts what happens to it under its own
 * mutex. `deliver` runs the tap block on the engine's serial queue, and `drain` waits for that
 * queue to empty.
 */
#include "platform/audio/engine/SimulatedAudioSystem.hpp"

#include "platform/dispatch/Semaphore.hpp"
#include "platform/system/NotificationCenter.hpp"

namespace platform::audio {

// The engine keeps only a reference to the system, so the system must outlive every engine it
// makes.
SimulatedInputEngine::SimulatedInputEngine(SimulatedAudioSystem& system)
    : system_(system),
      queue_(dispatch::Queue::makeSerial("com.zephandor.platform.audio.simulated-engine")) {}

// The format is read from the live script, so `setInputFormat` also changes engines that already
// exist. The result is nullopt for any bus other than 0, and also when the script says there is no
// device.
std::optional<Format> SimulatedInputEngine::inputNodeOutputFormat(std::uint32_t bus) {
    if (bus != 0)
        return std::nullopt;
    std::lock_guard lock(system_.mutex_);
    return system_.inputFormat_;
}

std::optional<Format> SimulatedInputEngine::inputNodeInputFormat(std::uint32_t bus) {
    return inputNodeOutputFormat(bus);
}

void SimulatedInputEngine::installTap(std::uint32_t bus, std::uint32_t bufferSize,
                                      std::optional<Format> format, TapBlock block) {
    // The scripted exception is taken before the bus check. It is thrown even for an invalid bus,
    // and it clears its slot, so only the next call raises it.
    if (auto raised = system_.take(system_.raiseOnInstallTap_))
        throw *raised;
    if (bus != 0)
        throw PlatformException(kEngineExceptionName, "required condition is false: bus < 1");
    // A second install without `removeTap` throws, as the real engine does. The format is stored
    // as given, not filled in from the input format, and a buffer size of 0 is accepted.
    std::lock_guard lock(mutex_);
    if (tap_) {
        throw PlatformException(kEngineExceptionName,
                                "required condition is false: nullptr == Tap()");
    }
    tap_ = std::make_shared<TapBlock>(std::move(block));
    tapBufferSize_ = bufferSize;
    tapFormat_ = format;
    ++tapInstalls_;
}

void SimulatedInputEngine::removeTap(std::uint32_t bus) {
    if (bus != 0)
        return;
    std::lock_guard lock(mutex_);
    // Only a removal that drops a tap is counted, so removing with no tap installed changes
    // nothing.
    if (tap_)
        ++tapRemovals_;
    tap_.reset();
}

void SimulatedInputEngine::prepare() {
    std::lock_guard lock(mutex_);
    ++prepares_;
}

Result<void> SimulatedInputEngine::start() {
    // The order is: throw the scripted exception, then take one queued result, then count. A
    // thrown start is not counted and uses up no queued result.
    if (auto raised = system_.take(system_.raiseOnStart_))
        throw *raised;
    auto result = system_.takeStartResult();
    std::lock_guard lock(mutex_);
    ++starts_;
    // `result` is nullopt when the queue is empty. Both that and a queued success fall through to
    // running. A queued failure still counts as a start, but it leaves `running_` as it was, not
    // false.
    if (result && !*result)
        return *result;
    running_ = true;
    return {};
}

void SimulatedInputEngine::stop() {
    // A scripted exception here leaves both the stop count and the running state unchanged.
    if (auto raised = system_.take(system_.raiseOnStop_))
        throw *raised;
    std::lock_guard lock(mutex_);
    ++stops_;
    running_ = false;
}

bool SimulatedInputEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool SimulatedInputEngine::deliver(std::shared_ptr<PCMBuffer> buffer) {
    std::shared_ptr<TapBlock> tap;
    {
        std::lock_guard lock(mutex_);
        // The tap is copied under the lock and called outside it. The queued task holds its own
        // reference, so a tap removed after `deliver` returns still receives that buffer.
        tap = tap_;
    }
    if (!tap)
        return false;
    queue_->async([tap, buffer = std::move(buffer)] { (*tap)(buffer); });
    return true;
}

void SimulatedInputEngine::postConfigurationChange() {
    platform::system::NotificationCenter::defaultCenter().post(platform::system::Notification{
        kEngineConfigurationChangeNotification, static_cast<InputEngine*>(this), {}});
}

void SimulatedInputEngine::drain() {
    // On a serial queue, an empty synchronous task returns only after every earlier async task has
    // run, including each delivered buffer.
    queue_->sync([] {});
}

int SimulatedInputEngine::tapInstallCount() const {
    std::lock_guard lock(mutex_);
    return tapInstalls_;
}
int SimulatedInputEngine::tapRemoveCount() const {
    std::lock_guard lock(mutex_);
    return tapRemovals_;
}
int SimulatedInputEngine::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}
int SimulatedInputEngine::stopCount() const {
    std::lock_guard lock(mutex_);
    return stops_;
}
int SimulatedInputEngine::prepareCount() const {
    std::lock_guard lock(mutex_);
    return prepares_;
}
bool SimulatedInputEngine::hasTap() const {
    std::lock_guard lock(mutex_);
    return tap_ != nullptr;
}
std::uint32_t SimulatedInputEngine::tapBufferSize() const {
    std::lock_guard lock(mutex_);
    return tapBufferSize_;
}
std::optional<Format> SimulatedInputEngine::tapFormat() const {
    std::lock_guard lock(mutex_);
    return tapFormat_;
}

void SimulatedAudioSystem::setAuthorization(MicrophoneAuthorization value) {
    std::lock_guard lock(mutex_);
    authorization_ = value;
}
void SimulatedAudioSystem::setAccessRequestAnswer(bool granted) {
    std::lock_guard lock(mutex_);
    accessAnswer_ = granted;
}
void SimulatedAudioSystem::setScreenCaptureAllowed(bool allowed) {
    std::lock_guard lock(mutex_);
    screenCaptureAllowed_ = allowed;
}
void SimulatedAudioSystem::setInputFormat(std::optional<Format> format) {
    std::lock_guard lock(mutex_);
    inputFormat_ = format;
}
void SimulatedAudioSystem::setDefaultInputDevice(Result<std::uint32_t> device) {
    std::lock_guard lock(mutex_);
    defaultDevice_ = std::move(device);
}
void SimulatedAudioSystem::queueStartResult(Result<void> result) {
    std::lock_guard lock(mutex_);
    startResults_.push_back(std::move(result));
}
void SimulatedAudioSystem::raiseOnNextInstallTap(PlatformException exception) {
    std::lock_guard lock(mutex_);
    raiseOnInstallTap_ = std::move(exception);
}
void SimulatedAudioSystem::raiseOnNextStart(PlatformException exception) {
    std::lock_guard lock(mutex_);
    raiseOnStart_ = std::move(exception);
}
void SimulatedAudioSystem::raiseOnNextStop(PlatformException exception) {
    std::lock_guard lock(mutex_);
    raiseOnStop_ = std::move(exception);
}

std::vector<std::shared_ptr<SimulatedInputEngine>> SimulatedAudioSystem::engines() const {
    std::lock_guard lock(mutex_);
    return engines_;
}
std::shared_ptr<SimulatedInputEngine> SimulatedAudioSystem::lastEngine() const {
    std::lock_guard lock(mutex_);
    return engines_.empty() ? nullptr : engines_.back();
}
int SimulatedAudioSystem::accessRequests() const {
    std::lock_guard lock(mutex_);
    return accessRequests_;
}

std::shared_ptr<InputEngine> SimulatedAudioSystem::makeEngine() {
    auto engine = std::make_shared<SimulatedInputEngine>(*this);
    std::lock_guard lock(mutex_);
    // `engines_` holds strong references, so every engine stays alive as long as the system does.
    engines_.push_back(engine);
    return engine;
}

MicrophoneAuthorization SimulatedAudioSystem::microphoneAuthorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
}

void SimulatedAudioSystem::requestMicrophoneAccess(std::function<void(bool)> completion) {
    bool answer;
    {
        std::lock_guard lock(mutex_);
        ++accessRequests_;
        answer = accessAnswer_;
        // The answer changes the authorization only from notDetermined; an authorized or denied
        // state stays as it is. The answer is captured now, so a later `setAccessRequestAnswer`
        // does not change a pending completion.
        if (authorization_ == MicrophoneAuthorization::notDetermined) {
            authorization_ =
                answer ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        }
    }
    // The completion always runs later on a global queue, never inside this call.
    dispatch::Queue::global(dispatch::QoS::default_)
        ->async([completion = std::move(completion), answer] { completion(answer); });
}

bool SimulatedAudioSystem::preflightScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    return screenCaptureAllowed_;
}

Result<std::uint32_t> SimulatedAudioSystem::defaultInputDeviceID() {
    std::lock_guard lock(mutex_);
    return defaultDevice_;
}

// Results come out in the order they were queued. For example, queuing a failure and then a
// success makes the next start fail and the one after it succeed.
std::optional<Result<void>> SimulatedAudioSystem::takeStartResult() {
    std::lock_guard lock(mutex_);
    if (startResults_.empty())
        return std::nullopt;
    auto result = std::move(startResults_.front());
    startResults_.pop_front();
    return result;
}

std::optional<PlatformException> SimulatedAudioSystem::take(
    std::optional<PlatformException>& slot) {
    std::lock_guard lock(mutex_);
    auto raised = std::move(slot);
    // Moving from an optional leaves it holding a moved-from value. The reset is what makes the
    // slot empty, so the exception fires only once.
    slot.reset();
    return raised;
}

}  // namespace platform::audio
