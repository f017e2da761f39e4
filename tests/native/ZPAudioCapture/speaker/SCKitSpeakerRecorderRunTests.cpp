// A running system-audio recorder: its sample buffers, the stream's own
// stops, sleep and wake, and stopping.

#include <gtest/gtest.h>

#include <atomic>

#include "SpeakerTestSupport.hpp"
#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/Queue.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using namespace platform::screencapture;
using platform::system::Workspace;
using platform::system::WorkspaceNotification;

// What a publisher delivered, from whichever thread.
template <class T>
class Received {
  public:
    // The lock lets publisher threads add values while the test thread reads them.
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    // Returns a copy taken under the lock, so the caller can inspect it while deliveries keep
    // arriving.
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const { return values().size(); }
    // Counts "at least", so extra deliveries still pass. Returns false if fewer than count have
    // arrived by kDeadline.
    bool waitForCount(std::size_t count) const {
        return waitUntil([&] { return size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// A fixture whose recorder is already started and whose published errors are collected in errors.
class RunningRecorderTest : public SpeakerRecorderTest {
  protected:
    void SetUp() override {
        SpeakerRecorderTest::SetUp();
        makeRecorder();
        // The error sink is attached before start, so an error published during or right after
        // start is not missed.
        errorsSink = recorder->errorPublisher().sink([this](Error error) { errors.add(error); });
        ASSERT_TRUE(recorder->start());
    }

    void TearDown() override {
        // The sink is cancelled before the base TearDown destroys the recorder, so no late error
        // reaches the callback that captures this fixture.
        errorsSink.cancel();
        SpeakerRecorderTest::TearDown();
    }

    // The workspace's notification, as the main queue delivers it.
    static void post(WorkspaceNotification name) {
        Workspace::shared().postForTesting(name);
        // The main queue runs only when pumped, so pumping delivers the notification to the
        // recorder before post returns.
        platform::dispatch::pumpForTesting();
    }

    // The framework stops the stream; returns once the recorder has scheduled its report.
    void stopByFramework(std::optional<Error> error) {
        // The stop arrives on a framework thread, so the helper waits until the recorder has
        // queued its report on the virtual clock. After that, advancing the clock decides the
        // report's fate. A failed ASSERT here only leaves the helper.
        const auto before = clock->pendingCount();
        stream()->stopByFramework(std::move(error));
        ASSERT_TRUE(waitUntil([&] { return clock->pendingCount() > before; }));
    }

    // Every error the recorder's errorPublisher sent during the test.
    Received<Error> errors;
    platform::reactive::AnyCancellable errorsSink;
};

// --- sample buffers ---

SampleBuffer monoSamples(std::vector<float> samples) {
    // Builds a 16 kHz mono float buffer with one frame per sample; three samples give a
    // frameLength of 3.
    return SampleBuffer::interleavedFloat(16000, 1, samples.data(), samples.size());
}

TEST_F(RunningRecorderTest, SampleBuffersArriveAsSpeakerBuffersOnTheUtilityQueue) {
    Received<AttributedAudioBuffer> buffers;
    // Starts true and is cleared by any delivery made off the utility queue; it is atomic because
    // the sink runs on another thread.
    std::atomic<bool> onUtilityQueue{true};
    auto sink = recorder->bufferPublisher().sink([&](AttributedAudioBuffer buffer) {
        if (!platform::dispatch::Queue::global(platform::dispatch::QoS::utility)->isCurrent()) {
            onUtilityQueue = false;
        }
        buffers.add(std::move(buffer));
    });
    // The current system time in seconds, shifted by the same constant subtraction, so it can be
    // compared with createDate with one second of slack below.
    const double before =
        (std::chrono::system_clock::now().time_since_epoch() / std::chrono::duration<double>(1)) -
        978307200.0;

    ASSERT_TRUE(stream()->deliver(monoSamples({0.25f, -0.5f, 0.75f})));
    ASSERT_TRUE(stream()->deliver(monoSamples({0.125f})));

    // Buffers arrive asynchronously, so the test waits for both before reading them.
    ASSERT_TRUE(buffers.waitForCount(2));
    const auto values = buffers.values();
    EXPECT_TRUE(onUtilityQueue);
    EXPECT_EQ(values[0].inputType, zephandor::harbor::audio::AUDIO_INPUT_SPEAKER);
    EXPECT_EQ(values[0].source, ZPCore::SpeechSource::others);
    ASSERT_TRUE(values[0].pcmBuffer);
    EXPECT_EQ(values[0].pcmBuffer->frameLength(), 3u);
    // Index [0][1] is the second sample of the only channel, the -0.5 passed in.
    EXPECT_EQ(values[0].pcmBuffer->floatChannelData()[0][1], -0.5f);
    EXPECT_EQ(values[1].pcmBuffer->frameLength(), 1u);
    EXPECT_GE(values[0].createDate, before - 1);
    // Later deliveries must not carry an earlier createDate.
    EXPECT_LE(values[0].createDate, values[1].createDate);
    EXPECT_TRUE(errors.values().empty());
}

TEST_F(RunningRecorderTest, ABufferWithoutPCMFormIsReportedAndCaptureGoesOn) {
    Received<AttributedAudioBuffer> buffers;
    auto sink = recorder->bufferPublisher().sink(
        [&](AttributedAudioBuffer buffer) { buffers.add(std::move(buffer)); });
    SampleBuffer undescribed = monoSamples({1, 2});
    // Without a format description the buffer cannot become a PCM buffer, so this one becomes an
    // error instead.
    undescribed.formatDescription.reset();

    ASSERT_TRUE(stream()->deliver(undescribed));
    // A valid buffer after the bad one shows that capture continues after a conversion failure.
    ASSERT_TRUE(stream()->deliver(monoSamples({0.5f, 0.5f})));

    ASSERT_TRUE(buffers.waitForCount(1));
    ASSERT_TRUE(errors.waitForCount(1));
    const Error expected =
        BufferConversionError(BufferConversionError::UnableToConvertToPCMBuffer{}).toError();
    EXPECT_EQ(errors.values(), std::vector<Error>{expected});
    // Only the valid two-sample buffer is published; the bad one produces an error and no buffer.
    EXPECT_EQ(buffers.values()[0].pcmBuffer->frameLength(), 2u);
    const auto lines = LogCapture::shared().withMessage(
        kRecorderLog, "Failed to send SCKitSpeakerRecorder buffer to buffer publisher");
    // The failure is logged exactly once, at error level, with the conversion error's description.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ZPInstrumentation::Level::error);
    EXPECT_EQ(lines[0].value("error"), "Unable to convert to AVAudioPCMBuffer");
}

// --- the stream's own stops ---

struct FrameworkStop {
    // The case name, also used as the test name.
    std::string what;
    // The error the framework stops with; nullopt stands for a stop without an error.
    std::optional<Error> error;
    // When true, willSleep is posted before the stop.
    bool sleeping;
    // Whether the delayed report reaches errors.
    bool published;
    // The expected errorDescription and errorCode log values.
    std::string description;
    std::optional<std::string> code;
};

// Prints the case by its name in gtest output.
void PrintTo(const FrameworkStop& value, std::ostream* out) {
    *out << value.what;
}

class FrameworkStopTest : public RunningRecorderTest,
                          public testing::WithParamInterface<FrameworkStop> {};

TEST_P(FrameworkStopTest, IsReportedOnePointOneSecondsLaterUnlessExpectedFromSleep) {
    const auto& stop = GetParam();
    if (stop.sleeping)
        post(WorkspaceNotification::willSleep);

    // The "registered" line below is expected as soon as the stop arrives, before any delay and
    // whether or not the recorder is asleep.
    stopByFramework(stop.error);

    const auto registered =
        LogCapture::shared().withMessage(kRecorderLog, "Registering stream error from system");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].level, ZPInstrumentation::Level::info);
    EXPECT_EQ(registered[0].value("errorDescription"), stop.description);
    EXPECT_EQ(registered[0].value("errorCode"), stop.code);

    // 99 ms after the stop nothing is reported; the report falls due at exactly 100 ms.
    clock->advance(99ms);
    EXPECT_TRUE(errors.values().empty());
    clock->advance(1ms);

    // A stop without an error is reported as didStopWithNilError.
    const Error expected = stop.error.value_or(SCKitSpeakerRecorderError::didStopWithNilError());
    EXPECT_EQ(errors.values(),
              stop.published ? std::vector<Error>{expected} : std::vector<Error>{});
    const auto sent =
        LogCapture::shared().withMessage(kRecorderLog, "Sending stream error from system");
    // The "sending" line exists only when the report is published, and its isSleeping shows the
    // sleep state when the report fell due.
    ASSERT_EQ(sent.size(), stop.published ? 1u : 0u);
    if (stop.published) {
        EXPECT_EQ(sent[0].value("error"), stop.description);
        EXPECT_EQ(sent[0].value("isSleeping"), stop.sleeping ? "true" : "false");
    }
    // Nothing restarts the stream.
    EXPECT_EQ(sim->streams().size(), 1u);
    EXPECT_FALSE(stream()->isRunning());
}

// Only noCaptureSource while asleep is suppressed. Another code while asleep, or the same -3815 in
// another domain while asleep, is published. errorCode is logged only for stream-domain errors,
// and a nil error logs "Missing localized description".
INSTANTIATE_TEST_SUITE_P(
    SCKitSpeakerRecorder, FrameworkStopTest,
    testing::Values(
        FrameworkStop{"no capture source while sleeping", frameworkError(noCaptureSource), true,
                      false, "framework error -3815", "-3815"},
        FrameworkStop{"no capture source while awake", frameworkError(noCaptureSource), false, true,
                      "framework error -3815", "-3815"},
        FrameworkStop{"other code while sleeping", frameworkError(noDisplayList), true, true,
                      "framework error -3814", "-3814"},
        FrameworkStop{"no error", std::nullopt, false, true, "Missing localized description",
                      std::nullopt},
        FrameworkStop{"error of another domain",
                      Error{"other", -3815, "", {{"NSLocalizedDescription", "gone"}}, {}}, true,
                      true, "gone", std::nullopt}),
    zp::test::NameFromWhat());

// A sleep and wake pair changes nothing: still one stream, one start and one content request.
// After waking, a noCaptureSource stop is published with isSleeping false.
TEST_F(RunningRecorderTest, WakingUpStartsNothingAndReportsTheNextStop) {
    post(WorkspaceNotification::willSleep);
    post(WorkspaceNotification::didWake);

    EXPECT_EQ(sim->streams().size(), 1u);
    EXPECT_EQ(stream()->startCount(), 1);
    EXPECT_EQ(sim->contentRequests(), 1);

    stopByFramework(frameworkError(noCaptureSource));
    clock->advance(100ms);
    EXPECT_EQ(errors.values(), std::vector<Error>{frameworkError(noCaptureSource)});
    const auto sent =
        LogCapture::shared().withMessage(kRecorderLog, "Sending stream error from system");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("isSleeping"), "false");
}

// The decision is taken when the report is due, not when the stop arrives.
TEST_F(RunningRecorderTest, FallingAsleepBeforeTheReportIsDueSuppressesIt) {
    // The stop arrives while awake, but willSleep comes before the 100 ms are up, so the report is
    // dropped.
    stopByFramework(frameworkError(noCaptureSource));
    post(WorkspaceNotification::willSleep);
    clock->advance(100ms);
    EXPECT_TRUE(errors.values().empty());
}

TEST_F(RunningRecorderTest, AReportDueAfterTheRecorderIsGoneDoesNothing) {
    stopByFramework(frameworkError(noCaptureSource));
    // The sink is cancelled so only the log can show whether the late report ran.
    errorsSink.cancel();
    // A weak pointer lets the test see the recorder being destroyed without keeping it alive.
    std::weak_ptr<SCKitSpeakerRecorder> weak = recorder;
    recorder.reset();
    // The framework thread may still hold it for a moment.
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    // The pending report fires after the recorder is gone and must log nothing.
    clock->advance(100ms);
    EXPECT_TRUE(
        LogCapture::shared().withMessage(kRecorderLog, "Sending stream error from system").empty());
}

// --- stop() ---

struct StopCase {
    std::string what;
    // What the stream's stop returns; nullopt means success.
    std::optional<Error> stopResult;
    // Whether recorder->stop() succeeds.
    bool succeeds;
    // Whether the recorder still holds the stream after this stop, so the next stop reaches it
    // again.
    bool keepsStream;
};

void PrintTo(const StopCase& value, std::ostream* out) {
    *out << value.what;
}

class StopTest : public RunningRecorderTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, StopsTheStream) {
    const auto& stopCase = GetParam();
    // Sets the result of the stream's next stop.
    sim->queueStopResult(stopCase.stopResult);

    const auto stopped = recorder->stop();

    // On failure the recorder returns the stream's error unchanged.
    EXPECT_EQ(bool(stopped), stopCase.succeeds);
    if (!stopped) {
        EXPECT_EQ(stopped.error(), *stopCase.stopResult);
    }
    EXPECT_EQ(
        LogCapture::shared().count(kRecorderLog, "Paused SCKitSpeakerRecorder from listening"),
        stopCase.succeeds ? 1 : 0);
    const auto handled = LogCapture::shared().withMessage(
        kRecorderLog, "Safely handled error when attempting to stop SCKit capture");
    const auto failed =
        LogCapture::shared().withMessage(kRecorderLog, "Error when pausing stream capture");
    // The "handled" info line appears only when the stream returned an error that stop() still
    // treats as success.
    if (stopCase.stopResult && stopCase.succeeds) {
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_EQ(handled[0].level, ZPInstrumentation::Level::info);
        EXPECT_EQ(handled[0].value("error"), stopCase.stopResult->localizedDescription());
    } else {
        EXPECT_TRUE(handled.empty());
    }
    if (!stopCase.succeeds) {
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, ZPInstrumentation::Level::error);
        EXPECT_EQ(failed[0].value("error"), stopCase.stopResult->localizedDescription());
    } else {
        EXPECT_TRUE(failed.empty());
    }

    // A kept stream is asked to stop again by the next stop.
    sim->queueStopResult(frameworkError(attemptToStopStreamState));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(stream()->stopCount(), stopCase.keepsStream ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    SCKitSpeakerRecorder, StopTest,
    testing::Values(StopCase{"stop succeeds", std::nullopt, true, false},
                    StopCase{"stream was not running", frameworkError(attemptToStopStreamState),
                             true, true},
                    StopCase{"stop fails otherwise", frameworkError(failedToStart), false, true},
                    StopCase{"same code in another domain",
                             Error{"other", attemptToStopStreamState, "no", {}, {}}, false, true}),
    zp::test::NameFromWhat());

// With no stream ever started, stop succeeds and still logs "Paused".
TEST_F(SpeakerRecorderTest, StopWithoutAStreamSucceeds) {
    makeRecorder();
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(
        LogCapture::shared().count(kRecorderLog, "Paused SCKitSpeakerRecorder from listening"), 1);
}

TEST_F(RunningRecorderTest, StopAfterTheFrameworkStoppedTheStreamSucceeds) {
    stopByFramework(frameworkError(noCaptureSource));
    // Stopping a stream the framework already stopped takes the "handled" path and still succeeds.
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(LogCapture::shared().count(
                  kRecorderLog, "Safely handled error when attempting to stop SCKit capture"),
              1);
}

// The one test on real time: the stop report's default is the main queue.
TEST_F(SpeakerRecorderTest, StopReportRunsOnTheMainQueueByDefault) {
    // No stopReportScheduler is set, so the recorder uses its default; waits still go through the
    // test sleeper.
    SCKitSpeakerRecorder::Timing timing;
    timing.sleep = [sleeper = sleeper](Clock::duration duration) {
        return sleeper->sleep(duration);
    };
    recorder = SCKitSpeakerRecorder::create(std::move(timing));
    Received<Error> errors;
    auto sink = recorder->errorPublisher().sink([&](Error error) { errors.add(error); });
    ASSERT_TRUE(recorder->start());

    const auto stoppedAt = Clock::now();
    stream()->stopByFramework(frameworkError(failedToStart));

    // The report only arrives while the main queue is pumped, which shows the default runs it
    // there.
    EXPECT_TRUE(platform::dispatch::pumpUntil([&] { return errors.size() == 1; }, kDeadline));
    // Real time is measured, so the 100 ms delay must really pass.
    EXPECT_GE(Clock::now() - stoppedAt, 100ms);
}

}  // namespace
}  // namespace ZPAudioCapture::test
