/*
 * Wraps a platform input engine as a capture source. start() makes a fresh engine, checks
 * microphone permission and the input format, installs a tap that sends each buffer to a shared
 * publisher on a utility queue, prepares the engine and starts it. Two paths then re-tap across
 * device changes: debounced configuration-change notifications from the engine, and a timer
 * polling the default input device. Both run handleConfigurationChange under mutex_, and both send
 * any error only after the lock is released.
 */
#include "ZPAudioCapture/Helpers/AudioEngine.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"
#include "ZPCore/ExceptionCatcher.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "platform/dispatch/Duration.hpp"
#include "platform/dispatch/Queue.hpp"

ZP_FILE_LOGGER(logger)

namespace ZPAudioCapture {

namespace {

using platform::audio::AudioSystem;
using platform::audio::InputEngine;
using platform::audio::MicrophoneAuthorization;
using platform::dispatch::Clock;
using platform::system::Notification;
using platform::system::NotificationCenter;

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// A random (version 4) UUID in its usual upper-case text form.
std::string makeUUIDText() {
    // Seeded once per thread from random_device; because it is thread_local, the generator needs
    // no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uint64_t high = generator(), low = generator();
    // Clears bits 12–15 and sets them to 4, the version digit that leads the third group.
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    // Sets the top two bits to binary 10, the variant, so the fourth group starts with 8, 9, A or
    // B.
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    char text[37];
    // Groups of 8, 4, 4, 4 and 12 hex digits: the high word's top 32 bits, its next 16 and its low
    // 16, then the low word's top 16 and its remaining 48.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

Clock::duration seconds(double value) {
    return std::chrono::round<Clock::duration>(std::chrono::duration<double>(value));
}

bool microphoneAuthorized() {
    return AudioSystem::current().microphoneAuthorization() == MicrophoneAuthorization::authorized;
}

// Runs a platform call that may raise. A raised exception comes back as an
// error (domain = its name, code 0). An error the call itself returns is kept
// whole: it must not pass through the catcher, which would drop its code and
// description.
template <class Call>
platform::Result<void> callRaising(Call&& call) {
    platform::Result<void> outcome;
    auto caught = ZPCore::withExceptionsCaught([&]() -> platform::Result<void> {
        // The catcher's lambda reports success either way, and a non-void call's own result is
        // kept in outcome, so the catcher fails only when something was raised.
        if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
            call();
        } else {
            outcome = call();
        }
        return {};
    });
    // A raised exception wins; otherwise the call's own result is returned, which for a void call
    // is success.
    if (!caught)
        return caught;
    return outcome;
}

// The notifications of one name posted by one object, as a publisher. The
// observer is removed when the subscription ends.
platform::reactive::AnyPublisher<Notification> notifications(std::string name, const void* object) {
    using Subscriber = platform::reactive::SubscriberPtr<Notification, platform::reactive::Never>;
    // Owns the observer registration and the downstream; as the returned subscription, its cancel
    // or destruction removes the observer.
    class Registration final : public platform::reactive::Cancellable {
      public:
        explicit Registration(Subscriber subscriber) : downstream_(std::move(subscriber)) {}
        ~Registration() override { cancel(); }

        void observe(std::string name, const void* object,
                     const std::shared_ptr<Registration>& self) {
            // The center's callback holds the registration only weakly, so it cannot keep the
            // registration alive, and notifications that arrive after it is gone are dropped.
            std::weak_ptr<Registration> weak = self;
            auto id = NotificationCenter::defaultCenter().addObserver(
                std::move(name), object, [weak](const Notification& notification) {
                    if (auto registration = weak.lock())
                        registration->downstream_.send(notification);
                });
            // cancel() may run on another thread between addObserver and this point; if it already
            // has, it found no id to remove, so the new observer is removed here.
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                NotificationCenter::defaultCenter().removeObserver(id);
            } else {
                id_ = id;
            }
        }

        void cancel() override {
            std::optional<NotificationCenter::ObserverId> id;
            {
                std::lock_guard lock(mutex_);
                cancelled_ = true;
                // Taking the id out means a second cancel, such as the destructor's after an
                // explicit one, removes nothing twice.
                id = std::exchange(id_, std::nullopt);
            }
            if (id)
                NotificationCenter::defaultCenter().removeObserver(*id);
            downstream_.cancel();
        }

      private:
        platform::reactive::Downstream<Notification, platform::reactive::Never> downstream_;
        std::mutex mutex_;
        bool cancelled_ = false;
        std::optional<NotificationCenter::ObserverId> id_;
    };

    return platform::reactive::AnyPublisher<Notification>(
        [name = std::move(name),
         object](Subscriber subscriber) -> platform::reactive::Subscription {
            auto registration = std::make_shared<Registration>(std::move(subscriber));
            // observe() needs the owning shared_ptr to make its weak one, so it runs after
            // make_shared rather than in the constructor.
            registration->observe(name, object, registration);
            return registration;
        });
}

}  // namespace

std::string_view name(AudioEngine::Mode mode) {
    switch (mode) {
        case AudioEngine::Mode::realtime:
            return "realtime";
        case AudioEngine::Mode::prerecorded:
            return "prerecorded";
    }
    return "unknown";
}

std::string AudioEngineError::localizedDescription() const {
    return std::visit(Overloaded{
                          [](const InvalidFormat& value) {
                              return "Invalid audio format '" + value.format.description() + "'";
                          },
                          [](const InvalidModeForManualPlayback& value) {
                              return "Invalid mode for manual playback '" +
                                     std::string(name(value.mode)) + "', expected '" +
                                     std::string(name(AudioEngine::Mode::prerecorded)) + "'";
                          },
                          [](const MissingFormat&) { return std::string("Missing audio format"); },
                          [](const MissingTap&) { return std::string("Missing tap"); },
                      },
                      value());
}

std::shared_ptr<AudioEngine> AudioEngine::make(zephandor::harbor::audio::AudioInput inputType,
                                               ZPCore::SpeechSource source, Mode mode) {
    return make(inputType, source, mode, AudioEngineSchedulers::standard());
}

std::shared_ptr<AudioEngine> AudioEngine::make(zephandor::harbor::audio::AudioInput inputType,
                                               ZPCore::SpeechSource source, Mode mode,
                                               AudioEngineSchedulers schedulers) {
    return std::make_shared<AudioEngine>(Passkey{}, inputType, source, mode, std::move(schedulers));
}

// With no main scheduler given, the main queue is used; poll and clock are taken as they come, and
// a missing clock falls back to the real one in now().
AudioEngine::AudioEngine(Passkey, zephandor::harbor::audio::AudioInput inputType,
                         ZPCore::SpeechSource source, Mode mode, AudioEngineSchedulers schedulers)
    : id_(makeUUIDText()),
      inputType_(inputType),
      source_(source),
      mode_(mode),
      schedulers_{schedulers.main ? std::move(schedulers.main) : platform::dispatch::Queue::main(),
                  std::move(schedulers.poll), std::move(schedulers.clock)} {}

AudioEngine::~AudioEngine() {
    ZP_LOG_DEBUG(logger(), "AudioEngine deinitialized");
}

// Built once under publishersMutex_, so every caller shares one subscription to the subject,
// delivered on a global utility queue rather than on the tap's thread.
platform::reactive::AnyPublisher<AttributedAudioBuffer> AudioEngine::inputBufferPublisher() {
    std::lock_guard lock(publishersMutex_);
    if (!inputBufferPublisher_) {
        inputBufferPublisher_ =
            inputBufferSubject_
                .receiveOn(platform::dispatch::Queue::global(platform::dispatch::QoS::utility))
                .share();
    }
    return *inputBufferPublisher_;
}

platform::reactive::AnyPublisher<platform::Error> AudioEngine::errorPublisher() {
    std::lock_guard lock(publishersMutex_);
    if (!errorPublisher_)
        errorPublisher_ = errorSubject_.share();
    return *errorPublisher_;
}

std::shared_ptr<InputEngine> AudioEngine::engine() const {
    std::lock_guard lock(mutex_);
    return engine_;
}

Clock::time_point AudioEngine::now() const {
    return schedulers_.clock ? schedulers_.clock->now() : Clock::now();
}

void AudioEngine::sendError(std::optional<platform::Error> error) {
    if (error)
        errorSubject_.send(std::move(*error));
}

// body runs with mutex_ held, so the engine cannot be replaced meanwhile; it gets null when no
// engine has been made.
platform::Result<void> AudioEngine::withCurrentEngine(
    const std::function<platform::Result<void>(InputEngine*)>& body) {
    std::lock_guard lock(mutex_);
    return body(engine_.get());
}

platform::Result<void> AudioEngine::start() {
    // Released after the lock: the previous engine and poller may wait for
    // their own threads as they go.
    std::shared_ptr<InputEngine> previousEngine;
    std::shared_ptr<ZPCore::DispatchTimer> previousPoller;
    platform::Result<void> result;
    {
        std::lock_guard lock(mutex_);
        ZP_LOG_INFO(logger(), "Starting AudioEngine with id: " + id_ +
                                  " for input: " + std::to_string(static_cast<int>(inputType_)));
        // Each start makes a fresh engine, even when one is already running.
        previousEngine = std::exchange(engine_, AudioSystem::current().makeEngine());
        // Marked running before the checks; each failure below sets it back to stopped.
        runningState_.set(EngineRunningState::running);

        if (!microphoneAuthorized()) {
            runningState_.set(EngineRunningState::stopped);
            return platform::failure(AudioEngineMicRecorderError::micPermissionsError.toError());
        }

        previousPoller = inputDeviceChangePoller_;
        result = startCapturing();
        // When startCapturing put in a new poller, the old one, already cancelled there, leaves
        // with previousPoller; when it did not, the member still holds the poller and the copy is
        // dropped.
        if (inputDeviceChangePoller_ == previousPoller)
            previousPoller.reset();
        if (!result)
            runningState_.set(EngineRunningState::stopped);
    }
    return result;
}

// Runs with mutex_ held, in a fixed order: configure the tap, follow configuration changes, start
// the engine, then begin polling the input device.
platform::Result<void> AudioEngine::startCapturing() {
    if (auto configured = configure(mode_); !configured)
        return configured;
    subscribeToConfigurationChanges();

    auto engine = engine_;
    if (auto started = callRaising([&] { return engine->start(); }); !started)
        return started;
    ZP_LOG_INFO(logger(), "AudioEngine started.");

    const Clock::duration skipWindow = seconds(kPollSkipWindowSeconds);
    // The callback holds the engine weakly, so the timer does not keep it alive. It works out the
    // error under mutex_ and sends it after the lock is released, so error subscribers never run
    // with mutex_ held.
    auto poller = ZPCore::DispatchTimer::make(kDevicePollIntervalSeconds, schedulers_.poll, true,
                                              [weak = weak_from_this(), skipWindow] {
                                                  auto self = weak.lock();
                                                  if (!self)
                                                      return;
                                                  std::optional<platform::Error> error;
                                                  {
                                                      std::lock_guard lock(self->mutex_);
                                                      error = self->pollTick(skipWindow);
                                                  }
                                                  self->sendError(std::move(error));
                                              });
    // start() marks the state stopped on this failure; the old poller stays in place.
    if (!poller)
        return platform::failure(poller.error());
    if (inputDeviceChangePoller_)
        inputDeviceChangePoller_->cancel();
    inputDeviceChangePoller_ = std::move(*poller);
    return {};
}

platform::Result<void> AudioEngine::configure(Mode mode) {
    std::optional<platform::audio::Format> format;
    if (engine_) {
        auto engine = engine_;
        auto read = callRaising([&] { format = engine->inputNodeOutputFormat(kTapBus); });
        if (!read)
            return read;
    }
    if (!format)
        return platform::failure(AudioEngineError::missingFormat().toError());

    ZP_LOG_INFO(logger(), "Configuring AudioEngine for mode '" + std::string(name(mode)) +
                              "' with format '" + format->description() + "' and bufferSize '" +
                              std::to_string(kTapBufferSize) + "'.");

    // Formats refuse such values when made; the check stays for what a device
    // might report.
    if (!(format->sampleRate() > 0) || format->channelCount() == 0) {
        return platform::failure(AudioEngineError::invalidFormat(*format).toError());
    }

    if (auto tapped = installTap(); !tapped)
        return tapped;
    auto engine = engine_;
    if (auto prepared = callRaising([&] { engine->prepare(); }); !prepared)
        return prepared;
    ZP_LOG_INFO(logger(), "AudioEngine configured and prepared.");
    return {};
}

// Stamps lastConfigurationChangeHandled_ on every install, which is how pollTick knows a change
// was just handled, and rearms the first-buffer log.
platform::Result<void> AudioEngine::installTap() {
    if (!engine_)
        return platform::failure(AudioEngineError::missingTap().toError());
    lastConfigurationChangeHandled_ = now();
    receivedFirstBufferAfterChange_.store(false);

    auto engine = engine_;
    InputEngine::TapBlock block = [weak = weak_from_this()](
                                      std::shared_ptr<platform::audio::PCMBuffer> buffer) {
        auto self = weak.lock();
        if (!self)
            return;
        // exchange returns false only for the first buffer after each install, so the message is
        // logged once per install.
        if (!self->receivedFirstBufferAfterChange_.exchange(true)) {
            ZP_LOG_INFO(logger(),
                        "Successfully received first mic buffer after input configuration change.");
        }
        self->inputBufferSubject_.send(AttributedAudioBuffer{
            self->inputType_, self->source_, std::move(buffer), secondsSinceReferenceDate()});
    };
    return callRaising([&] {
        auto format = engine->inputNodeInputFormat(kTapBus);
        engine->installTap(kTapBus, kTapBufferSize, format, std::move(block));
    });
}

// Follows configuration changes posted by the current engine; a burst within the debounce interval
// on the main scheduler comes out as its last notification only.
void AudioEngine::subscribeToConfigurationChanges() {
    if (!engine_)
        return;
    // Held weakly, so the subscription does not keep a replaced engine alive.
    std::weak_ptr<InputEngine> engine = engine_;
    auto cancellable =
        notifications(platform::audio::kEngineConfigurationChangeNotification, engine_.get())
            .debounce(seconds(kNotificationDebounceSeconds), schedulers_.main)
            .sink([weak = weak_from_this(), engine](Notification notification) {
                auto self = weak.lock();
                if (!self)
                    return;
                std::optional<platform::Error> error;
                {
                    std::lock_guard lock(self->mutex_);
                    error = self->handleNotification(notification, engine);
                }
                self->sendError(std::move(error));
            });
    // A released engine posts nothing more: its subscription can go, so that
    // the set does not grow with every start.
    std::erase_if(subscriptions_, [](const ConfigurationSubscription& subscription) {
        return subscription.engine.expired();
    });
    subscriptions_.push_back({std::move(engine), std::move(cancellable)});
}

// The posting engine, if still alive, is passed on, and handleConfigurationChange makes it the
// current one; once that engine is released, the notification is only logged.
std::optional<platform::Error> AudioEngine::handleNotification(
    const Notification& notification, const std::weak_ptr<InputEngine>& engine) {
    ZP_LOG_INFO(logger(), "Received AVAudioEngineConfigurationChange notification: " +
                              notification.debugDescription());
    if (auto poster = engine.lock())
        return handleConfigurationChange(std::move(poster));
    return std::nullopt;
}

std::optional<platform::Error> AudioEngine::pollTick(Clock::duration skipWindow) {
    std::uint32_t device = 0;
    if (auto read = AudioSystem::current().defaultInputDeviceID()) {
        device = *read;
    } else {
        // A failed read counts as device 0, so it shows as a change from the last real device.
        ZP_LOG_ERROR(logger(), "Error getting default audio device");
    }
    // The new id is stored even when handling is skipped, so one change is acted on at most once.
    const auto previous = std::exchange(currentInputDeviceID_, device);
    // The first tick has no previous id, so it always counts as a change, logged as from 0.
    if (previous && *previous == device)
        return std::nullopt;

    ZP_LOG_INFO(logger(), "Input device changed from " + std::to_string(previous.value_or(0)) +
                              " to " + std::to_string(device) + ".");

    // Example: if skipWindow is 2 s and the tap was installed 0.5 s ago, whether by start or after
    // a notification, the change is taken as handled and skipped; at 3 s it would be handled here.
    if (lastConfigurationChangeHandled_ && now() - *lastConfigurationChangeHandled_ < skipWindow) {
        ZP_LOG_INFO(logger(),
                    "Skipping poller-based configuration change handling due to recent "
                    "notification");
        return std::nullopt;
    }

    ZP_LOG_INFO(logger(), "Performing config change because the notification didn't fire");
    if (engine_)
        return handleConfigurationChange(engine_);
    return std::nullopt;
}

// Runs with mutex_ held, from a notification or a poll tick.
std::optional<platform::Error> AudioEngine::handleConfigurationChange(
    std::shared_ptr<InputEngine> engine) {
    engine_ = std::move(engine);
    // When stopped, only the engine is swapped and the tap is left alone; a state that is neither
    // stopped nor running gets the new tap without a restart.
    if (runningState_.get() == EngineRunningState::stopped)
        return std::nullopt;
    if (!microphoneAuthorized())
        return AudioEngineMicRecorderError::micPermissionsError.toError();

    auto current = engine_;
    // The old tap is removed before installTap, which also resets the skip window and the
    // first-buffer log.
    if (auto removed = callRaising([&] { current->removeTap(kTapBus); }); !removed) {
        return removed.error();
    }
    if (auto tapped = installTap(); !tapped)
        return tapped.error();
    if (runningState_.get() != EngineRunningState::running)
        return std::nullopt;
    if (auto started = callRaising([&] { return current->start(); }); !started) {
        return started.error();
    }
    return std::nullopt;
}

}  // namespace ZPAudioCapture
