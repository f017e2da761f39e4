/*
 * Drives AudioEngineMicRecorder against a simulated audio system and a virtual clock, checking
 * what start and stop do, how failures come back, and how the tap is reinstalled when the input
 * device changes. Each fixture test installs a fresh SimulatedAudioSystem, clears the shared log
 * and builds a recorder on virtual-time schedulers, so only advance() moves the device poller and
 * the notification debounce. Results are read from the simulated engine's counters, the clock's
 * pending work, the captured log lines and the recorder's error publisher. The last test uses the
 * recorder's default schedulers and waits on real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <vector>

#include "ZPAudioCapture/Helpers/AudioEngine.hpp"
#include "ZPAudioCapture/Helpers/AudioEngineMicRecorder.hpp"
#include "platform/audio/engine/SimulatedAudioSystem.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "support/CaseName.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture::test {
namespace {

using namespace std::chrono_literals;
using platform::PlatformException;
using platform::audio::AudioSystem;
using platform::audio::Format;
using platform::audio::MicrophoneAuthorization;
using platform::audio::PCMBuffer;
using platform::audio::SimulatedAudioSystem;
using platform::audio::SimulatedInputEngine;
using platform::dispatch::VirtualScheduler;
using zp::test::LogCapture;
using RunningState = AudioEngine::EngineRunningState;

// Logger labels whose lines the tests count; the strings after them are whole messages, or message
// starts where they are counted with prefix.
const std::string kEngineLog = "AudioEngine";
const std::string kRecorderLog = "AudioEngineMicRecorder";
const std::string kFirstBuffer =
    "Successfully received first mic buffer after input configuration change.";
const std::string kReceived = "Received AVAudioEngineConfigurationChange notification: ";
const std::string kDeviceChanged = "Input device changed from ";
const std::string kPerforming = "Performing config change because the notification didn't fire";
const std::string kSkipping =
    "Skipping poller-based configuration change handling due to recent notification";

// One mono 48 kHz buffer of the recorder's tap size; its samples play no part in any check.
std::shared_ptr<PCMBuffer> makeBuffer() {
    return PCMBuffer::create(*Format::standard(48000, 1), AudioEngine::kTapBufferSize);
}

// The error a thrown engine exception is expected to become: the exception name as domain, code 0
// and empty text, so the exception's own message is not kept.
platform::Error exceptionError() {
    return platform::Error{platform::audio::kEngineExceptionName, 0, "", {}, {}};
}

PlatformException engineException() {
    return PlatformException(platform::audio::kEngineExceptionName, "simulated fault");
}

// A failure the engine returns rather than throws, used to show it reaches the caller with its
// domain and code intact.
const platform::Error kStreamFailure{"com.example.SoundServer", 42, "No stream", {}, {}};

// Collects what a never-failing publisher delivers, on whatever thread.
template <class T>
class Collector {
  public:
    // Subscribes at construction. The callback may run on any thread, so it calls inspect outside
    // the lock, then appends under mutex_ and wakes any waitFor.
    explicit Collector(const platform::reactive::AnyPublisher<T>& publisher,
                       std::function<void(const T&)> inspect = {})
        : cancellable_(publisher.sink([this, inspect](T value) {
              if (inspect)
                  inspect(value);
              std::lock_guard lock(mutex_);
              values_.push_back(std::move(value));
              changed_.notify_all();
          })) {}

    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

    // Waits at most 10 s for at least count values and returns false on timeout, so a caller's
    // ASSERT fails instead of hanging.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return values_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
    // Declared last, so it is built after the members the callback touches and destroyed before
    // them, ending delivery before they go away.
    platform::reactive::AnyCancellable cancellable_;
};

class AudioEngineTest : public testing::Test {
  protected:
    // The simulated system is installed before the recorder is made, so every engine the recorder
    // creates comes from it; virtualTime(clock) makes every timer wait for advance().
    void SetUp() override {
        AudioSystem::installForTesting(system);
        LogCapture::shared().clear();
        recorder =
            std::make_shared<AudioEngineMicRecorder>(AudioEngineSchedulers::virtualTime(clock));
        // Subscribed before any start, so errors from every later reinstall are collected.
        errors = std::make_unique<Collector<platform::Error>>(recorder->errorPublisher());
    }

    // Drops the error subscription and the recorder first, then drains each engine so no queued
    // tap work outlives the fixture.
    void TearDown() override {
        errors.reset();
        recorder.reset();
        for (const auto& engine : system->engines())
            engine->drain();
    }

    // Rounds rather than truncates, so fractional steps such as 2.9 then 0.1 add up to exactly 3 s
    // of clock time.
    void advance(double secondsToAdvance) {
        clock->advance(std::chrono::round<platform::dispatch::Clock::duration>(
            std::chrono::duration<double>(secondsToAdvance)));
    }

    // The engine from the most recent start; after a second start this is the new one.
    std::shared_ptr<SimulatedInputEngine> engine() const { return system->lastEngine(); }
    RunningState state() const { return recorder->engine()->runningState().get(); }

    // Counts only lines under the AudioEngine label; with prefix, it counts lines that begin with
    // message.
    int engineLines(const std::string& message, bool prefix = false) const {
        return LogCapture::shared().count(kEngineLog, message, prefix);
    }

    // Delivers one buffer and waits until the tap has run.
    void deliverOne() {
        ASSERT_TRUE(engine()->deliver(makeBuffer()));
        engine()->drain();
    }

    void startRecorder() {
        auto started = recorder->start();
        ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    }

    // Fresh for each test, so engine counters and pending timers never carry over between tests.
    std::shared_ptr<SimulatedAudioSystem> system = std::make_shared<SimulatedAudioSystem>();
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::shared_ptr<AudioEngineMicRecorder> recorder;
    std::unique_ptr<Collector<platform::Error>> errors;
};

TEST_F(AudioEngineTest, StartTapsBusZeroInTheDevicesFormatAndStartsTheEngine) {
    system->setInputFormat(Format::standard(44100, 2));
    startRecorder();

    EXPECT_EQ(state(), RunningState::running);
    ASSERT_EQ(system->engines().size(), 1u);
    EXPECT_TRUE(engine()->hasTap());
    EXPECT_EQ(engine()->tapBufferSize(), 4096u);
    EXPECT_EQ(engine()->tapFormat(), Format::standard(44100, 2));
    EXPECT_EQ(engine()->prepareCount(), 1);
    EXPECT_EQ(engine()->startCount(), 1);

    auto lines = LogCapture::shared().messages(kEngineLog);
    // Exactly four lines, because the clock has not moved and no poll tick has run.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Starting AudioEngine with id: " + recorder->engine()->id() + " for input: 1");
    // The engine id must have the shape of an uppercase version-4 UUID.
    EXPECT_TRUE(
        std::regex_match(recorder->engine()->id(),
                         std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                    "[0-9A-F]{12}")));
    EXPECT_EQ(lines[1],
              "Configuring AudioEngine for mode 'realtime' with format '2 ch, 44100 Hz, Float32, "
              "non-interleaved' and bufferSize '4096'.");
    EXPECT_EQ(lines[2], "AudioEngine configured and prepared.");
    EXPECT_EQ(lines[3], "AudioEngine started.");
}

// Every state other than authorized refuses the start the same way.
class DeniedAccessTest : public AudioEngineTest,
                         public testing::WithParamInterface<MicrophoneAuthorization> {};

TEST_P(DeniedAccessTest, FailsWithMicPermissionsAndMakesNoTapPollerOrSubscription) {
    system->setAuthorization(GetParam());

    auto started = recorder->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), AudioEngineMicRecorderError::micPermissionsError.toError());
    EXPECT_EQ(started.error().localizedDescription(), "Microphone permissions are denied.");
    EXPECT_EQ(state(), RunningState::stopped);

    // A new engine was made, but nothing was done with it.
    ASSERT_EQ(system->engines().size(), 1u);
    EXPECT_EQ(engine()->tapInstallCount(), 0);
    EXPECT_EQ(engine()->startCount(), 0);
    EXPECT_EQ(clock->pendingCount(), 0u);  // no poller
    engine()->postConfigurationChange();
    EXPECT_EQ(clock->pendingCount(), 0u);  // no subscription waiting to debounce
    // Ten virtual seconds would cover three poll ticks, yet neither the poller nor a notification
    // logs anything.
    advance(10);
    EXPECT_EQ(engineLines(kDeviceChanged, true), 0);
    EXPECT_EQ(engineLines(kReceived, true), 0);
}

INSTANTIATE_TEST_SUITE_P(States, DeniedAccessTest,
                         testing::Values(MicrophoneAuthorization::notDetermined,
                                         MicrophoneAuthorization::restricted,
                                         MicrophoneAuthorization::denied),
                         [](const testing::TestParamInfo<MicrophoneAuthorization>& info) {
                             // gtest case names must be alphanumeric, so each state is named by
                             // its enum's integer value.
                             return "Authorization" + std::to_string(static_cast<int>(info.param));
                         });

// With no input format, the start fails before any tap or poller exists.
TEST_F(AudioEngineTest, NoInputFormatFailsWithMissingFormat) {
    system->setInputFormat(std::nullopt);

    auto started = recorder->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), AudioEngineError::missingFormat().toError());
    EXPECT_EQ(state(), RunningState::stopped);
    EXPECT_EQ(engine()->tapInstallCount(), 0);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

struct StartFault {
    std::string what;
    std::function<void(SimulatedAudioSystem&)> inject;
    platform::Error expected;
    friend void PrintTo(const StartFault& fault, std::ostream* out) { *out << fault.what; }
};

class StartFaultTest : public AudioEngineTest, public testing::WithParamInterface<StartFault> {};

// Exceptions become errors of the exception's name; an error of the engine
// itself comes back whole, its code and text kept.
TEST_P(StartFaultTest, FailsTheStartWithTheErrorAndLeavesItStopped) {
    // The fault is armed before start, so it hits the first install or start call the recorder
    // makes.
    GetParam().inject(*system);

    auto started = recorder->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), GetParam().expected);
    EXPECT_EQ(state(), RunningState::stopped);
    // None of the three faults lets the start reach its started line.
    EXPECT_EQ(engineLines("AudioEngine started."), 0);
    EXPECT_EQ(clock->pendingCount(), 0u);  // no poller
}

// Both thrown exceptions map to exceptionError(), while a returned failure comes back as
// kStreamFailure itself.
INSTANTIATE_TEST_SUITE_P(Faults, StartFaultTest,
                         testing::Values(StartFault{"exception at tap installation",
                                                    [](SimulatedAudioSystem& s) {
                                                        s.raiseOnNextInstallTap(engineException());
                                                    },
                                                    exceptionError()},
                                         StartFault{"exception at engine start",
                                                    [](SimulatedAudioSystem& s) {
                                                        s.raiseOnNextStart(engineException());
                                                    },
                                                    exceptionError()},
                                         StartFault{"engine start fails",
                                                    [](SimulatedAudioSystem& s) {
                                                        s.queueStartResult(
                                                            platform::failure(kStreamFailure));
                                                    },
                                                    kStreamFailure}),
                         zp::test::NameFromWhat{});

// A throwing stop still leaves the state stopped, but the exception is reported and the recorder
// skips its stopped line.
TEST_F(AudioEngineTest, ExceptionAtStopFailsTheStopWithoutTheStoppedLine) {
    startRecorder();
    system->raiseOnNextStop(engineException());

    auto stopped = recorder->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), exceptionError());
    EXPECT_EQ(state(), RunningState::stopped);
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "AudioEngine stopped."), 0);
}

// No engine was ever made, so stop touches nothing, succeeds, and still logs the stopped line.
TEST_F(AudioEngineTest, StopBeforeAnyStartSendsNothingAndStillLogs) {
    auto stopped = recorder->stop();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(system->engines().empty());
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "AudioEngine stopped."), 1);
    EXPECT_EQ(state(), RunningState::stopped);
}

// The poller starts with no known device, which counts as 0, so its first tick at 3 s sees device
// 1 as a change although nothing switched.
TEST_F(AudioEngineTest, FirstPollTickCountsAsChangeAndReinstallsTheTap) {
    startRecorder();
    deliverOne();
    EXPECT_EQ(engineLines(kFirstBuffer), 1);

    // Ticks come every 3 s: nothing is logged at 2.9 s, and the change is logged at 3.0 s.
    advance(2.9);
    EXPECT_EQ(engineLines(kDeviceChanged, true), 0);
    advance(0.1);
    EXPECT_EQ(engineLines("Input device changed from 0 to 1."), 1);
    EXPECT_EQ(engineLines(kPerforming), 1);
    // A reinstall removes the tap, installs it again and restarts the engine, so each of these
    // counters rises by one.
    EXPECT_EQ(engine()->tapRemoveCount(), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 2);
    EXPECT_EQ(engine()->startCount(), 2);

    deliverOne();
    // The first-buffer line appears again because the reinstall reset it.
    EXPECT_EQ(engineLines(kFirstBuffer), 2);

    // The device is known now: later ticks see no change.
    advance(9);
    // The ticks at 6, 9 and 12 s see device 1 again and log nothing.
    EXPECT_EQ(engineLines(kDeviceChanged, true), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 2);
}

// Timeline: the notification at 0.5 s is handled when its 2 s debounce ends at 2.5 s. The first
// tick at 3.0 s finds 0 to 7 but skips its own change, because a notification was handled 0.5 s
// earlier.
TEST_F(AudioEngineTest, NotificationReinstallsAfterDebounceAndAPollTickSoonAfterSkips) {
    startRecorder();
    advance(0.5);
    system->setDefaultInputDevice(7);
    engine()->postConfigurationChange();

    // At 1.9 s after the notification the debounce has not fired, so the tap is untouched.
    advance(1.9);
    EXPECT_EQ(engineLines(kReceived, true), 0);
    EXPECT_EQ(engine()->tapInstallCount(), 1);
    advance(0.1);  // 2 s after the notification
    EXPECT_EQ(engineLines(kReceived, true), 1);
    EXPECT_EQ(engine()->tapRemoveCount(), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 2);
    EXPECT_EQ(engine()->startCount(), 2);
    deliverOne();
    EXPECT_EQ(engineLines(kFirstBuffer), 1);  // cleared by the reinstall, set once since

    advance(0.5);  // the first tick, 0.5 s after the reinstall
    // The poller had only ever seen the unknown device 0, so it still logs the switch.
    EXPECT_EQ(engineLines("Input device changed from 0 to 7."), 1);
    EXPECT_EQ(engineLines(kSkipping), 1);
    EXPECT_EQ(engineLines(kPerforming), 0);
    EXPECT_EQ(engine()->tapInstallCount(), 2);

    // The ticks at 6 and 9 s see device 7 again and log no new change.
    advance(6);
    EXPECT_EQ(engineLines(kDeviceChanged, true), 1);
    EXPECT_TRUE(errors->values().empty());
}

// Timeline: the tick at 3 s reinstalls (install 2), and a notification arrives at 4.5 s. The tick
// at 6 s sees 1 to 2 with no recently handled notification, so it performs the change (install 3).
// The debounced notification then fires at 6.5 s and reinstalls again (install 4).
TEST_F(AudioEngineTest, TickBetweenSwitchAndNotificationPerformsTheChangeThenTheNotificationAgain) {
    startRecorder();
    advance(3);  // first tick: 0 -> 1, reinstall
    ASSERT_EQ(engine()->tapInstallCount(), 2);

    advance(1.5);
    system->setDefaultInputDevice(2);
    engine()->postConfigurationChange();

    advance(1.5);  // the tick falls before the debounce ends
    EXPECT_EQ(engineLines("Input device changed from 1 to 2."), 1);
    EXPECT_EQ(engineLines(kPerforming), 2);
    EXPECT_EQ(engine()->tapInstallCount(), 3);

    advance(0.5);  // the notification's turn
    EXPECT_EQ(engineLines(kReceived, true), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 4);
    EXPECT_EQ(engine()->startCount(), 4);

    // The tick at 9 s finds device 2 unchanged.
    advance(3);
    EXPECT_EQ(engineLines(kDeviceChanged, true), 2);
    EXPECT_EQ(engine()->tapInstallCount(), 4);
}

// Notifications arrive at 3.5, 4.0, 4.5 and 5.0 s, and each restarts the 2 s wait, so the single
// handling comes at 7.0 s, not 5.5 s.
TEST_F(AudioEngineTest, BurstOfNotificationsGivesOneChange) {
    startRecorder();
    advance(3);
    ASSERT_EQ(engine()->tapInstallCount(), 2);

    for (int i = 0; i < 4; ++i) {
        advance(0.5);
        engine()->postConfigurationChange();
    }
    advance(1.9);
    EXPECT_EQ(engineLines(kReceived, true), 0);
    advance(0.1);
    EXPECT_EQ(engineLines(kReceived, true), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 3);

    // Ten more seconds bring no further handling, because the burst was handled once.
    advance(10);
    EXPECT_EQ(engineLines(kReceived, true), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 3);
}

// After stop, the poller and the notification subscription keep running and logging, but neither
// one reinstalls the tap or restarts the engine.
TEST_F(AudioEngineTest, AfterStopADeviceSwitchIsLoggedButNothingIsReinstalled) {
    startRecorder();
    advance(3);
    ASSERT_EQ(engine()->tapInstallCount(), 2);
    ASSERT_TRUE(recorder->stop().has_value());
    EXPECT_EQ(engine()->stopCount(), 1);
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "AudioEngine stopped."), 1);

    system->setDefaultInputDevice(9);
    advance(3);
    EXPECT_EQ(engineLines("Input device changed from 1 to 9."), 1);
    engine()->postConfigurationChange();
    advance(2);
    EXPECT_EQ(engineLines(kReceived, true), 1);

    EXPECT_EQ(engine()->tapInstallCount(), 2);
    EXPECT_EQ(engine()->tapRemoveCount(), 1);
    // These counts are the same as before the stop: 2 installs, 1 remove, 2 starts.
    EXPECT_EQ(engine()->startCount(), 2);
    EXPECT_EQ(state(), RunningState::stopped);
    EXPECT_TRUE(errors->values().empty());
}

// The default-device lookup fails on every tick; each failure is logged and read as device 0. The
// first tick therefore logs 0 to 0, because the unknown start also counts as 0, and later ticks
// log no change.
TEST_F(AudioEngineTest, UnreadableDefaultDeviceCountsAsDeviceZero) {
    system->setDefaultInputDevice(
        platform::failure(platform::Error{"com.example.Audio", 560947818, "", {}, {}}));
    startRecorder();

    advance(3);
    EXPECT_EQ(engineLines("Error getting default audio device"), 1);
    EXPECT_EQ(engineLines("Input device changed from 0 to 0."), 1);  // unknown before
    advance(3);
    EXPECT_EQ(engineLines("Error getting default audio device"), 2);
    EXPECT_EQ(engineLines(kDeviceChanged, true), 1);
}

// Start, stop, start: the second start makes a second engine and its own poller, and only one
// poller is left to tick at 3 s.
TEST_F(AudioEngineTest, ASecondStartReplacesTheEngineAndThePoller) {
    startRecorder();
    ASSERT_TRUE(recorder->stop().has_value());
    startRecorder();
    ASSERT_EQ(system->engines().size(), 2u);
    auto first = system->engines().front();

    advance(3);
    // One poller ticked, and it reinstalled the tap on the new engine.
    EXPECT_EQ(engineLines(kDeviceChanged, true), 1);
    EXPECT_EQ(engine()->tapInstallCount(), 2);
    // The first engine keeps its single install and start, so the tick did not touch it.
    EXPECT_EQ(first->tapInstallCount(), 1);
    EXPECT_EQ(first->startCount(), 1);
}

// Unlike StartFault, the fault is armed after a successful start, so it hits the reinstall that a
// notification triggers.
struct ChangeFault {
    std::string what;
    std::function<void(SimulatedAudioSystem&)> inject;
    platform::Error expected;
    friend void PrintTo(const ChangeFault& fault, std::ostream* out) { *out << fault.what; }
};

class ChangeFaultTest : public AudioEngineTest, public testing::WithParamInterface<ChangeFault> {};

// A failed reinstall is reported on the error publisher, not retried, and
// leaves the running state as it was.
TEST_P(ChangeFaultTest, SendsTheErrorToTheErrorPublisher) {
    startRecorder();
    GetParam().inject(*system);
    engine()->postConfigurationChange();
    // Two virtual seconds is exactly the debounce, so the failing reinstall runs within this step.
    advance(2);

    auto received = errors->values();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], GetParam().expected);
    EXPECT_EQ(state(), RunningState::running);
}

// Losing authorization between start and the change yields the same permissions error a refused
// start gives.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChangeFaultTest,
    testing::Values(
        ChangeFault{
            "authorization lost",
            [](SimulatedAudioSystem& s) { s.setAuthorization(MicrophoneAuthorization::denied); },
            AudioEngineMicRecorderError::micPermissionsError.toError()},
        ChangeFault{"exception at tap installation",
                    [](SimulatedAudioSystem& s) { s.raiseOnNextInstallTap(engineException()); },
                    exceptionError()},
        ChangeFault{"exception at engine start",
                    [](SimulatedAudioSystem& s) { s.raiseOnNextStart(engineException()); },
                    exceptionError()},
        ChangeFault{
            "engine start fails",
            [](SimulatedAudioSystem& s) { s.queueStartResult(platform::failure(kStreamFailure)); },
            kStreamFailure}),
    zp::test::NameFromWhat{});

// On the product's own schedulers: buffers arrive on the global utility queue.
TEST(AudioEngineMicRecorderTest, BuffersReachSubscribersOnTheUtilityQueueAsMicrophoneAndMe) {
    auto system = std::make_shared<SimulatedAudioSystem>();
    AudioSystem::installForTesting(system);
    LogCapture::shared().clear();
    // No schedulers are passed, so this recorder uses its defaults and delivery runs on real
    // queues.
    auto recorder = std::make_shared<AudioEngineMicRecorder>();
    EXPECT_EQ(recorder->inputType(), zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE);
    EXPECT_EQ(recorder->source(), ZPCore::SpeechSource::me);

    // Counts callbacks that ran off the global utility queue; any count other than zero fails the
    // test.
    std::atomic<int> offQueue{0};
    auto utility = platform::dispatch::Queue::global(platform::dispatch::QoS::utility);
    auto check = [&](const AttributedAudioBuffer&) {
        if (!utility->isCurrent())
            ++offQueue;
    };
    Collector<AttributedAudioBuffer> first(recorder->bufferPublisher(), check);
    Collector<AttributedAudioBuffer> second(recorder->bufferPublisher(), check);
    ASSERT_TRUE(recorder->start().has_value());

    std::vector<std::shared_ptr<PCMBuffer>> sent{makeBuffer(), makeBuffer()};
    // A lower bound for createDate, read from the system clock before delivery and shifted by a
    // fixed offset; the checks allow 1 s before it and 60 s after it.
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        978307200.0;
    for (const auto& buffer : sent)
        ASSERT_TRUE(system->lastEngine()->deliver(buffer));

    // Each subscriber must get both buffers, and waitFor caps each wait at 10 s.
    ASSERT_TRUE(first.waitFor(2));
    ASSERT_TRUE(second.waitFor(2));
    auto received = first.values();
    ASSERT_EQ(received.size(), 2u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].inputType, zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE);
        EXPECT_EQ(received[i].source, ZPCore::SpeechSource::me);
        EXPECT_EQ(received[i].pcmBuffer, sent[i]);  // unchanged, in order
        EXPECT_GE(received[i].createDate, before - 1);
        EXPECT_LE(received[i].createDate, before + 60);
    }
    EXPECT_EQ(offQueue.load(), 0);

    ASSERT_TRUE(recorder->stop().has_value());
}

}  // namespace
}  // namespace ZPAudioCapture::test
