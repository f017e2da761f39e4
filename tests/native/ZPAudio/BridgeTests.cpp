// The bridge through its four C functions, as the shell calls them, on the
// simulated platform and a scripted coordinator.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "BridgeHarness.hpp"
#include "support/CaseName.hpp"

namespace ZPAudio::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using zp::test::fromHex;

// Requests, in the wire format.
const std::string kStartMicrophoneAndSpeaker = "0A 04 0A 02 01 02";
const std::string kStartMicrophone = "0A 03 0A 01 01";
// These are hex texts. send turns them into bytes with fromHex, and the tests compare updates
// through UpdateRecorder::hex, so each constant has to be spelled the way toHex writes bytes.
const std::string kStop = "12 00";
const std::string kCheckSpeaker = "1A 00";
const std::string kCheckMicrophone = "22 00";
const std::string kPromptSpeaker = "2A 00";
const std::string kPromptMicrophone = "32 00";

// Updates.
const std::string kNotCapturing = "20 03";
// A start that gets going yields kStartingCapture and then kCapturing; a stop yields
// kStoppingCapture and then kNotCapturing, as StopWaitsForTheRunningStart traces.
const std::string kStartingCapture = "20 02";
const std::string kCapturing = "20 01";
const std::string kStoppingCapture = "20 04";
// Permission updates from the poll and from explicit checks. PermissionStatesMapToTheirReports
// maps microphone authorizations 1 and 2 to kMicrophoneDenied and 3 to kMicrophoneGranted.
const std::string kMicrophoneGranted = "08 03";
const std::string kMicrophoneDenied = "08 02";
const std::string kSpeakerGranted = "10 02";
const std::string kSpeakerDenied = "10 01";

// Expected user text for a speaker-recorder error with code 1; codes 0 and 2 of that domain carry
// none.
const std::string kRestartText =
    "There was a problem due to a known issue in macOS. We have filed a report to Apple.\n\n"
    "You will need to restart your computer to resume capture.";
// Expected user text for kMicrophoneDeniedError, whether it is published alone or found inside a
// failed start.
const std::string kMicrophoneText =
    "Microphone recording permissions have been declined. Enable by searching for \"Allow "
    "Microphone\" in System Settings.";
// Expected user text for an SCStreamErrorDomain error with code -3801 whose description holds "The
// user declined", matched case-sensitively and only in that domain.
const std::string kSpeakerText =
    "Speaker recording permissions have been declined. Enable by searching for \"Allow System "
    "Audio\" in System Settings, then restart Zephandor.";

// Built from domain, code, description and two empty trailing members; coordinatorError fills the
// last of these with underlying errors.
const platform::Error kMicrophoneDeniedError{
    "ZPAudioCapture.AudioEngineMicRecorderError", 0, "Microphone permissions are denied.", {}, {}};
// Carries no user text of its own. A failed stop with it alone yields an empty user message, and
// in a list the next error's text is taken instead.
const platform::Error kMissingTapError{
    "ZPAudioCapture.AudioEngineError", 3, "Missing tap.", {}, {}};

// Every test goes through this setup: it loads the bridge, installs the script, points
// XDG_STATE_HOME at a per-process directory and registers the log recorder. Derived fixtures
// change only installation().
class BridgeTest : public testing::Test {
  protected:
    // Leaked: the bridge keeps calling them until the process ends.
    static UpdateRecorder& updates() {
        // Never deleted, so the userData pointer held by the bridge stays valid for the rest of
        // the process, even after the test ends.
        static auto* const recorder = new UpdateRecorder;
        return *recorder;
    }
    // Like updates(): registered in SetUp and never unregistered, so it is never deleted either.
    static LineRecorder& logs() {
        static auto* const recorder = new LineRecorder;
        return *recorder;
    }

    // Read once in SetUp, before any callback is registered. SharedCoordinatorBridgeTest turns off
    // the scripted coordinator and RealClockBridgeTest turns off the virtual poll clock.
    virtual BridgeScript::Installation installation() const { return {}; }

    void SetUp() override {
        // Marks that a fixture was already set up in this process. Any later fixture skips before
        // it touches the library, because the bridge state it would meet is not fresh.
        static bool used = false;
        if (used)
            GTEST_SKIP() << "needs a process of its own: run through ctest or one --gtest_filter";
        used = true;

        // loadLibrary caches its first result, so a load that failed shows up here only as a null
        // handle.
        lib_ = &loadLibrary(ZP_AUDIO_TESTING_LIBRARY);
        // The streamed message is built only when the assertion fails, and dlerror then reports
        // why dlopen failed.
        ASSERT_NE(lib_->handle, nullptr) << dlerror();
        // A null pointer means dlsym found no symbol of that name, and calling through it later
        // would crash.
        ASSERT_TRUE(lib_->sendAudioRequest && lib_->observeAudioResponses &&
                    lib_->getConfigurationJSON && lib_->observeLogs && lib_->script);
        // installation() chooses the coordinator and the poll clock. This happens before observe()
        // or the log callback, so the bridge's first actions already meet the scripted platform.
        script_ = lib_->script();
        script_->install(installation());

        // Keyed by process id, so each test process gets its own directory.
        // AHugeErrorDescriptionIsCutInTheLogLine reads the log file back from under it.
        stateHome_ = std::filesystem::temp_directory_path() /
                     ("zp-audio-bridge-" + std::to_string(::getpid()));
        std::filesystem::create_directories(stateHome_);
        ::setenv("XDG_STATE_HOME", stateHome_.c_str(), 1);
        // Registered in SetUp, so every line from the test's first step onward reaches logs().
        lib_->observeLogs(&LineRecorder::callback, &logs());
    }

    // flushLogs runs first so that pending lines reach the callback and the file before the
    // directory is removed.
    void TearDown() override {
        if (script_ != nullptr)
            script_->flushLogs();
        // Empty when SetUp skipped or stopped before creating the directory; nothing is removed
        // then. The error_code overload keeps a failed removal from throwing here.
        if (!stateHome_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(stateHome_, ignored);
        }
    }

    // The first registration in the process delivers the capture state on this thread before
    // returning, so updates() already holds kNotCapturing afterwards.
    void observe() { lib_->observeAudioResponses(&UpdateRecorder::callback, &updates()); }
    // Library::send passes the decoded string's own length as the request length.
    void send(const std::string& hex) { lib_->send(fromHex(hex)); }

    // Waits for `count` updates in all, then a moment for any that should not come.
    std::vector<std::string> updatesAfterWaitingFor(std::size_t count) {
        // The printed hex list is built only on a timeout, to show what did arrive.
        EXPECT_TRUE(updates().waitForCount(count)) << testing::PrintToString(updates().hex());
        // Returns every update, not just the first `count`, so a caller's size assertion catches
        // any extra update that arrived during the flush.
        script_->flushLogs();
        return updates().hex();
    }

    const Library* lib_ = nullptr;
    BridgeScript* script_ = nullptr;
    std::filesystem::path stateHome_;
};

// No wait is needed here: registration sends the state synchronously on the registering thread,
// and the size is checked at once.
TEST_F(BridgeTest, FirstUpdateIsTheCaptureStateAndArrivesBeforeRegistrationReturns) {
    observe();
    auto delivered = updates().updates();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(zp::test::toHex(delivered[0].bytes), kNotCapturing);
    EXPECT_EQ(delivered[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(logs().waitFor("]: Observing audio responses"));
    EXPECT_TRUE(logs().waitFor("]: Audio capture state changed [state=notCapturing]"));
}

// Traced on the virtual clock: nothing happens at 1999 ms; the first poll at 2000 ms sends
// microphone then speaker; later polls send only what changed.
TEST_F(BridgeTest, FirstPollReportsMicrophoneThenSpeakerAndLaterPollsOnlyChanges) {
    observe();
    script_->advancePollClock(std::chrono::milliseconds(1999));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing));

    script_->advancePollClock(std::chrono::milliseconds(1));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kMicrophoneGranted, kSpeakerGranted));
    EXPECT_TRUE(logs().waitFor("]: Microphone permissions changed [state=granted]"));
    EXPECT_TRUE(logs().waitFor("]: Speaker permissions changed [state=granted]"));

    // Neither state changed, so the polls in these four seconds add nothing and the count stays at
    // 3.
    script_->advancePollClock(std::chrono::seconds(4));
    EXPECT_EQ(updates().hex().size(), 3u);

    // Authorization 2 maps to denied, so the next poll reports the microphone alone.
    script_->setMicrophoneAuthorization(2);
    script_->advancePollClock(std::chrono::seconds(2));
    EXPECT_THAT(updates().hex(),
                ElementsAre(kNotCapturing, kMicrophoneGranted, kSpeakerGranted, kMicrophoneDenied));
}

TEST_F(BridgeTest, ExplicitChecksReportEvenWithoutChange) {
    observe();
    // Sending the same check twice still reports twice, unlike the poll, which reports only
    // changes.
    send(kCheckMicrophone);
    send(kCheckMicrophone);
    send(kCheckSpeaker);
    // Explicit checks run on the caller's thread, before the request returns.
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kMicrophoneGranted, kMicrophoneGranted,
                                             kSpeakerGranted));
    for (const auto& update : updates().updates())
        EXPECT_EQ(update.thread, std::this_thread::get_id());
    EXPECT_TRUE(logs().waitFor("]: Received check microphone permissions request", 2));
    EXPECT_TRUE(logs().waitFor("]: Microphone permissions changed [state=granted]", 2));
    EXPECT_TRUE(logs().waitFor("]: Received check speaker permissions request"));
}

// The check stores notRequested while no observer exists. The first poll then finds the microphone
// unchanged and reports only the speaker.
TEST_F(BridgeTest, CheckWithoutObserverStoresItsStateForThePoll) {
    script_->setMicrophoneAuthorization(0);
    send(kCheckMicrophone);
    EXPECT_TRUE(logs().waitFor("]: Microphone permissions changed [state=notRequested]"));
    observe();
    script_->advancePollClock(std::chrono::seconds(2));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kSpeakerGranted));
}

// 7 lies outside the mapped authorization values: neither the check nor the poll reports the
// microphone, and no change is logged for it.
TEST_F(BridgeTest, AuthorizationOutsideTheTableDoesNothing) {
    observe();
    script_->setMicrophoneAuthorization(7);
    send(kCheckMicrophone);
    script_->advancePollClock(std::chrono::seconds(2));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kSpeakerGranted));
    script_->flushLogs();
    EXPECT_THAT(logs().matching("Microphone permissions changed"), IsEmpty());
}

// Each check reports even when the value repeats, so 1 and 2 give two kMicrophoneDenied updates in
// a row.
TEST_F(BridgeTest, PermissionStatesMapToTheirReports) {
    observe();
    const std::pair<int, std::string> table[] = {
        {0, "08 01"}, {1, kMicrophoneDenied}, {2, kMicrophoneDenied}, {3, kMicrophoneGranted}};
    std::vector<std::string> expected{kNotCapturing};
    for (const auto& [status, update] : table) {
        script_->setMicrophoneAuthorization(status);
        send(kCheckMicrophone);
        expected.push_back(update);
    }
    // Without screen-capture permission, the speaker check reports kSpeakerDenied.
    script_->setScreenCaptureAllowed(false);
    send(kCheckSpeaker);
    expected.push_back(kSpeakerDenied);
    EXPECT_EQ(updates().hex(), expected);
}

TEST_F(BridgeTest, FailedStartReportsItsErrorTwiceAroundTheStates) {
    observe();
    // The next start fails with both errors. The bridge then sends starting, the error,
    // notCapturing and the same error again: five updates counting the first state.
    script_->queueStartFailure({kMissingTapError, kMicrophoneDeniedError});
    send(kStartMicrophone);
    auto all = updatesAfterWaitingFor(5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[1], kStartingCapture);
    EXPECT_EQ(all[3], kNotCapturing);
    // The error sent after the state falls back is byte-for-byte the one sent before it.
    EXPECT_EQ(all[2], all[4]);
    // The message joins both descriptions with a comma after a fixed prefix, and the code is 0.
    // The user text is the microphone one, because the missing-tap error has none.
    auto error = captureErrorOf(fromHex(all[2]));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error,
              (CaptureErrorContent{"Unable to start capturing for every requested audio recorder: "
                                   "Missing tap.,Microphone permissions are denied.",
                                   0, kMicrophoneText}));

    // All four on the start operation's thread, not the caller's.
    auto delivered = updates().updates();
    // Index 1 is the starting state. These updates come from another thread, so they are read only
    // after the wait in updatesAfterWaitingFor.
    EXPECT_NE(delivered[1].thread, std::this_thread::get_id());
    for (std::size_t i = 2; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i].thread, delivered[1].thread);

    EXPECT_TRUE(logs().waitFor("]: Audio capture error [error=Unable to start capturing"));
    EXPECT_TRUE(logs().waitFor("]: Error starting audio capture [error=Unable to start capturing"));
}

TEST_F(BridgeTest, FailedStopReportsOneError) {
    observe();
    script_->queueStopFailure({kMissingTapError});
    send(kStartMicrophoneAndSpeaker);
    send(kStop);
    // The start succeeds and the stop fails. Stopping falls back to capturing, and then exactly
    // one error follows, with code 1 and no user text.
    auto all = updatesAfterWaitingFor(6);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_THAT(
        std::vector<std::string>(all.begin(), all.begin() + 5),
        ElementsAre(kNotCapturing, kStartingCapture, kCapturing, kStoppingCapture, kCapturing));
    auto error = captureErrorOf(fromHex(all[5]));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, (CaptureErrorContent{
                          "Unable to pause capturing for every requested audio recorder: Missing "
                          "tap.",
                          1, ""}));
    EXPECT_TRUE(logs().waitFor("]: Error stopping audio capture [error=Unable to pause"));
    // A failed stop logs only its own line; the generic capture-error line does not appear.
    EXPECT_THAT(logs().matching("Audio capture error"), IsEmpty());
}

// The published bytes arrive at the end of the update exactly as given.
TEST_F(BridgeTest, AudioDataPassesThroughUnchanged) {
    observe();
    script_->publishAudioData("abc");
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, "1A 05 12 03 61 62 63"));
}

// A second registration replaces the callback but neither subscribes again nor resends the state.
// Everything after it goes only to the new recorder.
TEST_F(BridgeTest, ReRegistrationOnlyRedirects) {
    observe();
    static auto* const redirectedRecorder = new UpdateRecorder;  // leaked: registered for good
    UpdateRecorder& second = *redirectedRecorder;
    lib_->observeAudioResponses(&UpdateRecorder::callback, &second);
    EXPECT_THAT(second.hex(), IsEmpty());  // the state is not sent again

    script_->publishError(kMicrophoneDeniedError);
    script_->advancePollClock(std::chrono::seconds(2));
    auto redirected = second.hex();
    ASSERT_EQ(redirected.size(), 3u);  // one subscription, one poll
    EXPECT_TRUE(captureErrorOf(fromHex(redirected[0])));
    EXPECT_EQ(redirected[1], kMicrophoneGranted);
    EXPECT_EQ(redirected[2], kSpeakerGranted);
    // The first recorder got nothing after the redirect.
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing));
    EXPECT_TRUE(logs().waitFor("]: Observing audio responses", 2));
    // Both registrations log "Observing", but only the first logs a state change.
    EXPECT_EQ(logs().matching("Audio capture state changed").size(), 1u);
}

// Two registrations race. Together the recorders hold exactly two updates, which shows there was a
// single subscription.
TEST_F(BridgeTest, SimultaneousFirstRegistrationsSubscribeOnce) {
    static auto* const other = new UpdateRecorder;  // leaked: registered for good
    // The racer may register before or after observe(), so the test does not fix which recorder
    // receives which update.
    std::thread racer([&] { lib_->observeAudioResponses(&UpdateRecorder::callback, other); });
    observe();
    racer.join();
    script_->publishError(kMissingTapError);
    // One subscription: the state once and the error once, to whichever
    // callback was registered at that moment.
    auto all = updates().hex();
    auto more = other->hex();
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), kNotCapturing), 1);
    EXPECT_EQ(all.size(), 2u);
}

// The JSON is built at each call: the granted key appears only while screen capture is allowed.
// Library::configuration frees each returned string.
TEST_F(BridgeTest, ConfigurationFollowsTheScreenCaptureGrantAtEachCall) {
    script_->setScreenCaptureAllowed(false);
    EXPECT_EQ(lib_->configuration(), R"({"channelCount":1,"requiresScreenCaptureForAudio":true})");
    script_->setScreenCaptureAllowed(true);
    EXPECT_EQ(lib_->configuration(), R"({"channelCount":1,"requiresScreenCaptureForAudio":true,)"
                                     R"("grantedScreenCapturePermissions":true})");
}

TEST_F(BridgeTest, RequestBufferMayBeFreedAtOnce) {
    observe();
    // With the start held, each buffer is overwritten and freed while the start still runs. The
    // start still sees inputs 1 and 2 and the stop still runs once, so each request was used whole
    // before sendAudioRequest returned.
    script_->holdStarts(true);
    for (const auto& hex : {kStartMicrophoneAndSpeaker, kStop}) {
        auto bytes = fromHex(hex);
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(buffer, bytes.data(), bytes.size());
        lib_->sendAudioRequest(buffer, static_cast<std::int64_t>(bytes.size()));
        std::memset(buffer, 0xFF, bytes.size());
        std::free(buffer);
    }
    // The held start must be reached; the stop queued behind it runs only after release.
    ASSERT_TRUE(script_->waitForHeldStart(10));
    script_->holdStarts(false);
    ASSERT_TRUE(eventually([&] { return script_->stopCalls() == 1; }));
    EXPECT_THAT(script_->startCalls(), ElementsAre(ElementsAre(1, 2)));
}

// Both request calls return while the start is held, and the call log shows the start and the stop
// finishing in order, never overlapping.
TEST_F(BridgeTest, StopWaitsForTheRunningStart) {
    observe();
    script_->holdStarts(true);
    send(kStartMicrophone);
    send(kStop);
    ASSERT_TRUE(script_->waitForHeldStart(10));
    // The request calls returned while the start still runs.
    EXPECT_THAT(script_->callLog(), ElementsAre("start"));
    script_->holdStarts(false);
    // Polled because "start done", "stop" and "stop done" happen on other threads after the
    // release.
    ASSERT_TRUE(eventually([&] { return script_->callLog().size() == 4; }));
    EXPECT_THAT(script_->callLog(), ElementsAre("start", "start done", "stop", "stop done"));
    EXPECT_TRUE(updates().waitForCount(5));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kStartingCapture, kCapturing,
                                             kStoppingCapture, kNotCapturing));
}

// The log shows inputs in the order received, with duplicates kept and unknown numbers written as
// UNRECOGNIZED(n). The start itself receives each number once.
TEST_F(BridgeTest, StartInputsAreLoggedAsReceivedAndStartedAsASet) {
    observe();
    send("0A 00");                 // no inputs
    send("0A 05 0A 03 01 01 07");  // a duplicate and a number without a name
    ASSERT_TRUE(eventually([&] { return script_->startCalls().size() == 2; }));
    EXPECT_THAT(script_->startCalls(), ElementsAre(IsEmpty(), ElementsAre(1, 7)));
    EXPECT_TRUE(logs().waitFor("]: Received start capturing request [inputs=[]]"));
    EXPECT_TRUE(logs().waitFor(
        "]: Received start capturing request [inputs=[microphone, microphone, UNRECOGNIZED(7)]]"));
}

TEST_F(BridgeTest, EmptyStartSendsNothing) {
    observe();
    send("0A 00");
    // An empty start reaches the coordinator, so the call log grows to two entries, but it sends
    // no update and logs no error.
    ASSERT_TRUE(eventually([&] { return script_->callLog().size() == 2; }));
    script_->flushLogs();
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing));
    EXPECT_THAT(logs().matching("error"), IsEmpty());
}

// Even when the shareable-content request fails, the prompt reports the speaker state (denied
// here) and logs the failure with its description.
TEST_F(BridgeTest, FailedScreenCapturePromptStillReportsTheSpeaker) {
    observe();
    script_->setShareableContentError(
        platform::Error{"SCStreamErrorDomain", -3801, "The user declined TCCs", {}, {}});
    script_->setScreenCaptureAllowed(false);
    send(kPromptSpeaker);
    EXPECT_TRUE(updates().waitForCount(2));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kSpeakerDenied));
    // The prompt makes exactly one shareable-content request.
    EXPECT_EQ(script_->shareableContentRequests(), 1);
    EXPECT_TRUE(logs().waitFor(
        "]: Error requesting screen capture permissions [error=The user declined TCCs]"));
    EXPECT_TRUE(logs().waitFor("]: Received prompt for speaker permissions request"));
}

// Starting from authorization 0, the prompt makes one access request, and a declined answer is
// reported as denied.
TEST_F(BridgeTest, DeclinedMicrophonePromptReportsDenied) {
    observe();
    script_->setMicrophoneAuthorization(0);
    script_->setMicrophoneAccessAnswer(false);
    send(kPromptMicrophone);
    EXPECT_TRUE(updates().waitForCount(2));
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing, kMicrophoneDenied));
    EXPECT_EQ(script_->microphoneAccessRequests(), 1);
    EXPECT_TRUE(logs().waitFor("]: Received prompt for microphone permissions request"));
}

// --- capture errors and their user texts ---

struct ErrorCase {
    // Printed by PrintTo; NameFromWhat builds the case name from it.
    std::string what;
    platform::Error error;
    // What captureErrorOf must read back: the description, the code clamped to the 32-bit range,
    // and the user text.
    CaptureErrorContent expected;
    friend void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.what; }
};

class CaptureErrorTest : public BridgeTest, public testing::WithParamInterface<ErrorCase> {};

// Each published error gives exactly one update after the initial state and one log line with its
// localized description.
TEST_P(CaptureErrorTest, ReachesTheObserverWithCodeAndUserText) {
    observe();
    script_->publishError(GetParam().error);
    ASSERT_EQ(updates().hex().size(), 2u);
    auto content = captureErrorOf(updates().updates()[1].bytes);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, GetParam().expected);
    EXPECT_TRUE(logs().waitFor(
        "]: Audio capture error [error=" + GetParam().error.localizedDescription() + "]"));
}

// Speaker-recorder errors. In the cases below, only code 1 selects kRestartText.
platform::Error sckit(std::int64_t code, std::string description) {
    return {"ZPAudioCapture.SCKitSpeakerRecorderError", code, std::move(description), {}, {}};
}
platform::Error stream(std::int64_t code, std::string description) {
    return {"SCStreamErrorDomain", code, std::move(description), {}, {}};
}
// Code 0 and description "Unable to start", wrapping `errors`. It takes its user text from the
// first of them that has one.
platform::Error coordinatorError(std::vector<platform::Error> errors) {
    return {"ZPAudioCapture.AudioCoordinatorError", 0, "Unable to start", {}, std::move(errors)};
}

// The cases cover the user-text rules: by domain, code and description, and the first text in a
// coordinator list. An empty description is replaced by a generic one naming the domain and code.
// Codes are clamped: 1<<40 becomes INT32_MAX and -(1<<40) becomes INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CaptureErrorTest,
    testing::Values(
        ErrorCase{"speaker start timed out", sckit(1, "Timed out"), {"Timed out", 1, kRestartText}},
        ErrorCase{"speaker setup error", sckit(0, "Setup failed"), {"Setup failed", 0, ""}},
        ErrorCase{"speaker stopped without error", sckit(2, "Stopped"), {"Stopped", 2, ""}},
        ErrorCase{"microphone permissions",
                  kMicrophoneDeniedError,
                  {"Microphone permissions are denied.", 0, kMicrophoneText}},
        ErrorCase{"stream declined by the user",
                  stream(-3801, "The user declined TCCs for capture"),
                  {"The user declined TCCs for capture", -3801, kSpeakerText}},
        ErrorCase{"declined text is case sensitive",
                  stream(-3801, "the user declined"),
                  {"the user declined", -3801, ""}},
        ErrorCase{"other stream error",
                  stream(-3815, "No capture source"),
                  {"No capture source", -3815, ""}},
        ErrorCase{"declined text in another domain",
                  platform::Error{"Other", 5, "The user declined", {}, {}},
                  {"The user declined", 5, ""}},
        ErrorCase{"coordinator error takes the first user text",
                  coordinatorError({kMissingTapError, stream(-3801, "The user declined"),
                                    kMicrophoneDeniedError}),
                  {"Unable to start", 0, kSpeakerText}},
        ErrorCase{"coordinator error with an empty list",
                  coordinatorError({}),
                  {"Unable to start", 0, ""}},
        ErrorCase{"generic description",
                  platform::Error{"Some.Domain", 7, "", {}, {}},
                  {"The operation couldn\u2019t be completed. (Some.Domain error 7.)", 7, ""}},
        ErrorCase{"code above the 32-bit range is clamped",
                  platform::Error{"Big", std::int64_t{1} << 40, "big", {}, {}},
                  {"big", std::numeric_limits<std::int32_t>::max(), ""}},
        ErrorCase{"code below the 32-bit range is clamped",
                  platform::Error{"Small", -(std::int64_t{1} << 40), "small", {}, {}},
                  {"small", std::numeric_limits<std::int32_t>::min(), ""}}),
    zp::test::NameFromWhat{});

TEST_F(BridgeTest, InvalidUTF8InAnErrorDescriptionIsReplaced) {
    observe();
    // The lone 0xFF byte becomes the three bytes of the UTF-8 replacement character, and the rest
    // of the text is kept.
    script_->publishError(platform::Error{"Some.Domain", 1, "bad \xFF byte", {}, {}});
    ASSERT_EQ(updates().hex().size(), 2u);
    auto content = captureErrorOf(updates().updates()[1].bytes);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->message, "bad \xEF\xBF\xBD byte");
}

// --- bad requests ---

struct BadRequest {
    std::string what;
    std::string hex;
    std::string logged;
    // True to pass a null pointer instead of the bytes' address.
    bool nullAddress = false;
    std::int64_t length = -1;  // -1: the bytes' own length
    friend void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.what; }
};

class BadRequestTest : public BridgeTest, public testing::WithParamInterface<BadRequest> {};

// A bad request logs one line naming the fault and nothing more: no "Received" line, no update and
// no coordinator call.
TEST_P(BadRequestTest, IsLoggedAndGoesNoFurther) {
    observe();
    const auto bytes = fromHex(GetParam().hex);
    const auto* address =
        GetParam().nullAddress ? nullptr : reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::int64_t length =
        GetParam().length == -1 ? static_cast<std::int64_t>(bytes.size()) : GetParam().length;
    // Called directly rather than through send, so a null address or a length that differs from
    // the bytes can be passed.
    lib_->sendAudioRequest(address, length);
    // Error lines are delivered before the logging call returns.
    EXPECT_THAT(logs().matching("]: " + GetParam().logged), testing::SizeIs(1));
    // Flushed before the absence checks, so a late line would still be caught.
    script_->flushLogs();
    EXPECT_THAT(logs().matching("Received"), IsEmpty());
    EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing));
    EXPECT_THAT(script_->callLog(), IsEmpty());
}

// Logged when the bytes decode but set no known content, as with zero bytes or only unknown
// fields.
const std::string kNoContent = "No content for audio request";
// A prefix only: the decoder's own message follows it.
const std::string kUndecodable = "Error deserializing audio request [error=";

// A null address passes decoding only with length 0. With length 4, a negative length, or 1<<40 at
// a null address, the request is refused as undecodable.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadRequestTest,
    testing::Values(BadRequest{"zero bytes", "", kNoContent},
                    BadRequest{"zero bytes at a null address", "", kNoContent, true, 0},
                    BadRequest{"only an unknown field", "78 01", kNoContent},
                    BadRequest{"unknown field of an unknown wire type", "7D 01 02 03 04",
                               kNoContent},
                    BadRequest{"garbage", "FF FF FF", kUndecodable},
                    BadRequest{"truncated start", "0A 04 0A 02", kUndecodable},
                    BadRequest{"truncated varint", "08", kUndecodable},
                    BadRequest{"field number zero", "00 00", kUndecodable},
                    BadRequest{"null address with a length", "", kUndecodable, true, 4},
                    BadRequest{"negative length", "22 00", kUndecodable, false, -5},
                    BadRequest{"length beyond what a message can hold", "22 00", kUndecodable, true,
                               std::int64_t{1} << 40}),
    zp::test::NameFromWhat{});

// --- the size limit of a request ---

constexpr std::size_t kRequestLimit = 64 * 1024;
// kRequestLimit matches the 65536 bytes named in the refusal message. kLogRecordLimit bounds a cut
// log line, checked with 256 bytes of slack.
constexpr std::size_t kLogRecordLimit = 16 * 1024;

// Base-128, low seven bits first, with the high bit set on every byte but the last. 300 gives AC
// 02; 0 gives one zero byte, because the loop body runs at least once.
std::string varint(std::uint64_t value) {
    std::string bytes;
    for (;; value >>= 7) {
        bytes += static_cast<char>((value & 0x7F) | (value >= 0x80 ? 0x80 : 0));
        if (value < 0x80)
            return bytes;
    }
}

// `request` followed by one unknown length-delimited field (number 15), `total` bytes in all.
std::string paddedTo(const std::string& request, std::size_t total) {
    // The payload length depends on how many bytes its own varint takes, so 1, 2, … are tried
    // until they agree. For a 6-byte request and a total of 65536: 1 gives 65528, which takes 3
    // bytes; 2 gives 65527, which takes 3; 3 gives 65526, which takes 3, so it stops.
    for (std::size_t lengthBytes = 1;; ++lengthBytes) {
        const std::size_t payload = total - request.size() - 1 - lengthBytes;
        if (varint(payload).size() == lengthBytes)
            return request + "\x7A" + varint(payload) + std::string(payload, 'p');
    }
}

// Request bytes in pages of their own. Unreadable ones make any read of them
// a crash, so a request that passes proves that nothing of it was read.
class MappedRequest {
  public:
    // The mapping starts writable so the bytes can be copied in, and is made unreadable only
    // afterwards. The bytes begin on a page of their own.
    MappedRequest(const std::string& bytes, bool readable) : size_(bytes.size()) {
        mapping_ =
            ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure mapping_ stays MAP_FAILED: ok() reports it and the destructor unmaps nothing.
        if (mapping_ == MAP_FAILED)
            return;
        std::memcpy(mapping_, bytes.data(), size_);
        // Only rejected cases are protected, so the bridge must refuse them by their length alone.
        if (!readable)
            ::mprotect(mapping_, size_, PROT_NONE);
    }
    ~MappedRequest() {
        if (mapping_ != MAP_FAILED)
            ::munmap(mapping_, size_);
    }
    MappedRequest(const MappedRequest&) = delete;
    MappedRequest& operator=(const MappedRequest&) = delete;

    bool ok() const { return mapping_ != MAP_FAILED; }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mapping_); }
    std::int64_t length() const { return static_cast<std::int64_t>(size_); }

  private:
    // The request length, which is also the length passed to mmap and munmap.
    std::size_t size_;
    void* mapping_ = MAP_FAILED;
};

struct SizeCase {
    std::string what;
    std::size_t size;
    // Whether the bridge should read and start the request. Rejected sizes are mapped unreadable.
    bool accepted;
    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.what; }
};

class RequestSizeTest : public BridgeTest, public testing::WithParamInterface<SizeCase> {};

// Every case is a valid start request, padded with an unknown field: only its
// size decides.
TEST_P(RequestSizeTest, DecidesWhetherTheRequestIsRead) {
    observe();
    const auto& c = GetParam();
    // Readable only when accepted, so touching a rejected request would crash this test's process.
    MappedRequest request(paddedTo(fromHex(kStartMicrophoneAndSpeaker), c.size), c.accepted);
    ASSERT_TRUE(request.ok());
    lib_->sendAudioRequest(request.data(), request.length());
    if (c.accepted) {
        ASSERT_TRUE(eventually([&] { return script_->startCalls().size() == 1; }));
        EXPECT_THAT(script_->startCalls(), ElementsAre(ElementsAre(1, 2)));
        ASSERT_TRUE(logs().waitFor("]: Received start capturing request"));
        auto lines = logs().matching("]: Received start capturing request");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0],
                    testing::EndsWith(
                        "]: Received start capturing request [inputs=[microphone, speaker]]"));
        // The log line carries the inputs but not the padding, so it stays under 256 bytes even
        // for a 64 KiB request.
        EXPECT_LT(lines[0].size(), 256u);
        EXPECT_THAT(logs().matching("Error deserializing"), IsEmpty());
    } else {
        // The refusal names the request's own size and the 65536-byte limit.
        EXPECT_THAT(logs().matching("]: Error deserializing audio request [error=The request of " +
                                    std::to_string(c.size) + " bytes is longer than the limit of " +
                                    "65536 bytes.]"),
                    testing::SizeIs(1));
        script_->flushLogs();
        EXPECT_THAT(logs().matching("Received"), IsEmpty());
        EXPECT_THAT(script_->callLog(), IsEmpty());
        EXPECT_THAT(updates().hex(), ElementsAre(kNotCapturing));
    }
}

// 65535 and 65536 bytes are read and started. 65537 bytes and ten megabytes are refused without
// being read.
INSTANTIATE_TEST_SUITE_P(Sizes, RequestSizeTest,
                         testing::Values(SizeCase{"just under the limit", kRequestLimit - 1, true},
                                         SizeCase{"the limit", kRequestLimit, true},
                                         SizeCase{"one byte over the limit", kRequestLimit + 1,
                                                  false},
                                         SizeCase{"ten megabytes", 10 * 1024 * 1024, false}),
                         zp::test::NameFromWhat{});

// A start request whose inputs list its first sixteen entries and counts the
// rest; up to sixteen, the list is written whole.
TEST_F(BridgeTest, LongInputListsAreLoggedAsTheirFirstEntriesAndACount) {
    observe();
    // Inputs alternate 1 and 2, and are wrapped twice as length-delimited field 1 with the tag
    // byte 0A.
    auto start = [](std::size_t count) {
        std::string inputs;
        for (std::size_t i = 0; i < count; ++i)
            inputs += static_cast<char>(i % 2 == 0 ? 1 : 2);
        const std::string content = "\x0A" + varint(inputs.size()) + inputs;
        return "\x0A" + varint(content.size()) + content;
    };
    // As many inputs as a request of the limit's size holds.
    const std::size_t most = kRequestLimit - 8;
    // most is 65528. The inputs take 3 length bytes, so the content is 1+3+65528 = 65532, which
    // takes 3 more. With the outer tag the request is 65536 bytes, exactly the limit.
    for (std::size_t count : {std::size_t{16}, std::size_t{17}, most})
        lib_->send(start(count));
    ASSERT_TRUE(eventually([&] { return script_->startCalls().size() == 3; }));
    // However long the list, the start receives just 1 and 2.
    EXPECT_THAT(script_->startCalls(),
                ElementsAre(ElementsAre(1, 2), ElementsAre(1, 2), ElementsAre(1, 2)));

    // Eight pairs make the first sixteen names, written as the log writes them.
    std::string sixteen;
    for (int i = 0; i < 8; ++i)
        sixteen += std::string(i == 0 ? "" : ", ") + "microphone, speaker";
    ASSERT_TRUE(logs().waitFor("]: Received start capturing request", 3));
    auto lines = logs().matching("]: Received start capturing request");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::EndsWith("]: Received start capturing request [inputs=[" +
                                            sixteen + "]]"));
    // Seventeen entries: sixteen are written, then an ellipsis and a count of one.
    EXPECT_THAT(lines[1], testing::EndsWith("]: Received start capturing request [inputs=[" +
                                            sixteen + ", \u2026 and 1 more]]"));
    // The largest list: sixteen entries written, then 65512 more counted.
    EXPECT_THAT(lines[2],
                testing::EndsWith("]: Received start capturing request [inputs=[" + sixteen +
                                  ", \u2026 and " + std::to_string(most - 16) + " more]]"));
}

// A record carrying text from outside is bounded on its way to the shell and
// to the log file.
TEST_F(BridgeTest, AHugeErrorDescriptionIsCutInTheLogLine) {
    observe();
    // 500000 copies of a two-byte UTF-8 character make 1000000 bytes, the total that the
    // truncation mark reports.
    std::string description;
    for (int i = 0; i < 500'000; ++i)
        description += "\u00E9";
    script_->publishError(platform::Error{"Some.Domain", 1, description, {}, {}});
    const std::string mark = "\u2026[truncated, 1000000 bytes in all]]";
    auto lines = logs().matching("]: Audio capture error [error=\u00E9\u00E9");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(mark));
    EXPECT_LT(lines[0].size(), kLogRecordLimit + 256);

    // Flushed so the file holds the record before it is read back.
    script_->flushLogs();
    std::vector<std::string> fileLines;
    // Walks every file under this process's state directory. The single matching line must equal
    // the callback's line, so the log file and the shell got the same cut.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(stateHome_)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.find("]: Audio capture error [error=") != std::string::npos)
                fileLines.push_back(line);
        }
    }
    ASSERT_EQ(fileLines.size(), 1u);
    EXPECT_EQ(fileLines[0], lines[0]);
}

// Four threads send checks, four publish errors and one steps the poll clock, all at once; the
// counts below show that no update was lost.
TEST_F(BridgeTest, ConcurrentProducersAllReachTheCallback) {
    observe();
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                send(kCheckMicrophone);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                script_->publishError(kMissingTapError);
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            script_->advancePollClock(std::chrono::seconds(2));
    });
    for (auto& thread : threads)
        thread.join();
    // Everything but the poll reports each time; the poll reports the speaker
    // once and the microphone at most once (a check may have stored it first).
    auto all = updates().hex();
    auto count = [&](const std::string& hex) { return std::count(all.begin(), all.end(), hex); };
    EXPECT_GE(count(kMicrophoneGranted), kThreads * kRounds);
    EXPECT_LE(count(kMicrophoneGranted), kThreads * kRounds + 1);
    EXPECT_EQ(count(kSpeakerGranted), 1);
    // Each of the 200 published errors must arrive as exactly one capture-error update.
    std::size_t errors = 0;
    for (const auto& update : all)
        errors += captureErrorOf(fromHex(update)).has_value() ? 1 : 0;
    EXPECT_EQ(errors, static_cast<std::size_t>(kThreads * kRounds));
}

// --- the product's coordinator and recorders, on the simulated platform ---

class SharedCoordinatorBridgeTest : public BridgeTest {
  protected:
    // Only the coordinator choice changes; the other Installation members keep their defaults.
    BridgeScript::Installation installation() const override {
        return {.scriptedCoordinator = false};
    }
};

// Authorization 2 is denied. The product's coordinator then fails the start with the same
// five-update shape as the scripted failure and with the microphone text; only the message prefix
// is fixed.
TEST_F(SharedCoordinatorBridgeTest, StartWithoutMicrophonePermissionFailsWithTheMicrophoneText) {
    observe();
    script_->setMicrophoneAuthorization(2);
    send(kStartMicrophone);
    auto all = updatesAfterWaitingFor(5);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], kNotCapturing);
    EXPECT_EQ(all[1], kStartingCapture);
    EXPECT_EQ(all[3], kNotCapturing);
    EXPECT_EQ(all[2], all[4]);
    auto error = captureErrorOf(fromHex(all[2]));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 0);
    EXPECT_EQ(error->userMessage, kMicrophoneText);
    EXPECT_THAT(error->message, testing::StartsWith("Unable to start capturing for every requested "
                                                    "audio recorder: "));
}

// --- the poll on the real clock ---

class RealClockBridgeTest : public BridgeTest {
  protected:
    // The poll runs on real time, so waits here may take up to kDeadline.
    BridgeScript::Installation installation() const override { return {.virtualPollClock = false}; }
};

// The first poll arrives off the test thread, with both permission updates on one thread.
TEST_F(RealClockBridgeTest, FirstPollArrivesOnTheBackgroundQueue) {
    observe();
    ASSERT_TRUE(updates().waitForCount(3));
    auto delivered = updates().updates();
    EXPECT_EQ(zp::test::toHex(delivered[1].bytes), kMicrophoneGranted);
    EXPECT_EQ(zp::test::toHex(delivered[2].bytes), kSpeakerGranted);
    EXPECT_NE(delivered[1].thread, std::this_thread::get_id());
    EXPECT_EQ(delivered[1].thread, delivered[2].thread);
}

}  // namespace
}  // namespace ZPAudio::test
