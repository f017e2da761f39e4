// The update loop's rhythm: a pass at once, then the sleep, which begins only
// once the pass has finished. Driven by hand on a scheduler that records what
// the loop asks of it, and once on the shell's real runtime.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "../AppFixture.hpp"
#include "src/updater/Plugin.hpp"
#include "src/updater/Updater.hpp"

namespace app_lib::test {
namespace {

const std::string kSkip = "No update endpoints found, skipping updater";

// Holds every task until the test runs it; notes, for each, how many log
// lines had been written when the loop asked for it.
class HandDrivenScheduler : public updater::LoopScheduler {
  public:
    struct Request {
        bool blocking = false;
        updater::Duration delay{};
        std::size_t linesBefore = 0;
        std::function<void()> task;
    };

    explicit HandDrivenScheduler(const LogRecorder& log) : log_(log) {}

    void runBlocking(std::function<void()> task) override {
        requests_.push_back({true, {}, log_.records().size(), std::move(task)});
    }
    void runAfter(updater::Duration delay, std::function<void()> task) override {
        requests_.push_back({false, delay, log_.records().size(), std::move(task)});
    }

    std::deque<Request>& requests() { return requests_; }
    // Runs the oldest request.
    void step() {
        auto request = std::move(requests_.front());
        requests_.pop_front();
        request.task();
    }

  private:
    const LogRecorder& log_;
    std::deque<Request> requests_;
};

// A shell that is built but never run: a pass needs only its updater.
ShellApp builtShell() {
    ShellBuilder builder;
    builder.plugin(updater::makeUpdaterPlugin()).installLocation("/opt/zephandor/zephandor");
    return builder.build(generatedContext(false), std::make_unique<HeadlessBackend>()).value();
}

TEST(UpdateLoop, PassesAtOnceThenSleepsFromTheEndOfEachPass) {
    LogRecorder log;
    auto app = builtShell();
    auto scheduler = std::make_shared<HandDrivenScheduler>(log);
    const updater::Duration period = std::chrono::seconds(7);

    updater::periodic_update_check(app.handle(), scheduler, period);
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        // The pass is asked for without delay, on a thread it may block.
        ASSERT_EQ(scheduler->requests().size(), 1u);
        EXPECT_TRUE(scheduler->requests().front().blocking);
        EXPECT_EQ(log.count(kSkip), static_cast<std::size_t>(pass - 1));
        scheduler->step();

        // The sleep is asked for only after the pass wrote its line.
        EXPECT_EQ(log.count(kSkip), static_cast<std::size_t>(pass));
        ASSERT_EQ(scheduler->requests().size(), 1u);
        const auto& sleep = scheduler->requests().front();
        EXPECT_FALSE(sleep.blocking);
        EXPECT_EQ(sleep.delay, period);
        EXPECT_EQ(sleep.linesBefore, static_cast<std::size_t>(pass));
        scheduler->step();
        // Waking starts the next pass; the wake itself checks nothing.
        EXPECT_EQ(log.count(kSkip), static_cast<std::size_t>(pass));
    }
    // The loop's tasks hold the scheduler; dropping them ends the loop here.
    scheduler->requests().clear();
}

TEST(UpdateLoop, EveryPassLogsOnlyItsOwnLineOnTheUpdaterTarget) {
    LogRecorder log;
    auto app = builtShell();
    auto scheduler = std::make_shared<HandDrivenScheduler>(log);
    updater::periodic_update_check(app.handle(), scheduler, std::chrono::seconds(1));
    for (int i = 0; i < 4; ++i)
        scheduler->step();
    scheduler->requests().clear();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, log::Level::info);
        EXPECT_EQ(r.target, "app_lib::updater");
        EXPECT_EQ(r.message, kSkip);
    }
}

// Forwards to the shell's runtime until stopped; stop() waits for a task in
// flight, so that nothing of the loop runs after the test.
class StoppableScheduler : public updater::LoopScheduler {
  public:
    explicit StoppableScheduler(std::shared_ptr<updater::LoopScheduler> inner)
        : inner_(std::move(inner)) {}

    void runBlocking(std::function<void()> task) override {
        inner_->runBlocking(wrap(std::move(task)));
    }
    void runAfter(updater::Duration delay, std::function<void()> task) override {
        inner_->runAfter(delay, wrap(std::move(task)));
    }
    void stop() {
        std::unique_lock lock(mutex_);
        stopped_ = true;
        idle_.wait(lock, [&] { return inFlight_ == 0; });
    }

  private:
    std::function<void()> wrap(std::function<void()> task) {
        return [this, task = std::move(task)] {
            {
                std::lock_guard lock(mutex_);
                if (stopped_)
                    return;
                ++inFlight_;
            }
            task();
            std::lock_guard lock(mutex_);
            --inFlight_;
            idle_.notify_all();
        };
    }
    std::shared_ptr<updater::LoopScheduler> inner_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool stopped_ = false;
    int inFlight_ = 0;
};

TEST(UpdateLoop, RunsOnTheShellsRuntime) {
    LogRecorder log;
    auto app = builtShell();
    auto scheduler =
        std::make_shared<StoppableScheduler>(updater::runtimeScheduler(app.handle().runtime()));
    updater::periodic_update_check(app.handle(), scheduler, std::chrono::milliseconds(20));
    EXPECT_TRUE(log.waitFor(kSkip, 3));
    scheduler->stop();
}

}  // namespace
}  // namespace app_lib::test
