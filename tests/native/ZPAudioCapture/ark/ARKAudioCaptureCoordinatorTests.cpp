// The ARK coordinator on the simulated framework and a virtual clock: what it
// publishes, which sessions it keeps on which runner, and what a device change
// or a failed session does to them.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "ZPAudioCapture/ARKAudioCaptureCoordinator.hpp"
#include "platform/ark/SimulatedARK.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture {
namespace {

using namespace std::chrono_literals;
using namespace platform::ark;
using platform::dispatch::VirtualScheduler;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using zephandor::harbor::audio::CAPTURE_STATE_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_NOT_CAPTURING;
using zephandor::harbor::audio::CAPTURE_STATE_STARTING_CAPTURE;
using zephandor::harbor::audio::CAPTURE_STATE_STOPPING_CAPTURE;
using zp::test::LogCapture;

// The label the coordinator's log lines carry; LogCapture lookups filter on it.
constexpr const char* kLabel = "ARKAudioCaptureCoordinator";

// The default preferred channels {1, 2} pass the coordinator's two-channel check. A device with
// {1} does not, as the mono tests show.
ARKDevicePtr device(const std::string& uid, std::vector<int> channels = {1, 2}) {
    return std::make_shared<const ARKDevice>(uid, "device " + uid, std::move(channels));
}

// One runner block of `channels` interleaved channels, every channel holding its value.
std::vector<float> block(std::vector<float> perChannel) {
    // 4096 frames, each repeating perChannel, so block({1, 0}) is 8192 floats alternating 1 and 0.
    std::vector<float> samples;
    for (int i = 0; i < 4096; ++i)
        samples.insert(samples.end(), perChannel.begin(), perChannel.end());
    return samples;
}

class ARKCoordinatorTest : public testing::Test {
  protected:
    // The simulated backend is installed, then all three publishers are subscribed before any
    // start, so the NOT_CAPTURING state sent on subscription is recorded first. The mutex guards
    // the three vectors because sinks and test reads can run on different threads.
    void SetUp() override {
        LogCapture::shared().clear();
        ARKBackend::installForTesting(ark);
        coordinator->captureState()
            .sink([this](CaptureState state) {
                std::lock_guard lock(mutex);
                states.push_back(state);
            })
            .store(keep);
        coordinator->errorPublisher()
            .sink([this](platform::Error error) {
                std::lock_guard lock(mutex);
                errors.push_back(error);
            })
            .store(keep);
        coordinator->outputAudioData()
            .sink([this](AudioData data) {
                std::lock_guard lock(mutex);
                chunks.push_back(data.data());
            })
            .store(keep);
    }
    // The order is: stop capture, let queued notifier callbacks run, drop the subscriptions,
    // release the coordinator, then uninstall the simulated backend it was using.
    void TearDown() override {
        (void)coordinator->stopAudioCapture();
        ark->drainNotifiers();
        keep.clear();
        coordinator.reset();
        ARKBackend::installForTesting(nullptr);
    }

    // Every block captured so far handed to the pipeline, then one window cut.
    void window() {
        // Runners are drained so every captured block has reached the pipeline before 200 ms of
        // virtual time pass. The 200 given to create() matches this, so one window is cut and
        // published.
        for (auto runner :
             {coordinator->inputRunnerForTesting(), coordinator->systemRunnerForTesting()}) {
            // A runner is null when its input was not started.
            if (runner)
                runner->drain();
        }
        clock->advance(200ms);
    }
    // Sets the new default device, fires the device-change notification, and waits until the
    // queued handlers have run.
    void deviceChange(ARKDevicePtr next) {
        ark->setDefaultInputDevice(std::move(next));
        ark->changeDevices();
        ark->drainNotifiers();
    }
    std::shared_ptr<SimulatedSession> lastMicrophone() const {
        // Replaced sessions stay in the backend's list, so the last entry is the newest; an empty
        // list gives null.
        auto made = ark->deviceSessions();
        return made.empty() ? nullptr : made.back().session;
    }
    std::shared_ptr<SimulatedSession> lastSystem() const {
        auto made = ark->processSessions();
        return made.empty() ? nullptr : made.back();
    }
    std::vector<CaptureState> publishedStates() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<platform::Error> publishedErrors() {
        std::lock_guard lock(mutex);
        return errors;
    }
    std::vector<std::string> publishedChunks() {
        std::lock_guard lock(mutex);
        return chunks;
    }

    // Member initialisers run before SetUp, so each test gets a fresh backend, clock and
    // coordinator, and the coordinator exists before the simulated backend is installed.
    std::shared_ptr<SimulatedARK> ark = std::make_shared<SimulatedARK>();
    std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    std::shared_ptr<ARKAudioCaptureCoordinator> coordinator =
        ARKAudioCaptureCoordinator::create(200, clock);
    std::mutex mutex;
    std::vector<CaptureState> states;
    std::vector<platform::Error> errors;
    std::vector<std::string> chunks;
    // Holds the subscriptions; clearing it in TearDown ends them.
    platform::reactive::CancellableSet keep;
};

TEST_F(ARKCoordinatorTest, SpeakerOnlyMakesNoDeviceSessionAndIgnoresDeviceChanges) {
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_SPEAKER}));
    // The first state is the NOT_CAPTURING sent on subscription; the start adds STARTING and then
    // CAPTURING.
    EXPECT_EQ(publishedStates(),
              (std::vector{CAPTURE_STATE_NOT_CAPTURING, CAPTURE_STATE_STARTING_CAPTURE,
                           CAPTURE_STATE_CAPTURING}));
    EXPECT_TRUE(ark->deviceSessions().empty());
    // Speaker-only capture still registers one device-change notifier, but a change builds no
    // input session and no input runner.
    EXPECT_EQ(ark->notifierCount(), 1u);
    EXPECT_EQ(ark->processSessions().size(), 1u);

    deviceChange(device("other"));
    EXPECT_TRUE(ark->deviceSessions().empty());
    EXPECT_EQ(coordinator->inputRunnerForTesting(), nullptr);

    // The system session is fed stereo blocks, yet the output is 16-bit mono, 2 bytes per frame.
    ASSERT_TRUE(lastSystem()->capture(block({0.25f, 0.25f}), 2));
    window();
    ASSERT_EQ(publishedChunks().size(), 1u);
    EXPECT_EQ(publishedChunks()[0].size(), 4096u * 2) << "4096 frames of 16-bit mono";
    EXPECT_EQ(LogCapture::shared().count(kLabel, "Configured system session for audio capture"), 1);
    auto started =
        LogCapture::shared().withMessage(kLabel, "Started session runners for audio capture");
    ASSERT_EQ(started.size(), 1u);
    // The inputs field lists only the inputs actually started.
    EXPECT_EQ(started[0].value("inputs"), "[speaker]");
}

TEST_F(ARKCoordinatorTest, OnePreferredChannelCapturesSystemAudioOnly) {
    // One preferred channel fails the two-channel check. The microphone is dropped with a log line
    // and no error, while system audio still starts and captures.
    ark->setDefaultInputDevice(device("mono", {1}));
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    EXPECT_EQ(publishedStates().back(), CAPTURE_STATE_CAPTURING);
    EXPECT_TRUE(ark->deviceSessions().empty());
    EXPECT_EQ(ark->processSessions().size(), 1u);
    EXPECT_TRUE(lastSystem()->isCapturing());
    auto lines =
        LogCapture::shared().withMessage(kLabel, "2 stereo channels not found for input capture");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("preferredStereoChannels"), "[1]");
    EXPECT_TRUE(publishedErrors().empty());
}

TEST_F(ARKCoordinatorTest, NoDefaultInputDeviceCapturesSystemAudioOnly) {
    // A missing default input device likewise skips the microphone without failing the start.
    ark->setDefaultInputDevice(nullptr);
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    EXPECT_TRUE(ark->deviceSessions().empty());
    EXPECT_EQ(LogCapture::shared().count(kLabel, "No default device found for input capture"), 1);
}

TEST_F(ARKCoordinatorTest, TheMicrophoneSessionMapsThePreferredChannelsToOneAndAveragesBlocks) {
    ark->setDefaultInputDevice(device("desk", {2, 1}));
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));
    auto made = ark->deviceSessions();
    ASSERT_EQ(made.size(), 1u);
    // The preferred channels {2, 1}, in the device's order, both map to destination 1 of a
    // one-channel session, which is how two channels become one.
    EXPECT_EQ(made[0].channelCount, 1u);
    ASSERT_EQ(made[0].mappings.size(), 2u);
    EXPECT_EQ(made[0].mappings[0].source, 2);
    EXPECT_EQ(made[0].mappings[1].source, 1);
    EXPECT_EQ(made[0].mappings[0].destination, 1);
    EXPECT_EQ(made[0].mappings[1].destination, 1);
    auto created =
        LogCapture::shared().withMessage(kLabel, "Created input session for audio capture");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].value("device"), "device desk");

    // A stereo block of 1.0 and 0.0 arrives as mono 0.5.
    ASSERT_TRUE(made[0].session->capture(block({1.0f, 0.0f}), 2));
    window();
    auto published = publishedChunks();
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].size(), 4096u * 2);
    const auto* samples = reinterpret_cast<const std::int16_t*>(published[0].data());
    // 8192 bytes is 4096 int16 samples. 0.5 scales to about 16384, half of 32768, with 2 counts of
    // rounding slack, checked every 512th sample.
    for (std::size_t i = 0; i < 4096; i += 512)
        EXPECT_NEAR(samples[i], 16384, 2) << "sample " << i;
}

TEST_F(ARKCoordinatorTest, MonoMixAveragesEveryChannelOfEachFrame) {
    ARKBuffer stereo(3, 2, 16000, true);
    const float values[] = {1.0f, 0.0f, 0.5f, -1.0f, -1.0f, 0.5f};
    std::copy(std::begin(values), std::end(values), stereo.samples());
    // The expected results read the six values as two frames of three channels: (1 + 0 + 0.5)/3 =
    // 0.5 and (-1 - 1 + 0.5)/3 = -0.5.
    auto mono = ARKAudioCaptureCoordinator::monoMix(stereo);
    ASSERT_EQ(mono.channelCount(), 1u);
    ASSERT_EQ(mono.frameCount(), 2u);
    EXPECT_FLOAT_EQ(mono.samples()[0], 0.5f);
    EXPECT_FLOAT_EQ(mono.samples()[1], -0.5f);
    // converted() attributes microphone input to me and speaker input to others, keeping the frame
    // count.
    auto attributed = ARKAudioCaptureCoordinator::converted(mono, AUDIO_INPUT_MICROPHONE);
    ASSERT_TRUE(attributed);
    EXPECT_EQ(attributed->source, ZPCore::SpeechSource::me);
    EXPECT_EQ(attributed->pcmBuffer->frameLength(), 2u);
    EXPECT_EQ(ARKAudioCaptureCoordinator::converted(stereo, AUDIO_INPUT_SPEAKER)->source,
              ZPCore::SpeechSource::others);
}

TEST_F(ARKCoordinatorTest, StopDropsTheUnfinishedWindowAndTheNextStartBuildsAfresh) {
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_SPEAKER}));
    const auto firstRunner = coordinator->systemRunnerForTesting();
    const auto firstSession = lastSystem();
    ASSERT_TRUE(firstSession->capture(block({0.5f, 0.5f}), 2));
    // The block is drained into the pipeline, so only the stop can keep it from being published.
    firstRunner->drain();
    ASSERT_TRUE(coordinator->stopAudioCapture());
    // A full second of virtual time passes five window lengths, yet nothing is published: the
    // unfinished window is dropped, not flushed.
    clock->advance(1s);
    EXPECT_TRUE(publishedChunks().empty());
    EXPECT_FALSE(firstSession->isCapturing());
    EXPECT_EQ(coordinator->systemRunnerForTesting(), nullptr);

    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_SPEAKER}));
    ASSERT_NE(coordinator->systemRunnerForTesting(), nullptr);
    // A restart builds a new runner and a new system session rather than reusing the stopped ones.
    EXPECT_NE(coordinator->systemRunnerForTesting(), firstRunner);
    EXPECT_NE(lastSystem(), firstSession);
    ASSERT_TRUE(lastSystem()->capture(block({0.5f, 0.5f}), 2));
    window();
    EXPECT_EQ(publishedChunks().size(), 1u);
}

TEST_F(ARKCoordinatorTest, OnlyAStopWhileCapturingPublishes) {
    // A stop while idle and a start with no inputs both succeed and publish nothing. A start while
    // capturing succeeds without building another session. Only the real start and the first stop
    // add states.
    ASSERT_TRUE(coordinator->stopAudioCapture());
    ASSERT_TRUE(coordinator->startAudioCapture({}));
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_SPEAKER}));
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));  // already capturing
    ASSERT_TRUE(coordinator->stopAudioCapture());
    ASSERT_TRUE(coordinator->stopAudioCapture());
    EXPECT_EQ(publishedStates(),
              (std::vector{CAPTURE_STATE_NOT_CAPTURING, CAPTURE_STATE_STARTING_CAPTURE,
                           CAPTURE_STATE_CAPTURING, CAPTURE_STATE_STOPPING_CAPTURE,
                           CAPTURE_STATE_NOT_CAPTURING}));
    EXPECT_EQ(ark->processSessions().size(), 1u);
}

// The session errors, each as the start's failure and on the error publisher.
TEST_F(ARKCoordinatorTest, ASessionThatCannotBeMadeFailsTheStart) {
    struct Case {
        bool deviceFails, processFails;
        const char* description;
    };
    // Each round makes one kind of session fail. The fixture is not reset between rounds, so
    // errors are counted from before the round, and each round must end back at NOT_CAPTURING for
    // the next start to run.
    for (const Case& c : {Case{true, false, "Failed to create input session"},
                          Case{false, true, "Failed to create system audio session"}}) {
        SCOPED_TRACE(c.description);
        ark->setDeviceSessionsFail(c.deviceFails);
        ark->setProcessSessionsFail(c.processFails);
        const auto before = publishedErrors().size();
        auto started =
            coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER});
        ASSERT_FALSE(started);
        // The start fails with a RecorderError, code 0, whose description prefixes the description
        // of its one underlying AudioCaptureCoordinator error.
        EXPECT_EQ(started.error().domain, ARKAudioCaptureCoordinator::RecorderError::domain);
        EXPECT_EQ(started.error().code, 0);
        EXPECT_EQ(started.error().localizedDescription(),
                  std::string("Unable to start capturing for every requested audio recorder: ") +
                      c.description);
        ASSERT_EQ(started.error().underlyingErrors.size(), 1u);
        EXPECT_EQ(started.error().underlyingErrors[0].domain, "AudioCaptureCoordinator");
        EXPECT_EQ(started.error().underlyingErrors[0].userInfo.at("NSLocalizedDescription"),
                  c.description);
        auto errors = publishedErrors();
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().localizedDescription(), started.error().localizedDescription());
        EXPECT_EQ(publishedStates().back(), CAPTURE_STATE_NOT_CAPTURING);
    }
    // Both rounds log once. The errors field wraps the underlying errors in
    // recordersFailedToStartCapturing, checked here for the first round.
    auto logged = LogCapture::shared().withMessage(kLabel, "Error starting audio recorders");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].value("errors"),
              "recordersFailedToStartCapturing([Error Domain=AudioCaptureCoordinator Code=0 "
              "\"Failed to create input session\"])");
}

// Mended: the system-audio runner started before the microphone session
// failed used to keep delivering while the state said NOT_CAPTURING.
TEST_F(ARKCoordinatorTest, AFailedStartStopsWhatItStartedAndCancelsThePipeline) {
    ark->setDeviceSessionsFail(true);
    ASSERT_FALSE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    // The state returns from STARTING to NOT_CAPTURING without ever publishing CAPTURING.
    EXPECT_EQ(publishedStates(),
              (std::vector{CAPTURE_STATE_NOT_CAPTURING, CAPTURE_STATE_STARTING_CAPTURE,
                           CAPTURE_STATE_NOT_CAPTURING}));
    ASSERT_EQ(ark->processSessions().size(), 1u);
    // The system session made before the microphone failed is stopped and refuses blocks, and its
    // runner is cleared, so a second of virtual time publishes nothing.
    EXPECT_FALSE(lastSystem()->isCapturing());
    EXPECT_FALSE(lastSystem()->capture(block({0.5f, 0.5f}), 2));
    EXPECT_EQ(coordinator->systemRunnerForTesting(), nullptr);
    clock->advance(1s);
    EXPECT_TRUE(publishedChunks().empty());

    // And a device change afterwards builds nothing.
    ark->setDeviceSessionsFail(false);
    deviceChange(device("later"));
    EXPECT_TRUE(ark->deviceSessions().empty());
}

TEST_F(ARKCoordinatorTest, ANewDeviceSessionJoinsTheRunningRunner) {
    // A device change keeps the same running runner and swaps its one session: the old session
    // stops and the new one delivers a window.
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));
    const auto runner = coordinator->inputRunnerForTesting();
    const auto first = lastMicrophone();
    deviceChange(device("headset"));
    EXPECT_EQ(LogCapture::shared().count(kLabel, "Input device changed, updating input session"),
              1);
    EXPECT_EQ(coordinator->inputRunnerForTesting(), runner);
    EXPECT_TRUE(runner->isRunning());
    EXPECT_EQ(runner->sessionCount(), 1u);
    EXPECT_FALSE(first->isCapturing());
    ASSERT_TRUE(lastMicrophone()->capture(block({0.5f, 0.5f}), 2));
    window();
    EXPECT_EQ(publishedChunks().size(), 1u);
    EXPECT_EQ(coordinator->inputDeviceForTesting()->uid(), "headset");
    // The same device again changes nothing.
    deviceChange(device("headset"));
    // Two sessions in total, one for the start and one for headset; the repeated change built
    // none.
    EXPECT_EQ(ark->deviceSessions().size(), 2u);
}

// Mended: a device change to a device that fails the channel check used to
// leave the fields naming the old session, already off the runner.
TEST_F(ARKCoordinatorTest, ADeviceChangeThatFailsLeavesNoStaleSessionOrFields) {
    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));
    const auto runner = coordinator->inputRunnerForTesting();
    const auto first = lastMicrophone();

    // A one-channel device fails the channel check. The old session is removed and stopped, and
    // the input session and device fields are cleared, with no error published.
    deviceChange(device("mono", {1}));
    EXPECT_EQ(runner->sessionCount(), 0u);
    EXPECT_FALSE(first->isCapturing());
    EXPECT_EQ(coordinator->inputSessionForTesting(), nullptr);
    EXPECT_EQ(coordinator->inputDeviceForTesting(), nullptr);

    // A device whose session cannot be made: the error comes twice, nothing stale stays.
    ark->setDeviceSessionsFail(true);
    deviceChange(device("broken"));
    EXPECT_EQ(runner->sessionCount(), 0u);
    EXPECT_EQ(coordinator->inputSessionForTesting(), nullptr);
    EXPECT_EQ(publishedErrors().size(), 2u);
    // Capture as a whole stays CAPTURING even though the input session could not be made.
    EXPECT_EQ(publishedStates().back(), CAPTURE_STATE_CAPTURING);

    ark->setDeviceSessionsFail(false);
    // A working device afterwards puts one session back on the same runner, capturing.
    deviceChange(device("good"));
    EXPECT_EQ(runner->sessionCount(), 1u);
    EXPECT_TRUE(lastMicrophone()->isCapturing());
}

// Mended: notifiers racing starts and stops could leave two microphone
// sessions on one runner, or build one after a stop.
TEST_F(ARKCoordinatorTest, NotifiersRacingStartsAndStopsNeverLeaveTwoSessionsOrOneAfterAStop) {
    std::atomic<bool> done{false};
    // Another thread cycles the default device through three uids and fires changes while this
    // thread starts and stops capture 30 times.
    std::thread changer([&] {
        int i = 0;
        while (!done) {
            ark->setDefaultInputDevice(device("mic" + std::to_string(i++ % 3)));
            ark->changeDevices();
            // Waits for its own notifications, so that they race the starts
            // and stops without piling up faster than the queue runs them.
            ark->drainNotifiers();
        }
    });
    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));
        std::this_thread::sleep_for(1ms);
        ark->drainNotifiers();
        auto runner = coordinator->inputRunnerForTesting();
        ASSERT_NE(runner, nullptr);
        // After each start, at most one session is on the runner, and at most one session the
        // backend made is capturing.
        EXPECT_LE(runner->sessionCount(), 1u) << "round " << round;
        int capturing = 0;
        for (const auto& made : ark->deviceSessions())
            capturing += made.session->isCapturing();
        EXPECT_LE(capturing, 1) << "round " << round;
        ASSERT_TRUE(coordinator->stopAudioCapture());
    }
    done = true;
    changer.join();
    // Once the changer has stopped and its notifications have run, a change while stopped must
    // build no session, and nothing may still be capturing.
    ark->drainNotifiers();
    const auto made = ark->deviceSessions().size();
    deviceChange(device("after-stop"));
    EXPECT_EQ(ark->deviceSessions().size(), made);
    for (const auto& session : ark->deviceSessions())
        EXPECT_FALSE(session.session->isCapturing());
    EXPECT_EQ(ark->notifierCount(), 1u) << "each start replaces its notifier";
}

}  // namespace
}  // namespace ZPAudioCapture
