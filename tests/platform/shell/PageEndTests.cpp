// A window's page that ends with its web process: the log hears why, the
// application hears of it, and the page is loaded again, at once for the
// first few ends within a minute and after a growing wait for the rest.

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ShellFixture.hpp"
#include "platform/shell/PageReloads.hpp"

namespace platform::shell::test {
namespace {

using namespace std::chrono_literals;

// One row of the table: when each end happens, and the wait expected before each page is loaded
// again.
struct ReloadCase {
    const char* name;
    std::vector<int> endsAt;  // seconds from the first end
    std::vector<int> waits;   // seconds before each load again
    // Lets gtest print a row by its name in failure messages.
    friend void PrintTo(const ReloadCase& c, std::ostream* out) { *out << c.name; }
};

class PageReloadWaits : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(PageReloadWaits, FollowTheEndsOfTheLastMinute) {
    const ReloadCase& c = GetParam();
    PageReloads reloads;
    const auto start = PageReloads::Clock::time_point{} + 1h;
    std::vector<int> waits;
    // The ends are fed in order, and each wait is truncated to whole seconds.
    for (int at : c.endsAt)
        waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                             reloads.ended("main", start + at * 1s).wait)
                                             .count()));
    EXPECT_EQ(waits, c.waits);
}

// For the second row, the ends at 0, 1 and 2 s wait 0 s. The 4th end, at 3 s, waits 2 s, then 4, 8
// and 16 s. The 8th would wait 32 s but is capped at 30, as are the later ones.
INSTANTIATE_TEST_SUITE_P(
    Table, PageReloadWaits,
    ::testing::Values(
        ReloadCase{"ThreeAtOnce", {0, 0, 0}, {0, 0, 0}},
        ReloadCase{"EachAfterTheThirdWaitsTwiceAsLongUpToHalfAMinute",
                   {0, 1, 2, 3, 6, 11, 20, 37, 38, 39},
                   {0, 0, 0, 2, 4, 8, 16, 30, 30, 30}},
        ReloadCase{"EndsAMinuteApartNeverWait", {0, 60, 120, 180, 240}, {0, 0, 0, 0, 0}},
        // At 62 s the ends at 0, 1 and 2 s are a minute old: four ends count.
        ReloadCase{"EndsAMinuteOldNoLongerCount", {0, 1, 2, 3, 4, 5, 62}, {0, 0, 0, 2, 4, 8, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// An end in "meeting_prompt" does not count toward "main", so main's 4th end sees four ends within
// the span and waits 2 s.
TEST(PageReloadWaitsByWindow, EachWindowCountsItsOwnEnds) {
    PageReloads reloads;
    const auto now = PageReloads::Clock::time_point{} + 1h;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reloads.ended("main", now).wait, 0s);
    EXPECT_EQ(reloads.ended("meeting_prompt", now).wait, 0s);
    const auto fourth = reloads.ended("main", now);
    EXPECT_EQ(fourth.endsWithinSpan, 4);
    EXPECT_EQ(fourth.wait, 2s);
}

// Collects both the reported errors and the pageEnded window events under one mutex, since the
// test thread reads them while the shell writes them.
class PageEnds : public ShellFixture {
  protected:
    void startWithListener() {
        ShellBuilder builder;
        builder.onWindowEvent([this](const ShellWindow& window, const WindowEvent& event) {
            if (event.kind != WindowEvent::Kind::pageEnded)
                return;
            std::lock_guard lock(mutex_);
            heard_.emplace_back(window.label(), event.pageEnd);
        });
        addPlugins(builder, &logs_, &logMutex_);
        start(std::move(builder));
        // The reporter is set after the shell starts and records each message it gets in
        // reported_.
        handle_.setErrorReporter([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            reported_.push_back(message);
        });
    }
    // Returns a copy taken under the lock, so callers can inspect it without holding the mutex.
    std::vector<std::string> reported() {
        std::lock_guard lock(mutex_);
        return reported_;
    }
    std::vector<std::pair<std::string, PageEnd>> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // Waits (generously) until the backend loaded pages again `count` times.
    bool awaitReloads(std::size_t count) {
        // Polls every 10 ms for up to 30 s; the result says whether the count was reached in that
        // time.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (backend_->record().reloads.size() < count &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return backend_->record().reloads.size() >= count;
    }

    std::mutex mutex_;
    std::vector<std::string> reported_;
    std::vector<std::pair<std::string, PageEnd>> heard_;
};

TEST_F(PageEnds, TheLogAndTheApplicationHearWhyAndThePageLoadsAgainWithoutItsListeners) {
    const std::pair<PageEnd, const char*> ends[] = {
        {PageEnd::crashed, "crashed"},
        {PageEnd::exceededMemoryLimit, "went over its memory limit"},
        {PageEnd::endedByShell, "was ended by the shell"},
    };
    startWithListener();
    std::size_t round = 0;
    for (const auto& [end, why] : ends) {
        SCOPED_TRACE(why);
        // Each round gets a fresh page with a "tick" listener, so the check below sees whether
        // that listener outlived its page.
        auto page = backend_->openDocument("main", kRemote);
        ASSERT_TRUE(
            backend_->call(page, "plugin:event|listen", Json{{"event", "tick"}, {"handler", 1}})
                ->ok);
        backend_->endPage("main", end);
        ++round;
        // The report and the event are checked right after endPage, with no waiting; only the
        // reload is awaited.
        ASSERT_EQ(reported().size(), round);
        EXPECT_EQ(reported().back(), std::string("The web process of the window \"main\" ") + why +
                                         "; its page is loaded again");
        ASSERT_EQ(heard().size(), round);
        EXPECT_EQ(heard().back(), std::make_pair(std::string("main"), end));
        ASSERT_TRUE(awaitReloads(round));
        EXPECT_EQ(backend_->record().reloads.back(), "main");
        // The ended page's listeners went with it.
        const std::size_t before = backend_->deliveries().size();
        ASSERT_TRUE(handle_.emit("tick", 1));
        // An empty task run on the main thread, used as a barrier before the deliveries are
        // counted.
        backend_->onMain([] {});
        EXPECT_EQ(backend_->deliveries().size(), before);
    }
    // The run event comes with the window event, as for every window event.
    std::size_t pageEndRuns = 0;
    // Counts the run events for main's page ends; there must be one per round.
    for (const auto& e : runEvents())
        pageEndRuns += e.kind == RunEvent::Kind::windowEvent &&
                       e.windowEvent.kind == WindowEvent::Kind::pageEnded && e.label == "main";
    EXPECT_EQ(pageEndRuns, round);
}

TEST_F(PageEnds, AfterThreeEndsWithinAMinuteTheNextLoadWaitsAndTheLogSaysSo) {
    startWithListener();
    // All four ends happen within a minute, so only the 4th report adds the count and the 2 s
    // wait.
    for (int i = 0; i < 4; ++i)
        backend_->endPage("main", PageEnd::crashed);
    const std::vector<std::string> expected = {
        "The web process of the window \"main\" crashed; its page is loaded again",
        "The web process of the window \"main\" crashed; its page is loaded again",
        "The web process of the window \"main\" crashed; its page is loaded again",
        "The web process of the window \"main\" crashed, the 4th time within a minute; its page "
        "is loaded again in 2 s",
    };
    EXPECT_EQ(reported(), expected);
    EXPECT_EQ(heard().size(), 4u);
    // The one that waits still comes.
    EXPECT_TRUE(awaitReloads(4));
}

TEST_F(PageEnds, AWindowThatIsGoneIsNotLoadedAgain) {
    startWithListener();
    // No window "meeting_prompt" was built by this fixture, so its end produces no report, no
    // event and no reload.
    backend_->endPage("meeting_prompt", PageEnd::crashed);
    backend_->onMain([] {});
    EXPECT_TRUE(reported().empty());
    EXPECT_TRUE(heard().empty());
    EXPECT_TRUE(backend_->record().reloads.empty());
}

}  // namespace
}  // namespace platform::shell::test
