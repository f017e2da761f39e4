// The process-exit sequence, each case in a child process that calls exit(0)
// while work of the runtime is under way; what the child writes to standard
// error tells the order in which things happened.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/dispatch/ProcessExit.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"

using namespace std::chrono_literals;
using platform::dispatch::atProcessExit;
using platform::dispatch::Clock;
using platform::dispatch::ExitPhase;
using platform::dispatch::OperationQueue;
using platform::dispatch::QoS;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

namespace {

// One write, so that the words of two threads never interleave.
void say(const char* text) {
    ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

// A worker blocked until the cancel step lets it go; it ends some time after.
[[noreturn]] void exitWhileAWorkerWaits() {
    auto cancelled = std::make_shared<Semaphore>();
    atProcessExit(ExitPhase::cancelWaits, [cancelled] {
        say("cancel;");
        cancelled->signal();
    });
    atProcessExit(ExitPhase::afterWorkers, [] { say("after workers;"); });
    Semaphore started;
    Queue::global(QoS::default_)->async([&started, cancelled] {
        started.signal();
        cancelled->wait();
        // Time for a sequence that does not wait for the worker to show it.
        std::this_thread::sleep_for(50ms);
        say("worker ended;");
    });
    started.wait();
    std::exit(0);
}

// A serial operation queue with an operation running and one waiting, and a
// timer that falls due while the running one ends.
[[noreturn]] void exitWithAnOperationQueuedAndATimerDue() {
    auto cancelled = std::make_shared<Semaphore>();
    atProcessExit(ExitPhase::cancelWaits, [cancelled] { cancelled->signal(); });
    auto queue = OperationQueue::make();
    (void)queue->setMaxConcurrentOperationCount(1);
    Semaphore started;
    queue->addOperation([&started, cancelled] {
        started.signal();
        cancelled->wait();
        std::this_thread::sleep_for(200ms);
        say("first ended;");
    });
    auto second = std::make_shared<platform::dispatch::BlockOperation>([] { say("second ran;"); });
    second->setCompletionBlock([] { say("second finished;"); });
    (void)queue->addOperation(second);
    started.wait();
    Queue::global(QoS::default_)->asyncAfter(Clock::now() + 50ms, [] { say("timer fired;"); });
    std::exit(0);
}

[[noreturn]] void exitWhileAWorkerSleeps() {
    Semaphore started;
    Queue::global(QoS::default_)->async([&started] {
        started.signal();
        say(platform::dispatch::sleepUnlessExiting(1h) ? "slept;" : "woken by the exit;");
    });
    started.wait();
    std::exit(0);
}

// The exit sequence runs on a worker that another worker waits for.
[[noreturn]] void exitFromAWorkerThatAnotherWaitsFor() {
    auto done = std::make_shared<Semaphore>();
    Queue::global(QoS::default_)->async([done] { done->wait(); });
    Queue::global(QoS::default_)->async([done] {
        std::exit(0);
        done->signal();  // never reached
    });
    for (;;)
        ::pause();
}

[[noreturn]] void exitWithAStepAddedLate() {
    atProcessExit(ExitPhase::afterWorkers, [] {
        atProcessExit(ExitPhase::cancelWaits, [] { say("late cancel step;"); });
        say("after workers;");
    });
    std::exit(0);
}

// A worker that never returns, and work queued behind it.
[[noreturn]] void exitWhileAWorkerIsStuck() {
    ::alarm(30);  // an exit that waited for the worker would end here instead
    atProcessExit(ExitPhase::afterWorkers, [] { say("after workers;"); });
    auto queue = Queue::makeSerial("stuck");
    Semaphore started;
    queue->async([&started] {
        started.signal();
        for (;;)
            ::pause();
    });
    queue->async([] { say("queued work ran;"); });
    started.wait();
    std::exit(3);
}

class ProcessExit : public testing::Test {
  protected:
    // Each child is a fresh run of this program: the parent may have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessExit, CancelsWaitsThenLetsRunningWorkEndThenRunsTheLastSteps) {
    EXPECT_EXIT(exitWhileAWorkerWaits(), testing::ExitedWithCode(0),
                "^cancel;worker ended;after workers;$");
}

TEST_F(ProcessExit, StartsNoQueuedOperationAndFiresNoTimer) {
    EXPECT_EXIT(exitWithAnOperationQueuedAndATimerDue(), testing::ExitedWithCode(0),
                "^first ended;second finished;$");
}

TEST_F(ProcessExit, GivesUpOnStuckWorkAndEndsWithTheStatusItWasGiven) {
    EXPECT_EXIT(exitWhileAWorkerIsStuck(), testing::ExitedWithCode(3), "^after workers;$");
}

TEST_F(ProcessExit, EndsSleepsAtOnce) {
    EXPECT_EXIT(exitWhileAWorkerSleeps(), testing::ExitedWithCode(0), "^woken by the exit;$");
}

TEST_F(ProcessExit, CalledOnAWorkerDoesNotWaitForWorkersWaitingForIt) {
    EXPECT_EXIT(exitFromAWorkerThatAnotherWaitsFor(), testing::ExitedWithCode(0), "^$");
}

TEST_F(ProcessExit, AStepAddedAfterItsPhaseRunsAtOnce) {
    EXPECT_EXIT(exitWithAStepAddedLate(), testing::ExitedWithCode(0),
                "^late cancel step;after workers;$");
}

TEST(SleepUnlessExiting, SleepsTheWholeDurationWhileTheProcessRuns) {
    const auto before = Clock::now();
    EXPECT_TRUE(platform::dispatch::sleepUnlessExiting(20ms));
    EXPECT_GE(Clock::now() - before, 20ms);
    EXPECT_FALSE(platform::dispatch::isProcessExiting());
}

}  // namespace
