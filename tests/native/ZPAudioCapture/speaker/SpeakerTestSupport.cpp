/*
 * Implements the recorder's test bench. A global gtest environment switches the main queue to
 * manual pumping before any test runs. ScriptedContent keeps the recorder's content completion and
 * releases it to the simulation either at once or after a chosen number of 1 s waits. TestSleeper
 * records each wait and tells ScriptedContent about the 1 s ones. The fixture installs
 * ScriptedContent as the screen-capture system and builds recorders that use the sleeper for waits
 * and the virtual clock for stop reports.
 */
#include "SpeakerTestSupport.hpp"

#include "platform/dispatch/MainQueue.hpp"

namespace ZPAudioCapture::test {

namespace {

// The main queue runs only when a test pumps.
class SpeakerEnvironment : public testing::Environment {
  public:
    // This runs once before any test, so the main queue only runs work inside post(),
    // pumpForTesting or pumpUntil.
    void SetUp() override { platform::dispatch::useManualPumpForTesting(); }
};

// gtest takes ownership of the environment; registering it from a static initializer puts it in
// place before the tests start.
[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new SpeakerEnvironment);

}  // namespace

void ScriptedContent::setAnswerAfterSleeps(int sleeps) {
    std::lock_guard lock(mutex_);
    answerAfterSleeps_ = sleeps;
}

std::optional<std::pair<bool, bool>> ScriptedContent::lastRequest() const {
    std::lock_guard lock(mutex_);
    return lastRequest_;
}

// Each request replaces the held completion and restarts the sleep count, so answerAfterSleeps is
// measured from the latest request. With 0 the answer comes before this call returns, and it is
// given outside the lock because answerHeld takes the same mutex.
void ScriptedContent::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                          ContentCompletion completion) {
    bool answerNow;
    {
        std::lock_guard lock(mutex_);
        lastRequest_ = {excludingDesktopWindows, onScreenWindowsOnly};
        held_ = std::move(completion);
        sleepsSinceRequest_ = 0;
        answerNow = answerAfterSleeps_ == 0;
    }
    if (answerNow)
        answerHeld();
}

// A negative or zero target never matches here, so -1 means never answered and 0 is handled only
// by the request itself. A positive target fires once, at the exact sleep count; for example, 3
// answers on the third 1 s wait and not on any later one.
void ScriptedContent::sleptOnce() {
    bool answerNow;
    {
        std::lock_guard lock(mutex_);
        ++sleepsSinceRequest_;
        answerNow = answerAfterSleeps_ > 0 && sleepsSinceRequest_ == answerAfterSleeps_;
    }
    if (answerNow)
        answerHeld();
}

// The target is answered_ + 1, so the wait below ends on this answer rather than an earlier one.
// The completion is wrapped so answered_ only rises after the recorder's completion has run, which
// makes the recorder's next check see the content.
void ScriptedContent::answerHeld() {
    ContentCompletion held;
    std::pair<bool, bool> request;
    int target;
    {
        std::lock_guard lock(mutex_);
        held = std::move(held_);
        held_ = nullptr;
        // getShareableContent always sets lastRequest_ before anything can call answerHeld, so the
        // dereference has a value.
        request = *lastRequest_;
        target = answered_ + 1;
    }
    sim_->getShareableContent(
        request.first, request.second,
        [this, held](std::optional<platform::screencapture::ShareableContent> content,
                     std::optional<Error> error) {
            held(std::move(content), std::move(error));
            std::lock_guard lock(mutex_);
            ++answered_;
            answeredCv_.notify_all();
        });
    std::unique_lock lock(mutex_);
    // If the simulation never calls back within kDeadline, the test is marked failed and this
    // function returns.
    ASSERT_TRUE(answeredCv_.wait_for(lock, kDeadline, [&] { return answered_ >= target; }))
        << "the simulated content request was never answered";
}

void TestSleeper::cancelSleep(int index, Error cancellation) {
    std::lock_guard lock(mutex_);
    cancel_.emplace(index, std::move(cancellation));
}

std::vector<Clock::duration> TestSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

// The index is the number of earlier waits, so cancelSleep(0, …) hits the first wait. A cancelled
// wait is still recorded before it fails.
platform::Result<void> TestSleeper::sleep(Clock::duration duration) {
    std::optional<Error> cancelled;
    {
        std::lock_guard lock(mutex_);
        const int index = static_cast<int>(sleeps_.size());
        sleeps_.push_back(duration);
        if (cancel_ && cancel_->first == index)
            cancelled = cancel_->second;
    }
    // Only 1 s waits move the content script forward; a 5 s retry wait, for example, never
    // releases a held answer.
    if (content_ && duration == 1s)
        content_->sleptOnce();
    if (cancelled)
        return platform::failure(*cancelled);
    return {};
}

void SpeakerRecorderTest::SetUp() {
    // The log is shared across tests, so it is cleared first; otherwise counts such as "exactly
    // one line" would include earlier tests.
    LogCapture::shared().clear();
    platform::screencapture::ScreenCaptureSystem::installForTesting(content);
}

// The recorder goes first so it no longer feeds the streams; the streams are then drained and the
// capture system is uninstalled last.
void SpeakerRecorderTest::TearDown() {
    recorder.reset();
    // Sample buffers still queued would otherwise outlive the test.
    for (const auto& stream : sim->streams())
        stream->drain();
    platform::screencapture::ScreenCaptureSystem::installForTesting(nullptr);
}

// Stop reports go to the virtual clock, so they fire only when a test advances it. Waits go to the
// sleeper, so start never really sleeps.
std::shared_ptr<SCKitSpeakerRecorder> SpeakerRecorderTest::makeRecorder() {
    SCKitSpeakerRecorder::Timing timing;
    timing.sleep = [sleeper = sleeper](Clock::duration duration) {
        return sleeper->sleep(duration);
    };
    timing.stopReportScheduler = clock;
    recorder = SCKitSpeakerRecorder::create(std::move(timing));
    return recorder;
}

}  // namespace ZPAudioCapture::test
