// The recording flag as the page sets it through its command.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../AppFixture.hpp"
#include "src/updater/Updater.hpp"
#include "tests/support/CaseName.hpp"

namespace app_lib::test {
namespace {

bool recording() {
    return updater::IS_RECORDING_AUDIO().withLocked([](bool& value) { return value; });
}

struct Line {
    log::Level level;
    std::string target;
    std::string message;
    friend bool operator==(const Line&, const Line&) = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << log::levelName(line.level) << " [" << line.target << "] " << line.message;
}

std::vector<Line> linesOf(const LogRecorder& log) {
    std::vector<Line> out;
    for (const auto& r : log.records())
        out.push_back({r.level, r.target, r.message});
    return out;
}

struct StateCase {
    std::string what;
    std::string state;
    bool recordingAfter;
    bool unknown;  // logged as an unknown state
};

class StateTexts : public testing::TestWithParam<StateCase> {};

TEST_P(StateTexts, SetTheFlagAndSayWhatArrived) {
    const auto& c = GetParam();
    // Start from the opposite value, so that a text that changes nothing fails.
    audio_recording_state_changed(c.recordingAfter ? "stopped" : "started");
    ASSERT_EQ(recording(), !c.recordingAfter);

    LogRecorder log;
    audio_recording_state_changed(c.state);
    EXPECT_EQ(recording(), c.recordingAfter);

    std::vector<Line> expected{
        {log::Level::info, "app_lib", "Harbor received recording state change: " + c.state}};
    if (c.unknown)
        expected.push_back({log::Level::error, "app_lib", "Unknown recording state: " + c.state});
    EXPECT_EQ(linesOf(log), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StateTexts,
                         testing::Values(StateCase{"started", "started", true, false},
                                         StateCase{"stopped", "stopped", false, false},
                                         StateCase{"other letter case", "Started", false, true},
                                         StateCase{"other letter case of stopped", "STOPPED", false,
                                                   true},
                                         StateCase{"empty", "", false, true},
                                         StateCase{"trailing blank", "started ", false, true},
                                         StateCase{"any other word", "paused", false, true}),
                         zp::test::NameFromWhat{});

// A fresh process: the flag is made on first use, so another test in this
// process may already have changed it.
TEST(RecordingFlag, StartsTrueUntilThePageReports) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(recording() ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace app_lib::test
