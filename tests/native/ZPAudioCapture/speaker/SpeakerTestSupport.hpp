#pragma once

// The system-audio recorder's test bench: the simulated screen capture behind
// a wrapper that answers the content request exactly when a test says, a
// sleeper that records its waits instead of sleeping, a virtual clock for the
// stop reports, and the recorder's log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZPAudioCapture/Helpers/SCKitSpeakerRecorder.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/screencapture/SimulatedScreenCapture.hpp"
#include "support/LogCapture.hpp"

namespace ZPAudioCapture::test {

using platform::Error;
using platform::dispatch::Clock;
using zp::test::LogCapture;
using namespace std::chrono_literals;

inline constexpr Clock::duration kDeadline = 10s;

// Polls `predicate` until it holds or the deadline passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& predicate,
                      Clock::duration deadline = kDeadline) {
    const auto end = Clock::now() + deadline;
    while (!predicate()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The recorder's logger, whose lines the tests read.
inline const std::string kRecorderLog = "SCKitSpeakerRecorder";

// Stands between the recorder and the simulated screen capture and holds the
// shareable-content request back until `answerAfterSleeps` waits have passed
// (0: before the request returns; negative: never). Once released, the
// request is answered by the simulation, and the wrapper waits until that
// answer has been handed to the recorder, so that the recorder's next check
// sees it.
class ScriptedContent : public platform::screencapture::ScreenCaptureSystem {
  public:
    explicit ScriptedContent(std::shared_ptr<platform::screencapture::SimulatedScreenCapture> sim)
        : sim_(std::move(sim)) {}

    void setAnswerAfterSleeps(int sleeps);
    // Called by the test sleeper for each 1 s wait.
    void sleptOnce();
    // Arguments of the last content request.
    std::optional<std::pair<bool, bool>> lastRequest() const;

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ContentCompletion completion) override;
    std::shared_ptr<platform::screencapture::CaptureStream> makeStream(
        const platform::screencapture::ContentFilter& filter,
        const platform::screencapture::StreamConfiguration& configuration,
        std::weak_ptr<platform::screencapture::StreamDelegate> delegate) override {
        return sim_->makeStream(filter, configuration, std::move(delegate));
    }

  private:
    void answerHeld();

    std::shared_ptr<platform::screencapture::SimulatedScreenCapture> sim_;
    mutable std::mutex mutex_;
    std::condition_variable answeredCv_;
    int answerAfterSleeps_ = 0;
    int sleepsSinceRequest_ = 0;
    std::optional<std::pair<bool, bool>> lastRequest_;
    ContentCompletion held_;
    int answered_ = 0;
};

// Records every wait the recorder asks for and returns at once; can fail
// chosen waits as if they were cancelled.
class TestSleeper {
  public:
    explicit TestSleeper(std::shared_ptr<ScriptedContent> content = nullptr)
        : content_(std::move(content)) {}

    // The wait with this index (from 0) reports a cancellation.
    void cancelSleep(int index, Error cancellation);
    std::vector<Clock::duration> sleeps() const;

    platform::Result<void> sleep(Clock::duration duration);

  private:
    std::shared_ptr<ScriptedContent> content_;
    mutable std::mutex mutex_;
    std::vector<Clock::duration> sleeps_;
    std::optional<std::pair<int, Error>> cancel_;
};

inline Error cancellationError() {
    return Error{"test.Cancellation", 1, "Cancelled", {}, {}};
}

// A stream error as the framework gives it, with its description also in
// user info, where the recorder's stop report reads it.
inline Error frameworkError(platform::screencapture::StreamErrorCode code) {
    std::string description = "framework error " + std::to_string(code);
    return Error{platform::screencapture::kStreamErrorDomain,
                 code,
                 description,
                 {{"NSLocalizedDescription", description}},
                 {}};
}

// A bench with a recorder on a simulated screen capture (content answered
// before the request returns, one display), a test sleeper and a virtual
// clock for the stop reports.
class SpeakerRecorderTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<SCKitSpeakerRecorder> makeRecorder();
    // The stream of the last start attempt.
    std::shared_ptr<platform::screencapture::SimulatedCaptureStream> stream() const {
        return sim->lastStream();
    }

    std::shared_ptr<platform::screencapture::SimulatedScreenCapture> sim =
        std::make_shared<platform::screencapture::SimulatedScreenCapture>();
    std::shared_ptr<ScriptedContent> content = std::make_shared<ScriptedContent>(sim);
    std::shared_ptr<TestSleeper> sleeper = std::make_shared<TestSleeper>(content);
    std::shared_ptr<platform::dispatch::VirtualScheduler> clock =
        std::make_shared<platform::dispatch::VirtualScheduler>();
    std::shared_ptr<SCKitSpeakerRecorder> recorder;
};

}  // namespace ZPAudioCapture::test
