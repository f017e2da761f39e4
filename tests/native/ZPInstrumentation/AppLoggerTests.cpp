/*
 * Checks the process-wide AppLogger set-up from end to end. One suite-level set-up points
 * XDG_STATE_HOME at a temporary folder, installs a callback that collects formatted lines into a
 * shared Heard, and sets the file log level to warning. Each test logs through createLogger, then
 * either flushes or relies on errors being delivered before the call returns. It then inspects the
 * collected lines or the log file that logFilePaths reports. SetUp flushes and drains both
 * collectors so that lines queued by one test never show up in the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZPInstrumentation/AppLogger.hpp"

namespace {

using namespace ZPInstrumentation;
namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// Collects lines handed to an AppLogger callback under a mutex, because the callback can run on a
// thread other than the test's.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        // Swaps in an empty vector, so each call returns only the lines heard since the previous
        // take.
        return std::exchange(lines, {});
    }
};

// The set-up exists once per process, so the suite makes it once.
class AppLoggerTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "zp-applogger-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer. The
        // environment variable is set before any AppLogger exists so that its log files land under
        // this folder.
        stateHome = new fs::path(::mkdtemp(pattern.data()));
        ::setenv("XDG_STATE_HOME", stateHome->c_str(), 1);
        first = new Heard;
        second = new Heard;
        // Created before AppLogger is set up, so the last test can check that such a logger never
        // reaches the callback.
        early = new Logger(createLogger(__FILE__));
        // The temporary AppLogger is discarded at once, and the tests rely on its configuration
        // outliving it. The trailing warning is the file log level that the plain-logger test
        // checks.
        AppLogger(
            "com.example.test", "Test", [](const std::string& line) { first->add(line); },
            std::string("warning"));
    }

    static void TearDownTestSuite() {
        // Flushing first lets queued lines reach the file before the folder goes, and the error
        // code keeps a failed removal from throwing.
        AppLogger::flushLogs();
        std::error_code error;
        fs::remove_all(*stateHome, error);
    }

    void SetUp() override {
        AppLogger::flushLogs();
        first->take();
        second->take();
    }

    // Raw pointers that the suite never frees, so the capture-less callback lambdas can reach
    // their targets through statics for as long as the set-up may call them.
    static inline fs::path* stateHome = nullptr;
    static inline Heard* first = nullptr;
    static inline Heard* second = nullptr;
    static inline Logger* early = nullptr;
};

// There is no flush here: an error must already be at the callback when ZP_LOG_ERROR returns. The
// regex fixes the line shape as UTC timestamp, level word, file base name with function and line,
// message, then metadata in brackets.
TEST_F(AppLoggerTest, AnErrorHasReachedTheCallbackWhenTheCallReturns) {
    Logger logger = createLogger(__FILE__);
    ZP_LOG_ERROR(logger, "Failed", {{"error", "boom"}});
    EXPECT_THAT(first->take(),
                ElementsAre(MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                         "\\+0000 ERROR \\[AppLoggerTests\\.TestBody:[0-9]+\\]: "
                                         "Failed \\[error=boom\\]")));
}

// Trace and debug are below the info level that createLogger gives, so only two lines arrive. A
// notice with explicitly empty metadata ends in empty brackets.
TEST_F(AppLoggerTest, QueuedLinesArriveInOrderAndTraceNever) {
    Logger logger = createLogger(__FILE__);
    ZP_LOG_TRACE(logger, "Hidden");
    ZP_LOG_DEBUG(logger, "Hidden");
    ZP_LOG_INFO(logger, "One");
    ZP_LOG_NOTICE(logger, "Two", {});
    AppLogger::flushLogs();
    auto lines = first->take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr(" INFO [AppLoggerTests.TestBody:"));
    EXPECT_THAT(lines[0], testing::EndsWith("]: One"));
    EXPECT_THAT(lines[1], testing::EndsWith("]: Two []"));
}

TEST_F(AppLoggerTest, FilesLiveUnderTheStateHome) {
    Logger logger = createLogger(__FILE__);
    ZP_LOG_WARNING(logger, "To the file", {{"state", 3}});
    AppLogger::flushLogs();
    auto urls = AppLogger::logFilePaths();
    ASSERT_EQ(urls.size(), 1u);
    std::string prefix = "file://" + (*stateHome / "com.example.test/logs/native/").string();
    ASSERT_EQ(urls[0].rfind(prefix, 0), 0u) << urls[0];
    std::ifstream in(urls[0].substr(std::string("file://").size()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(" WARNING [AppLoggerTests.TestBody:"));
    EXPECT_THAT(text.str(), HasSubstr("]: To the file [state=3]\n"));
}

// A Logger made by name alone takes the handler default set by the warning file level, while
// createLogger still yields info.
TEST_F(AppLoggerTest, TheFileLogLevelSetsTheDefaultLevelOfPlainLoggers) {
    EXPECT_EQ(Logger("Plain").logLevel(), Level::warning);
    EXPECT_EQ(createLogger(__FILE__).logLevel(), Level::info);
}

// A second AppLogger swaps only the callback: the file path keeps the first identifier. The final
// call restores the first callback for the tests that follow.
TEST_F(AppLoggerTest, ALaterAppLoggerOnlyReplacesTheCallback) {
    AppLogger("com.example.other", "Other", [](const std::string& line) { second->add(line); });
    Logger logger = createLogger(__FILE__);
    ZP_LOG_ERROR(logger, "Redirected");
    EXPECT_TRUE(first->take().empty());
    EXPECT_EQ(second->take().size(), 1u);
    EXPECT_EQ(AppLogger::logFilePaths().at(0).find("com.example.other"), std::string::npos);
    AppLogger("com.example.test", "Test", [](const std::string& line) { first->add(line); });
}

// Even with a flush, a logger made before the set-up delivers nothing to the callback.
TEST_F(AppLoggerTest, ALoggerMadeBeforeTheSetUpNeverReachesIt) {
    ZP_LOG_ERROR(*early, "Too early");
    AppLogger::flushLogs();
    EXPECT_TRUE(first->take().empty());
}

}  // namespace
