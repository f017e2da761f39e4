/*
 * Tests for AudioCaptureCoordinator: scripted recorders stand in for the system-audio and
 * microphone sources, and a virtual scheduler cuts the 200 ms windows only when a test advances
 * it. Everything the coordinator publishes (states, data chunks and errors) is recorded by
 * Published from the moment of subscription, and each recorder appends its start and stop calls to
 * one shared CallLog, so order across recorders can be checked. Tests drive start, push buffers,
 * advance the clock and stop, then compare the published events and calls. Two tests use real
 * threads, one of them on the coordinator's own queue instead of the virtual clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "CoordinatorDoubles.hpp"
#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/BufferCombinationError.hpp"
#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"
#include "support/CaseName.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture::test {
namespace {

using platform::dispatch::VirtualScheduler;
using zp::test::LogCapture;

// These are the forms in which Published renders state and error events; published.events() is
// compared against them.
const std::string kNot = "state notCapturing";
const std::string kStarting = "state startingCapture";
const std::string kCapturing = "state capturing";
const std::string kStopping = "state stoppingCapture";
// A failed start is published as code 0 of the coordinator's error domain; a failed stop returns
// code 1 instead, as the stop-failure test checks.
const std::string kStartFailed = "error ZPAudioCapture.AudioCoordinatorError 0";

// Recorder errors built from a domain, a code and a message; Published renders the first as "error
// AudioEngineMicRecorderError 2".
const platform::Error kMicBroke = recorderError("AudioEngineMicRecorderError", 2, "Mic broke");
const platform::Error kStreamGone = recorderError("SCStreamErrorDomain", -3815, "Stream gone");

// Turns a braced list into the vector of AudioRecorderPtr the coordinator's constructor takes;
// each ScriptedRecorder pointer converts on the way in.
std::vector<AudioRecorderPtr> recordersOf(std::initializer_list<AudioRecorderPtr> recorders) {
    return recorders;
}

// A coordinator on a virtual clock over a system-audio and a microphone
// recorder (in that order, as in the product), with everything it publishes
// recorded from the start.
class CaptureCoordinatorTest : public testing::Test {
  public:
    // The shared log is cleared so each test sees only its own lines, and subscribing here, before
    // any request, is why every events() list begins with the notCapturing replay.
    void SetUp() override {
        LogCapture::shared().clear();
        published.subscribe(*coordinator, keep);
    }

    // Start is not pumped: its state events and recorder calls have all happened by the time it
    // returns.
    platform::Result<void> start(std::set<AudioInput> inputs) {
        return coordinator->startAudioCapture(inputs);
    }
    // The stop waits for the pipeline's end, which happens on the clock.
    platform::Result<void> stop() {
        // The clock is driven while the stop runs, so the partly filled last window is delivered
        // before the stop returns.
        return whilePumping(*clock, [this] { return coordinator->stopAudioCapture(); });
    }
    // One advance equals the 200 ms window the coordinator is built with, so each call closes
    // exactly one window.
    void window() { clock->advance(200ms); }

    // Keeps only the message text of lines logged under the AudioCaptureCoordinator category,
    // dropping level and metadata.
    std::vector<std::string> coordinatorLogMessages() const {
        std::vector<std::string> messages;
        for (const auto& line : LogCapture::shared().of("AudioCaptureCoordinator")) {
            messages.push_back(line.message);
        }
        return messages;
    }

    // Both recorders write to this one log, so the interleaving of their start and stop calls can
    // be compared as a single list.
    const std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    const std::shared_ptr<ScriptedRecorder> speaker = std::make_shared<ScriptedRecorder>(
        "speaker", AUDIO_INPUT_SPEAKER, SpeechSource::others, calls);
    const std::shared_ptr<ScriptedRecorder> microphone = std::make_shared<ScriptedRecorder>(
        "microphone", AUDIO_INPUT_MICROPHONE, SpeechSource::me, calls);
    // Nothing scheduled on this clock runs until advance is called, which keeps window cutting
    // deterministic.
    const std::shared_ptr<VirtualScheduler> clock = std::make_shared<VirtualScheduler>();
    // Not const so that a test can reset it and check that nothing is delivered once the
    // coordinator is gone.
    std::shared_ptr<AudioCaptureCoordinator> coordinator =
        std::make_shared<AudioCaptureCoordinator>(200, recordersOf({speaker, microphone}), clock);
    Published published;
    // Holds every subscription made in SetUp; they end with the fixture.
    platform::reactive::CancellableSet keep;
};

TEST_F(CaptureCoordinatorTest, StartPublishesStartingThenCapturingAndStartsTheRequestedRecorders) {
    ASSERT_TRUE(start({AUDIO_INPUT_SPEAKER, AUDIO_INPUT_MICROPHONE}));

    // The leading notCapturing comes from the replay at subscription, not from the start.
    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kCapturing}));
    // In the set's order: the microphone's number is the smaller.
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.start", "speaker.start"}));
    EXPECT_TRUE(coordinator->isMicrophoneCaptureOn());
    EXPECT_TRUE(coordinator->isSpeakerCaptureOn());
}

TEST_F(CaptureCoordinatorTest, StartOfOneInputLeavesTheOtherRecorderAlone) {
    ASSERT_TRUE(start({AUDIO_INPUT_SPEAKER}));

    EXPECT_EQ(calls->all(), (std::vector<std::string>{"speaker.start"}));
    EXPECT_FALSE(coordinator->isMicrophoneCaptureOn());
    EXPECT_TRUE(coordinator->isSpeakerCaptureOn());
}

// Two recorders claim the speaker input; only the first in the list is started and the second is
// never touched.
TEST(CaptureCoordinatorLookup, TheFirstAvailableRecorderOfAnInputIsUsed) {
    auto calls = std::make_shared<CallLog>();
    auto first = std::make_shared<ScriptedRecorder>("first", AUDIO_INPUT_SPEAKER,
                                                    SpeechSource::others, calls);
    auto second = std::make_shared<ScriptedRecorder>("second", AUDIO_INPUT_SPEAKER,
                                                     SpeechSource::others, calls);
    AudioCaptureCoordinator coordinator(200, recordersOf({first, second}),
                                        std::make_shared<VirtualScheduler>());

    ASSERT_TRUE(coordinator.startAudioCapture({AUDIO_INPUT_SPEAKER}));
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"first.start"}));
}

// Requests that the state (or an empty set) makes a no-op: they succeed,
// publish nothing and touch no recorder.
struct IgnoredCase {
    std::string what;
    // Runs before the published count and the call log are taken, so its own events and calls are
    // excluded from the check.
    std::function<void(CaptureCoordinatorTest&)> setUp;
    std::function<platform::Result<void>(CaptureCoordinatorTest&)> request;
};
// Gives gtest the case's description when printing a parameter, instead of raw bytes.
void PrintTo(const IgnoredCase& param, std::ostream* out) {
    *out << param.what;
}

class IgnoredRequest : public CaptureCoordinatorTest,
                       public testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredRequest, SucceedsAndPublishesNothing) {
    GetParam().setUp(*this);
    // Counted and cleared after setUp, so only what the request itself causes is compared.
    const auto before = published.count();
    calls->clear();

    EXPECT_TRUE(GetParam().request(*this));
    EXPECT_EQ(published.eventsAfter(before), std::vector<std::string>{});
    EXPECT_EQ(calls->all(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredRequest,
    testing::Values(
        IgnoredCase{"start with an empty set", [](auto&) {},
                    [](auto& test) { return test.start({}); }},
        IgnoredCase{"start while capturing",
                    [](auto& test) { ASSERT_TRUE(test.start({AUDIO_INPUT_MICROPHONE})); },
                    [](auto& test) { return test.start({AUDIO_INPUT_SPEAKER}); }},
        IgnoredCase{"stop before any start", [](auto&) {}, [](auto& test) { return test.stop(); }},
        IgnoredCase{"stop after a failed start",
                    [](auto& test) {
                        // After this failed start the state is back at notCapturing, so the
                        // following stop has nothing to do.
                        test.microphone->scriptStart(fails(kMicBroke));
                        ASSERT_FALSE(test.start({AUDIO_INPUT_MICROPHONE}));
                    },
                    [](auto& test) { return test.stop(); }},
        IgnoredCase{"stop after a stop",
                    [](auto& test) {
                        ASSERT_TRUE(test.start({AUDIO_INPUT_MICROPHONE}));
                        ASSERT_TRUE(test.stop());
                    },
                    [](auto& test) { return test.stop(); }}),
    zp::test::NameFromWhat{});

TEST_F(CaptureCoordinatorTest, RequestsMadeWhileStartingOrStoppingAreIgnored) {
    // A recorder that asks for another start or stop while its own runs: the
    // state is then STARTING_CAPTURE or STOPPING_CAPTURE.
    AudioCaptureCoordinator* const raw = coordinator.get();
    // Optionals record whether each nested call ran at all, separately from whether it succeeded.
    std::optional<platform::Result<void>> nestedStart, nestedStop;
    microphone->scriptStart([&] {
        nestedStart = raw->startAudioCapture({AUDIO_INPUT_SPEAKER});
        return platform::Result<void>{};
    });
    microphone->scriptStop([&] {
        nestedStop = raw->stopAudioCapture();
        return platform::Result<void>{};
    });

    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    ASSERT_TRUE(stop());

    // Both nested calls ran and succeeded, yet no speaker.start was made and no extra state was
    // published.
    ASSERT_TRUE(nestedStart && nestedStop);
    EXPECT_TRUE(*nestedStart);
    EXPECT_TRUE(*nestedStop);
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.start", "microphone.stop"}));
    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kCapturing, kStopping, kNot}));
    // Cleared so that no later call on this fixture's recorder runs a lambda referring to this
    // test body's locals.
    microphone->scriptStart(nullptr);
    microphone->scriptStop(nullptr);
}

// AUDIO_INPUT_UNSPECIFIED has no recorder among the two, so no recorder call is made, yet the
// state still reaches capturing.
TEST_F(CaptureCoordinatorTest, AnInputWithoutRecorderIsLoggedAndCaptureRunsWithNone) {
    ASSERT_TRUE(start({AUDIO_INPUT_UNSPECIFIED}));

    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kCapturing}));
    EXPECT_EQ(calls->all(), std::vector<std::string>{});
    const auto lines = LogCapture::shared().of("AudioCaptureCoordinator");
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one line, at error level and with no metadata, names the input without a recorder.
    EXPECT_EQ(lines[0].level, ZPInstrumentation::Level::error);
    EXPECT_EQ(lines[0].message, "No available recorder for input type: unspecified");
    EXPECT_FALSE(lines[0].metadata.has_value());

    window();
    ASSERT_TRUE(stop());
    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kCapturing, kStopping, kNot}));
}

// The microphone comes first by set order, so its failure ends the start before the speaker is
// reached.
TEST_F(CaptureCoordinatorTest, FirstRecorderFailingToStartFailsTheStartWithThePublishedError) {
    microphone->scriptStart(fails(kMicBroke));

    const auto result = start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER});

    ASSERT_FALSE(result);
    // The start failure is published as an error between startingCapture and the return to
    // notCapturing.
    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kStartFailed, kNot}));
    ASSERT_EQ(published.errors().size(), 1u);
    // The published error and the returned one are the same value, wrapping the recorder's error
    // as its only underlying error.
    EXPECT_EQ(published.errors()[0], result.error());
    EXPECT_EQ(result.error().underlyingErrors, std::vector{kMicBroke});
    EXPECT_EQ(result.error().localizedDescription(),
              "Unable to start capturing for every requested audio recorder: Mic broke");
    // The speaker, later in the list, was never started.
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.start"}));
    EXPECT_EQ(coordinatorLogMessages(),
              (std::vector<std::string>{"Error starting audio recorders"}));
    // The log line carries an "errors" metadata entry whose text includes the recorder's message.
    const auto line = LogCapture::shared().of("AudioCaptureCoordinator").at(0);
    ASSERT_TRUE(line.metadata && line.metadata->find("errors"));
    EXPECT_NE(line.metadata->find("errors")->text().find("Mic broke"), std::string::npos);

    // Both stay active, so the next start stops both before starting again.
    EXPECT_TRUE(coordinator->isMicrophoneCaptureOn());
    EXPECT_TRUE(coordinator->isSpeakerCaptureOn());
    microphone->scriptStart(nullptr);
    calls->clear();
    // The leftover active recorders are stopped in set order before either is started again.
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.stop", "speaker.stop",
                                                      "microphone.start", "speaker.start"}));
}

// The speaker fails after the microphone has started, so the start rolls back by stopping the
// microphone only.
TEST_F(CaptureCoordinatorTest, LaterRecorderFailingToStartStopsTheOnesAlreadyStarted) {
    speaker->scriptStart(fails(kStreamGone));

    const auto result = start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER});

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 0);
    EXPECT_EQ(result.error().underlyingErrors, std::vector{kStreamGone});
    EXPECT_EQ(calls->all(),
              (std::vector<std::string>{"microphone.start", "speaker.start", "microphone.stop"}));
    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kStartFailed, kNot}));
}

// A start fails while the microphone is left active, and then the microphone cannot stop either.
TEST_F(CaptureCoordinatorTest, RecorderLeftActiveThatCannotStopFailsTheNextStartWithItsOwnError) {
    speaker->scriptStart(fails(kStreamGone));
    ASSERT_FALSE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    speaker->scriptStart(nullptr);
    microphone->scriptStop(fails(kMicBroke));
    const auto before = published.count();
    calls->clear();

    const auto result = start({AUDIO_INPUT_SPEAKER});

    ASSERT_FALSE(result);
    // The stop failure is returned as it is, not wrapped in the coordinator's start error.
    EXPECT_EQ(result.error(), kMicBroke);
    // Only startingCapture and notCapturing appear after the count: no error event is published
    // for this failure.
    EXPECT_EQ(published.eventsAfter(before), (std::vector{kStarting, kNot}));
    // The failing stop ends the request: neither speaker.stop nor any start follows it.
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.stop"}));
}

TEST_F(CaptureCoordinatorTest, StopDeliversThePartlyFilledLastWindowBeforeNotCapturing) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    const auto before = published.count();

    // 3200 frames at 16 kHz fill the 200 ms window exactly; as 16-bit samples that is the "data
    // 6400" chunk.
    microphone->push(constant(mono16k(), 3200, 0.25f));
    window();
    // 1000 frames are a partial window; they come out as "data 2000" during the stop, after
    // stoppingCapture and before notCapturing.
    microphone->push(constant(mono16k(), 1000, 0.25f));
    calls->clear();
    ASSERT_TRUE(stop());

    EXPECT_EQ(published.eventsAfter(before),
              (std::vector<std::string>{"data 6400", kStopping, "data 2000", kNot}));
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.stop", "speaker.stop"}));
    EXPECT_FALSE(coordinator->isMicrophoneCaptureOn());
    EXPECT_FALSE(coordinator->isSpeakerCaptureOn());
    // Every chunk carries its audio in data() only; the mono_audio field stays empty.
    for (const auto& payload : published.payloads())
        EXPECT_TRUE(payload.mono_audio().empty());
}

TEST_F(CaptureCoordinatorTest, BuffersArrivingBeforeTheStartAndAfterTheStopAreNotCollected) {
    // Pushed before start, this buffer is not in any chunk, and neither is the one pushed after
    // the stop.
    microphone->push(constant(mono16k(), 3200, 0.25f));
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    ASSERT_TRUE(stop());
    microphone->push(constant(mono16k(), 3200, 0.25f));
    window();

    EXPECT_EQ(published.events(), (std::vector{kNot, kStarting, kCapturing, kStopping, kNot}));
}

// One window of interleaved microphone and system-audio buffers gives one
// chunk: the chosen source's buffers, concatenated in arrival order.
struct ChoiceCase {
    std::string what;
    // The levels of the two system-audio buffers, each interleaved after a microphone buffer.
    float systemLevels[2];
    // A level of 0.25 becomes 8192 as a 16-bit sample (0.25 × 32768) and 0.5 becomes 16384.
    std::int16_t expected[2];  // the first and the second half of the chunk
};
void PrintTo(const ChoiceCase& param, std::ostream* out) {
    *out << param.what;
}

class WindowChoice : public CaptureCoordinatorTest,
                     public testing::WithParamInterface<ChoiceCase> {};

// Each push is 800 frames (50 ms); each source supplies 1600 frames, and the chunk holds exactly
// 1600 samples, so one source is kept rather than both or a mix.
TEST_P(WindowChoice, KeepsOneSourceInArrivalOrder) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    microphone->push(constant(mono16k(), 800, 0.25f));
    speaker->push(constant(mono16k(), 800, GetParam().systemLevels[0]));
    microphone->push(constant(mono16k(), 800, 0.5f));
    speaker->push(constant(mono16k(), 800, GetParam().systemLevels[1]));
    window();

    const auto payloads = published.payloads();
    ASSERT_EQ(payloads.size(), 1u);
    const auto samples = samplesOf(payloads[0]);
    ASSERT_EQ(samples.size(), 1600u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A tolerance of one step allows for rounding in the float-to-int16 conversion.
        ASSERT_NEAR(samples[i], GetParam().expected[i < 800 ? 0 : 1], 1) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowChoice,
    testing::Values(
        ChoiceCase{"silent system audio gives the microphone", {0.0f, 0.004f}, {8192, 16384}},
        ChoiceCase{"speaking system audio is kept", {0.1f, 0.2f}, {3277, 6553}}),
    zp::test::NameFromWhat{});

TEST_F(CaptureCoordinatorTest, EmptyWindowsPublishNothingAndCaptureGoesOn) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    const auto before = published.count();

    // One second is five empty windows, and none of them publishes a chunk.
    clock->advance(1s);
    EXPECT_EQ(published.eventsAfter(before), std::vector<std::string>{});

    // 320 frames are 20 ms, published as "data 640" by the next window.
    microphone->push(constant(mono16k(), 320, 0.25f));
    window();
    EXPECT_EQ(published.eventsAfter(before), std::vector<std::string>{"data 640"});
}

// A window that cannot be processed ends the output of that capture: its
// error is published, the state stays CAPTURING and no data follows until a
// stop and a new start.
struct PipelineErrorCase {
    std::string what;
    std::function<void(ScriptedRecorder& speaker, ScriptedRecorder& microphone)> pushBadWindow;
    // The rendered error event expected from the bad window: domain and code.
    std::string expectedError;
};
void PrintTo(const PipelineErrorCase& param, std::ostream* out) {
    *out << param.what;
}

class PipelineError : public CaptureCoordinatorTest,
                      public testing::WithParamInterface<PipelineErrorCase> {};

TEST_P(PipelineError, EndsTheOutputUntilTheNextStart) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    const auto before = published.count();

    GetParam().pushBadWindow(*speaker, *microphone);
    window();
    // The bad window publishes only its error, with no data and no state change.
    EXPECT_EQ(published.eventsAfter(before), std::vector{GetParam().expectedError});

    // A full window after the error still publishes nothing.
    microphone->push(constant(mono16k(), 3200, 0.25f));
    window();
    EXPECT_EQ(published.eventsAfter(before), std::vector{GetParam().expectedError});

    ASSERT_TRUE(stop());
    // The stop still goes through stoppingCapture to notCapturing after the error.
    EXPECT_EQ(published.eventsAfter(before),
              (std::vector{GetParam().expectedError, kStopping, kNot}));

    // A fresh start restores data output; one full window gives "data 6400" again.
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    microphone->push(constant(mono16k(), 3200, 0.25f));
    window();
    EXPECT_EQ(published.eventsAfter(before),
              (std::vector<std::string>{GetParam().expectedError, kStopping, kNot, kStarting,
                                        kCapturing, "data 6400"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineError,
    testing::Values(
        // At 1 Hz the converted buffer would be larger than any the platform makes.
        PipelineErrorCase{"conversion fails",
                          [](ScriptedRecorder& speaker, ScriptedRecorder&) {
                              speaker.push(constant(*Format::standard(1, 1), 20000, 0.5f));
                          },
                          std::string("error ") + BufferConversionError::domain + " 0"},
        PipelineErrorCase{"grouping fails on a buffer without float samples",
                          [](ScriptedRecorder&, ScriptedRecorder& microphone) {
                              // A 16-bit integer format at 16 kHz; the grouping step expects float
                              // samples and reports code 9 of BufferCombinationError's domain.
                              microphone.push(constant(
                                  *Format::create(CommonFormat::int16, 16000, 1, false), 480, 7));
                          },
                          std::string("error ") + BufferCombinationError::domain + " 9"}),
    zp::test::NameFromWhat{});

// A headset plugged in mid-meeting: the microphone's tap is reinstalled in
// the new device's format, so one window holds buffers of both. That window
// carries both devices' audio, and the windows after it come as before.
TEST_F(CaptureCoordinatorTest, AWindowInWhichTheMicrophoneChangesFormatKeepsBothAndCaptureGoesOn) {
    // 4800 frames at 48 kHz and 4410 frames at 44.1 kHz are each 100 ms, so one push of each fills
    // half a window.
    const Format mono48k = *Format::standard(48000, 1);
    const Format stereo44k = *Format::standard(44100, 2);
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    const auto before = published.count();

    // 100 ms of each device, silent system audio beside them.
    microphone->push(constant(mono48k, 4800, 0.25f));
    // 3200 silent system frames fill the window, so the microphone is the chosen source.
    speaker->push(constant(mono16k(), 3200, 0.0f));
    microphone->push(constant(stereo44k, 4410, 0.5f));
    window();
    // 8820 stereo frames at 44.1 kHz are 200 ms, one full window each time.
    for (int next = 0; next < 2; ++next) {
        microphone->push(constant(stereo44k, 8820, 0.5f));
        window();
    }
    // And back to the first device, in the middle of a window again.
    microphone->push(constant(stereo44k, 4410, 0.5f));
    microphone->push(constant(mono48k, 4800, 0.25f));
    window();

    // Four windows in all, each resampled to 3200 samples at 16 kHz, hence four "data 6400"
    // chunks.
    EXPECT_EQ(published.eventsAfter(before),
              (std::vector<std::string>{"data 6400", "data 6400", "data 6400", "data 6400"}));
    const auto payloads = published.payloads();
    ASSERT_EQ(payloads.size(), 4u);
    // Each device's level in its own half, clear of the resampler's edges.
    const auto expectHalves = [](const AudioData& payload, std::int16_t first,
                                 std::int16_t second) {
        const auto samples = samplesOf(payload);
        // 3200 samples are the 200 ms window; each 100 ms device half is 1600 samples.
        ASSERT_EQ(samples.size(), 3200u);
        // 64 samples at each edge of a half are skipped, and a tolerance of 40 allows for
        // resampling.
        for (std::size_t i = 64; i < 1600 - 64; ++i)
            ASSERT_NEAR(samples[i], first, 40) << "sample " << i;
        for (std::size_t i = 1600 + 64; i < 3200 - 64; ++i)
            ASSERT_NEAR(samples[i], second, 40) << "sample " << i;
    };
    // The first window goes 0.25 then 0.5 (8192, 16384); the last window reverses the devices, so
    // its halves reverse too.
    expectHalves(payloads[0], 8192, 16384);
    expectHalves(payloads[3], 16384, 8192);
    EXPECT_TRUE(published.errors().empty());
}

// The microphone cannot stop while the speaker can; the stop fails and capture stays running.
TEST_F(CaptureCoordinatorTest, RecorderFailingToStopKeepsCaptureRunningAndPublishesNoError) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER}));
    microphone->scriptStop(fails(kMicBroke));
    const auto before = published.count();
    calls->clear();

    const auto result = stop();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().domain, AudioCoordinatorError::domain);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().underlyingErrors, std::vector{kMicBroke});
    EXPECT_EQ(result.error().localizedDescription(),
              "Unable to pause capturing for every requested audio recorder: Mic broke");
    // The state goes to stoppingCapture and then back to capturing, not to notCapturing.
    EXPECT_EQ(published.eventsAfter(before), (std::vector{kStopping, kCapturing}));
    // The failure did not keep the speaker from being stopped.
    EXPECT_EQ(calls->all(), (std::vector<std::string>{"microphone.stop", "speaker.stop"}));
    EXPECT_EQ(coordinatorLogMessages(),
              (std::vector<std::string>{"Error stopping audio recorders"}));
    // Both recorders still report capture on, even though the speaker's stop was called.
    EXPECT_TRUE(coordinator->isMicrophoneCaptureOn());
    EXPECT_TRUE(coordinator->isSpeakerCaptureOn());

    // The pipeline still runs, and a later stop can succeed.
    microphone->push(constant(mono16k(), 320, 0.25f));
    window();
    microphone->scriptStop(nullptr);
    ASSERT_TRUE(stop());
    EXPECT_EQ(published.eventsAfter(before),
              (std::vector<std::string>{kStopping, kCapturing, "data 640", kStopping, kNot}));
}

TEST_F(CaptureCoordinatorTest, RecorderErrorsReachTheErrorPublisherOnly) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    const auto before = published.count();

    microphone->publishError(kMicBroke);
    // The speaker was not started, yet its error is still passed on as an error event.
    speaker->publishError(kStreamGone);  // not active, passed on all the same

    EXPECT_EQ(published.eventsAfter(before),
              (std::vector<std::string>{"error AudioEngineMicRecorderError 2",
                                        "error SCStreamErrorDomain -3815"}));
    EXPECT_EQ(published.errors(), (std::vector{kMicBroke, kStreamGone}));
}

// A subscriber joining after the start gets the current state replayed at once, not the history.
TEST_F(CaptureCoordinatorTest, ALateSubscriberFirstReceivesTheCurrentState) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));

    std::vector<CaptureState> states;
    // The handle keeps this subscription alive for the rest of the test.
    auto handle =
        coordinator->captureState().sink([&](CaptureState state) { states.push_back(state); });
    EXPECT_EQ(states, std::vector{zephandor::harbor::audio::CAPTURE_STATE_CAPTURING});
}

TEST_F(CaptureCoordinatorTest, NothingIsDeliveredOnceTheCoordinatorIsGone) {
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));
    microphone->push(constant(mono16k(), 320, 0.25f));
    const auto before = published.count();

    // Dropping the last reference ends delivery for buffers pushed before and after it.
    coordinator.reset();
    window();
    microphone->push(constant(mono16k(), 320, 0.25f));
    window();

    EXPECT_EQ(published.eventsAfter(before), std::vector<std::string>{});
    // No scheduled work is left on the clock once the coordinator is gone.
    EXPECT_EQ(clock->pendingCount(), 0u);
}

// A window of zero, a negative window and the largest int64 are all refused with invalid_argument,
// as is a null recorder in the list.
TEST(CaptureCoordinatorCreation, RefusesAWindowThatIsNoDurationAndANullRecorder) {
    const auto clock = std::make_shared<VirtualScheduler>();
    for (const std::int64_t milliseconds :
         {std::int64_t{0}, std::int64_t{-200}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_THROW(AudioCaptureCoordinator(milliseconds, {}, clock), std::invalid_argument)
            << milliseconds;
    }
    EXPECT_THROW(AudioCaptureCoordinator(200, {nullptr}, clock), std::invalid_argument);
}

// 4 threads × 50 buffers × 160 frames × 2 bytes gives 64000 bytes expected across all chunks.
TEST_F(CaptureCoordinatorTest, BuffersPushedFromSeveralThreadsAreAllDelivered) {
    constexpr int kThreads = 4;
    constexpr int kBuffersEach = 50;
    constexpr std::uint32_t kFrames = 160;
    ASSERT_TRUE(start({AUDIO_INPUT_MICROPHONE}));

    // Each pusher decrements this after its last push; windows are cut until all four are done.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&] {
            for (int i = 0; i < kBuffersEach; ++i)
                microphone->push(constant(mono16k(), kFrames, 0.25f));
            --running;
        });
    }
    // Windows are cut while the buffers arrive.
    while (running > 0)
        window();
    for (auto& pusher : pushers)
        pusher.join();
    // The stop delivers whatever the last partial window holds, so the total byte count includes
    // it.
    ASSERT_TRUE(stop());

    std::size_t bytes = 0;
    for (const auto& payload : published.payloads())
        bytes += payload.data().size();
    EXPECT_EQ(bytes, std::size_t{kThreads} * kBuffersEach * kFrames * 2);
    EXPECT_EQ(published.events().back(), kNot);
}

// The one run in real time, on the coordinator's own serial collect queue.
TEST(CaptureCoordinatorRealTime, EveryFramePushedDuringCaptureArrivesBeforeNotCapturing) {
    constexpr int kBuffers = 40;
    constexpr std::uint32_t kFrames = 160;  // 10 ms each
    auto calls = std::make_shared<CallLog>();
    auto microphone = std::make_shared<ScriptedRecorder>("microphone", AUDIO_INPUT_MICROPHONE,
                                                         SpeechSource::me, calls);
    // No scheduler is passed here, so windows of 20 ms are cut on the coordinator's own queue in
    // real time.
    auto coordinator = std::make_shared<AudioCaptureCoordinator>(20, recordersOf({microphone}));
    Published published;
    platform::reactive::CancellableSet keep;
    published.subscribe(*coordinator, keep);

    ASSERT_TRUE(coordinator->startAudioCapture({AUDIO_INPUT_MICROPHONE}));
    // 40 buffers of 10 ms each are pushed 2 ms apart, faster than real time, so windows and pushes
    // overlap.
    std::thread pusher([&] {
        for (int i = 0; i < kBuffers; ++i) {
            microphone->push(constant(mono16k(), kFrames, 0.25f));
            std::this_thread::sleep_for(2ms);
        }
    });
    pusher.join();
    // The stop has to flush the last partial window before notCapturing, or the byte total below
    // would come up short.
    ASSERT_TRUE(coordinator->stopAudioCapture());

    std::size_t bytes = 0;
    for (const auto& payload : published.payloads())
        bytes += payload.data().size();
    // 40 × 160 frames × 2 bytes gives 12800 bytes.
    EXPECT_EQ(bytes, std::size_t{kBuffers} * kFrames * 2);
    const auto events = published.events();
    // At least the three start events plus stoppingCapture and the final notCapturing.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(std::vector(events.begin(), events.begin() + 3),
              (std::vector{kNot, kStarting, kCapturing}));
    EXPECT_EQ(events.back(), kNot);
    // Every data event is delivered on a thread other than this test's thread.
    for (const auto& thread : published.dataThreads()) {
        EXPECT_NE(thread, std::this_thread::get_id()) << "data is delivered on the collect queue";
    }
    // Cancels the subscriptions while the coordinator and Published are still alive.
    keep.clear();
}

}  // namespace
}  // namespace ZPAudioCapture::test
