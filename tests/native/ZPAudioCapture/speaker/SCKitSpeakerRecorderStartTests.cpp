// Starting the system-audio recorder: the wait for the shareable content, the
// stream it builds, and the one retry of a failed stream start.

#include <gtest/gtest.h>

#include "SpeakerTestSupport.hpp"
#include "platform/dispatch/ProcessExit.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using namespace platform::screencapture;

// The domain of the recorder's own errors.
constexpr const char* kRecorderDomain = "ZPAudioCapture.SCKitSpeakerRecorderError";

// setupError, timedOutStartingSCKit and didStopWithNilError have codes 0, 1 and 2, and setupError
// appends its reason to a fixed prefix.
TEST(SCKitSpeakerRecorderErrorTest, CasesHaveFixedCodesAndDescriptions) {
    const Error setup = SCKitSpeakerRecorderError::setupError("No displays found");
    EXPECT_EQ(setup.domain, kRecorderDomain);
    EXPECT_EQ(setup.code, 0);
    EXPECT_EQ(setup.localizedDescription(),
              "Unable to set up SCKitSpeakerRecorder. No displays found");

    const Error timedOut = SCKitSpeakerRecorderError::timedOutStartingSCKit();
    EXPECT_EQ(timedOut.code, 1);
    EXPECT_EQ(timedOut.localizedDescription(),
              "Timed out calling SCShareableContent.excludingDesktopWindows. This will require a "
              "full computer restart. See Apple Feedback FB11977258");

    const Error nilStop = SCKitSpeakerRecorderError::didStopWithNilError();
    EXPECT_EQ(nilStop.code, 2);
    EXPECT_EQ(nilStop.localizedDescription(), "Got didStop from SCKit with a nil error.");
}

// --- the shareable content ---

struct ContentTiming {
    std::string what;
    // The 1 s wait during which the content is answered; 0 means before the request returns.
    int answerAfterSleeps;
};

void PrintTo(const ContentTiming& value, std::ostream* out) {
    *out << value.what;
}

class ContentWaitTest : public SpeakerRecorderTest,
                        public testing::WithParamInterface<ContentTiming> {};

// The content is checked at once and after each 1 s wait, the tenth included.
TEST_P(ContentWaitTest, StartsOnceTheContentHasArrived) {
    // With n, the recorder finds the content on its check after the n-th 1 s wait, so exactly n
    // waits are recorded. n = 10 is the last case that still starts.
    content->setAnswerAfterSleeps(GetParam().answerAfterSleeps);
    makeRecorder();

    ASSERT_TRUE(recorder->start()) << "start failed";
    EXPECT_EQ(sleeper->sleeps(), std::vector<Clock::duration>(GetParam().answerAfterSleeps, 1s));
    ASSERT_TRUE(stream());
    EXPECT_TRUE(stream()->isRunning());
}

INSTANTIATE_TEST_SUITE_P(SCKitSpeakerRecorder, ContentWaitTest,
                         testing::Values(ContentTiming{"answered before the first check", 0},
                                         ContentTiming{"answered during the first wait", 1},
                                         ContentTiming{"answered during the tenth wait", 10}),
                         zp::test::NameFromWhat());

// Installing the bare simulation bypasses ScriptedContent, so no sleep can release an answer. The
// recorder gives up after ten 1 s waits with one request made and no stream built.
TEST_F(SpeakerRecorderTest, ContentThatNeverArrivesTimesOutAfterTenWaits) {
    // The bare simulation, whose request never completes.
    ScreenCaptureSystem::installForTesting(sim);
    sim->setContentNeverCompletes();
    makeRecorder();

    const auto started = recorder->start();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Error(SCKitSpeakerRecorderError::timedOutStartingSCKit()));
    EXPECT_EQ(sleeper->sleeps(), std::vector<Clock::duration>(10, 1s));
    EXPECT_EQ(sim->contentRequests(), 1);
    EXPECT_TRUE(sim->streams().empty());
}

TEST_F(SpeakerRecorderTest, ACancelledWaitFailsTheStartWithTheCancellation) {
    // -1 never answers. The wait with index 2, the third one, is cancelled, so start stops after
    // three waits and returns the cancellation itself.
    content->setAnswerAfterSleeps(-1);
    sleeper->cancelSleep(2, cancellationError());
    makeRecorder();

    const auto started = recorder->start();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), cancellationError());
    EXPECT_EQ(sleeper->sleeps().size(), 3u);
}

struct EarlyFailure {
    std::string what;
    // Configures the simulation before the recorder is made.
    std::function<void(SimulatedScreenCapture&)> script;
    Error expected;
    // Only a failure in adding the output happens after a stream has been built.
    bool makesStream;
};

void PrintTo(const EarlyFailure& value, std::ostream* out) {
    *out << value.what;
}

class EarlyFailureTest : public SpeakerRecorderTest,
                         public testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, StartFailsWithTheError) {
    GetParam().script(*sim);
    makeRecorder();

    const auto started = recorder->start();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), GetParam().expected);
    EXPECT_EQ(sim->streams().size(), GetParam().makesStream ? 1u : 0u);
    // No early failure logs the success line.
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "Started SCKit successfully"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    SCKitSpeakerRecorder, EarlyFailureTest,
    testing::Values(EarlyFailure{"content without displays",
                                 [](SimulatedScreenCapture& sim) { sim.setContent({}); },
                                 Error{kRecorderDomain,
                                       0,
                                       "Unable to set up SCKitSpeakerRecorder. No displays found",
                                       {},
                                       {}},
                                 false},
                    EarlyFailure{"content request error",
                                 [](SimulatedScreenCapture& sim) {
                                     sim.setContentError(frameworkError(userDeclined));
                                 },
                                 frameworkError(userDeclined), false},
                    EarlyFailure{"adding the output fails",
                                 [](SimulatedScreenCapture& sim) {
                                     sim.setAddOutputError(frameworkError(failedToStart));
                                 },
                                 frameworkError(failedToStart), true}),
    zp::test::NameFromWhat());

// --- the stream ---

TEST_F(SpeakerRecorderTest, StreamCapturesOnlyAudioOfTheFirstDisplay) {
    // With two displays, the filter uses the first one listed, id 7.
    sim->setContent({{Display{7, 1280, 720}, Display{8, 1920, 1080}}});
    makeRecorder();

    ASSERT_TRUE(recorder->start());

    // The content request is made with both flags false.
    EXPECT_EQ(content->lastRequest(), std::make_pair(false, false));
    ASSERT_EQ(sim->streams().size(), 1u);
    const auto& configuration = stream()->configuration();
    EXPECT_TRUE(configuration.capturesAudio);
    EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
    EXPECT_EQ(configuration.sampleRate, 16000);
    EXPECT_EQ(configuration.channelCount, 1);
    // The stream asks for 16 kHz mono audio, excludes this process's audio and uses a 60 s minimum
    // frame interval.
    EXPECT_EQ(configuration.minimumFrameInterval, std::chrono::duration<double>(60));
    EXPECT_EQ(stream()->filter().display.displayID, 7u);
    EXPECT_EQ(stream()->outputType(), StreamOutputType::audio);
    ASSERT_TRUE(stream()->sampleQueue());
    // Samples are delivered on a serial queue with this label.
    EXPECT_EQ(stream()->sampleQueue()->label(), "audio-speaker-capture-queue");
    EXPECT_TRUE(stream()->sampleQueue()->isSerial());
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "Starting listening using SCKit"), 1);
    const auto started =
        LogCapture::shared().withMessage(kRecorderLog, "Started SCKit successfully");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, ZPInstrumentation::Level::notice);
}

// A second start does not reuse the first stream; it makes a new content request and builds a new
// stream.
TEST_F(SpeakerRecorderTest, EachStartMakesANewStream) {
    makeRecorder();
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(recorder->start());
    EXPECT_EQ(sim->streams().size(), 2u);
    EXPECT_EQ(sim->contentRequests(), 2);
}

// --- the retry ---

struct StartFailure {
    // A case name, the error each start attempt fails with, and whether the recorder retries.
    std::string what;
    Error error;
    bool retried;
};

void PrintTo(const StartFailure& value, std::ostream* out) {
    *out << value.what;
}

class StartFailureTest : public SpeakerRecorderTest,
                         public testing::WithParamInterface<StartFailure> {};

// The second attempt fails as well: its error is the outcome, and there is no third.
TEST_P(StartFailureTest, RetriesOnlyMissingSourcesAndOnlyOnce) {
    // Two failures are queued so the first attempt and the retry both fail.
    sim->queueStartResult(GetParam().error);
    sim->queueStartResult(GetParam().error);
    makeRecorder();

    const auto started = recorder->start();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), GetParam().error);
    const std::size_t attempts = GetParam().retried ? 2 : 1;
    EXPECT_EQ(sim->streams().size(), attempts);
    // A retry builds a fresh stream instead of restarting the failed one, so each stream is
    // started once.
    for (const auto& stream : sim->streams())
        EXPECT_EQ(stream->startCount(), 1);
    // A retry is preceded by one 5 s wait; a start that is not retried waits for nothing.
    EXPECT_EQ(sleeper->sleeps(), GetParam().retried ? std::vector<Clock::duration>{5s}
                                                    : std::vector<Clock::duration>{});
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "Starting listening using SCKit"),
              static_cast<int>(attempts));
}

// Builds an error with the given code, in the stream domain unless another domain is given.
Error withCode(std::int64_t code, std::string domain = kStreamErrorDomain) {
    return Error{std::move(domain), code, "start failed", {}, {}};
}

// noWindowList, noDisplayList and noCaptureSource in the stream domain are retried. -3812 and
// -3816, on either side of that range, are not retried, and neither are userDeclined,
// failedToStart or the same code in another domain.
INSTANTIATE_TEST_SUITE_P(
    SCKitSpeakerRecorder, StartFailureTest,
    testing::Values(StartFailure{"no window list", withCode(noWindowList), true},
                    StartFailure{"no display list", withCode(noDisplayList), true},
                    StartFailure{"no capture source", withCode(noCaptureSource), true},
                    StartFailure{"user declined", withCode(userDeclined), false},
                    StartFailure{"failed to start", withCode(failedToStart), false},
                    StartFailure{"code just above the range", withCode(-3812), false},
                    StartFailure{"code just below the range", withCode(-3816), false},
                    StartFailure{"same code in another domain", withCode(noDisplayList, "other"),
                                 false}),
    zp::test::NameFromWhat());

TEST_F(SpeakerRecorderTest, ASuccessfulRetryStartsAndLogsSuccessTwice) {
    // Only the first attempt fails; the retry uses the simulation's default start.
    sim->queueStartResult(frameworkError(noDisplayList));
    makeRecorder();

    ASSERT_TRUE(recorder->start());

    ASSERT_EQ(sim->streams().size(), 2u);
    EXPECT_TRUE(sim->streams()[1]->isRunning());
    // The success line is expected twice across the two attempts.
    EXPECT_EQ(LogCapture::shared().count(kRecorderLog, "Started SCKit successfully"), 2);
    // The retried stream is the recorder's: stopping stops it.
    ASSERT_TRUE(recorder->stop());
    // Stopping reaches only the retried stream; the failed first stream is never stopped.
    EXPECT_EQ(sim->streams()[0]->stopCount(), 0);
    EXPECT_EQ(sim->streams()[1]->stopCount(), 1);
}

TEST_F(SpeakerRecorderTest, ACancelledRetryWaitStillRetries) {
    sim->queueStartResult(frameworkError(noCaptureSource));
    // Index 0 is the 5 s retry wait, because the content is answered before the request returns. A
    // cancelled wait still leads to the retry.
    sleeper->cancelSleep(0, cancellationError());
    makeRecorder();

    EXPECT_TRUE(recorder->start());
    EXPECT_EQ(sim->streams().size(), 2u);
}

// The process is exiting: there is nothing left to retry for, and no second
// attempt that would wait on the sound server during the exit.
TEST_F(SpeakerRecorderTest, ARetryWaitEndedByTheProcessExitDoesNotRetry) {
    sim->queueStartResult(frameworkError(noCaptureSource));
    // When the wait ends with processExitingError there is no retry, and the outcome is the first
    // attempt's error.
    sleeper->cancelSleep(0, platform::dispatch::processExitingError());
    makeRecorder();

    const auto started = recorder->start();

    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), frameworkError(noCaptureSource));
    EXPECT_EQ(sim->streams().size(), 1u);
}

TEST_F(SpeakerRecorderTest, ReportsItsInputAndSpeaker) {
    makeRecorder();
    EXPECT_EQ(recorder->inputType(), zephandor::harbor::audio::AUDIO_INPUT_SPEAKER);
    EXPECT_EQ(recorder->source(), ZPCore::SpeechSource::others);
}

TEST_F(SpeakerRecorderTest, SaysOnceWhenSleepAndWakeAreUnavailable) {
    // A non-empty reason means sleep and wake notifications cannot be received here. The recorder
    // then logs that reason once, when it is made.
    const auto reason = platform::system::Workspace::shared().unavailable();
    makeRecorder();
    const auto lines = LogCapture::shared().withMessage(
        kRecorderLog, "Sleep and wake notifications are unavailable");
    if (!reason) {
        EXPECT_TRUE(lines.empty());
        GTEST_SKIP() << "a system bus is present";
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("error"), reason->localizedDescription());
}

}  // namespace
}  // namespace ZPAudioCapture::test
