/*
 * Exercises the logging pipeline end to end: the text of one formatted line, the log file target
 * and its size-based restart, the routing of each level to stdout, the file and crash forwarding,
 * and the plugin that wires it into a built shell. A pinned clock gives every line the same
 * timestamp, so lines can be compared whole. The log facade, the panic hook, XDG_STATE_HOME and
 * the crash variables are process-wide, so each fixture's TearDown resets what its tests set. The
 * crash-reporting tests run against a local receiving server and read back the envelopes it got.
 */
#include <gtest/gtest.h>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "TestCrashSettings.hpp"
#include "platform/crash/Client.hpp"
#include "platform/panic/Panic.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Shell.hpp"
#include "src/lib/CrashReporter.hpp"
#include "src/lib/LogPipeline.hpp"
#include "src/log/Log.hpp"
#include "support/CrashServer.hpp"
#include "support/Files.hpp"

namespace {

using namespace app_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zp::test::readFile;
using Level = log::Level;

// 2024-02-29 23:59:07 UTC.
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1709251147));
// Returns a clock that always reports kFixedTime, so every line a pipeline writes carries the same
// timestamp prefix.
LogPipeline::Clock fixedClock() {
    return [] { return kFixedTime; };
}

// Gives each instance a fresh temporary directory, removed with all its contents when the instance
// goes out of scope; each test case uses its own, so files from one case never reach the next.
class Scratch {
  public:
    Scratch() {
        // mkdtemp replaces the trailing X's of the template in place, so the string names the made
        // directory only when the call succeeds; on failure path_ stays empty.
        std::string tmpl = (fs::temp_directory_path() / "zp-log-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~Scratch() {
        // Removal errors are swallowed so the destructor never throws.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The lines a target was given, in order.
class RecordingTarget : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // base_sink calls sink_it_ with mutex_ held, so taking the same mutex here copies lines_ while
    // no concurrent write is changing it.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    // Only the payload is kept, not spdlog's own pattern; the tests expect the whole dated line
    // here, so the pipeline must hand each target an already formatted line as its payload.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

class FailingTarget : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    // Throws on every line, like a target whose disk writes fail.
    void sink_it_(const spdlog::details::log_msg&) override {
        throw spdlog::spdlog_ex("disk full");
    }
    void flush_() override {}
};

// Panics on an ERROR line: a fault inside a target, under its own lock.
class PanickingTarget : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    // Only error-level lines panic, and the panic is raised while base_sink still holds this
    // target's lock, which the deadlock test depends on.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::err)
            platform::panic::panic("target broke");
    }
    void flush_() override {}
};

// The facade is process-wide: every test leaves it off.
class LogPipelineTest : public ::testing::Test {
  protected:
    // Clearing the sink turns the facade off again, which NothingIsKeptBeforeThePipelineIsSetUp
    // needs whatever order the tests run in.
    void TearDown() override { log::setSink({}); }
};

// A line is the UTC date, the time, the target and the level word, each in brackets, then the
// message verbatim; brackets inside the message and an empty message are left as they are.
TEST_F(LogPipelineTest, LineLayoutIsUtcWithTargetAndLevelWord) {
    struct Case {
        Level level;
        std::string target, message, line;
    };
    const std::vector<Case> cases = {
        {Level::error, "app_lib", "it broke", "[2024-02-29][23:59:07][app_lib][ERROR] it broke"},
        {Level::warn, "app_lib::updater", "slow",
         "[2024-02-29][23:59:07][app_lib::updater][WARN] slow"},
        {Level::info, "webview", "", "[2024-02-29][23:59:07][webview][INFO] "},
        {Level::debug, "app_lib::prompts", "a [b] c",
         "[2024-02-29][23:59:07][app_lib::prompts][DEBUG] a [b] c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLogLine(kFixedTime, {c.level, c.target, c.message}), c.line);
    // Midnight and single-digit fields are zero-padded.
    EXPECT_EQ(formatLogLine(std::chrono::system_clock::time_point(std::chrono::seconds(946688461)),
                            {Level::info, "t", "m"}),
              "[2000-01-01][01:01:01][t][INFO] m");
}

// The boundary is strict: a file of exactly 40000 bytes is appended to, one of 40001 is truncated,
// and with no file one is created; in every case the new line follows whatever was kept.
TEST_F(LogPipelineTest, LogFileIsStartedAfreshOnlyWhenLargerThan40000Bytes) {
    struct Case {
        std::optional<std::size_t> existing;  // bytes already there
        bool keptOld;
    };
    const std::vector<Case> cases = {{std::nullopt, false}, {0, true},      {39999, true},
                                     {40000, true},         {40001, false}, {100000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing ? std::to_string(*c.existing) : "no file");
        Scratch scratch;
        const fs::path dir = scratch.path() / "state" / "logs";
        const fs::path file = dir / "Zephandor.log";
        if (c.existing) {
            fs::create_directories(dir);
            // Writes exactly the given number of filler bytes, in binary mode, so the size on disk
            // equals the count asked for.
            std::ofstream(file, std::ios::binary) << std::string(*c.existing, 'x');
        }
        auto target = openLogFileTarget(dir, "Zephandor");
        ASSERT_TRUE(target) << target.error().localizedDescription();
        LogPipeline pipeline({*target}, fixedClock());
        pipeline.write({Level::info, "app_lib", "started"});
        const std::string line = "[2024-02-29][23:59:07][app_lib][INFO] started\n";
        // With an existing size of 0, the kept prefix is empty anyway, so only the line is
        // expected, the same as for a truncated file.
        const std::string expected =
            (c.keptOld && c.existing ? std::string(*c.existing, 'x') : std::string()) + line;
        EXPECT_EQ(readFile(file), expected);
    }
}

// Two ways opening can fail: the folder's parent is a regular file, reported with the
// create-folder wording, and a directory sits where the log file should go, reported with the
// file's name.
TEST_F(LogPipelineTest, LogFileThatCannotBeMadeIsAClearError) {
    Scratch scratch;
    std::ofstream(scratch.path() / "plain") << "not a folder";
    auto underFile = openLogFileTarget(scratch.path() / "plain" / "logs", "Zephandor");
    ASSERT_FALSE(underFile);
    EXPECT_NE(underFile.error().localizedDescription().find("Cannot create the log folder"),
              std::string::npos);

    fs::create_directories(scratch.path() / "logs" /
                           "Zephandor.log");  // a folder where the file should be
    auto folderInTheWay = openLogFileTarget(scratch.path() / "logs", "Zephandor");
    ASSERT_FALSE(folderInTheWay);
    EXPECT_NE(folderInTheWay.error().localizedDescription().find("Zephandor.log"),
              std::string::npos);
}

// Routing table: error lines go to stdout, the file and a crash report but are no breadcrumb; warn
// and info become breadcrumbs instead of reports; debug reaches only stdout and the file; trace
// reaches nothing.
TEST_F(LogPipelineTest, EachLevelReachesItsTargets) {
    struct Case {
        Level level;
        bool stdoutLine, fileLine, breadcrumb, report;
    };
    const std::vector<Case> cases = {
        {Level::error, true, true, false, true},    {Level::warn, true, true, true, false},
        {Level::info, true, true, true, false},     {Level::debug, true, true, false, false},
        {Level::trace, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(log::levelName(c.level));
        Scratch scratch;
        std::vector<std::string> reports, breadcrumbs;
        CrashForwarding forwarding;
        // Target and line are joined so one string comparison checks both what was forwarded and
        // under which target.
        forwarding.report = [&](const std::string& line, const std::string& target) {
            reports.push_back(target + "|" + line);
        };
        forwarding.breadcrumb = [&](const std::string& line, const std::string& target,
                                    Level level) {
            breadcrumbs.push_back(target + "|" + log::levelName(level) + "|" + line);
        };
        auto file = openLogFileTarget(scratch.path(), "Zephandor");
        ASSERT_TRUE(file);
        installLogPipeline(std::make_shared<const LogPipeline>(
            std::vector<std::shared_ptr<spdlog::sinks::sink>>{
                makeStdoutTarget(), *file, makeCrashForwardingTarget(forwarding)},
            fixedClock()));
        // stdout is captured around this one call only, so the expected output is exactly one line
        // or nothing.
        testing::internal::CaptureStdout();
        log::log(c.level, "app_lib", "the record");
        const std::string out = testing::internal::GetCapturedStdout();

        const std::string line = std::string("[2024-02-29][23:59:07][app_lib][") +
                                 log::levelName(c.level) + "] the record";
        EXPECT_EQ(out, c.stdoutLine ? line + "\n" : "");
        EXPECT_EQ(readFile(scratch.path() / "Zephandor.log"), c.fileLine ? line + "\n" : "");
        EXPECT_EQ(breadcrumbs,
                  c.breadcrumb
                      ? std::vector<std::string>{"app_lib|" + std::string(log::levelName(c.level)) +
                                                 "|" + line}
                      : std::vector<std::string>{});
        EXPECT_EQ(reports, c.report ? std::vector<std::string>{"app_lib|" + line}
                                    : std::vector<std::string>{});
        // Turned off at the end of each case so the next case's log call cannot reach this case's
        // file, whose folder Scratch removes.
        log::setSink({});
    }
}

TEST_F(LogPipelineTest, NothingIsKeptBeforeThePipelineIsSetUp) {
    // No pipeline is installed here, because every test's TearDown clears the facade.
    EXPECT_FALSE(log::enabled());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log::error("app_lib", "too early");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // And the panic hook writes no line then, but still calls the hook it replaced.
    int previousCalls = 0;
    // panic_hook takes the panic's info and the hook it replaced; the previous hook must run
    // exactly once even when no line can be written.
    panic_hook(platform::panic::PanicInfo{"early", {}},
               [&](const platform::panic::PanicInfo&) { ++previousCalls; });
    EXPECT_EQ(previousCalls, 1);
}

// The failing target sits between two recording ones, and both neighbours still get both lines, so
// the exception neither ends that write nor breaks the next one.
TEST_F(LogPipelineTest, AFailingTargetDoesNotStopTheOthers) {
    auto before = std::make_shared<RecordingTarget>();
    auto after = std::make_shared<RecordingTarget>();
    LogPipeline pipeline({before, std::make_shared<FailingTarget>(), after}, fixedClock());
    pipeline.write({Level::warn, "app_lib", "one"});
    pipeline.write({Level::warn, "app_lib", "two"});
    const std::vector<std::string> expected = {"[2024-02-29][23:59:07][app_lib][WARN] one",
                                               "[2024-02-29][23:59:07][app_lib][WARN] two"};
    EXPECT_EQ(before->lines(), expected);
    EXPECT_EQ(after->lines(), expected);
}

// Four threads each write 200 lines of over 300 bytes; a line interleaved with another would fail
// either the prefix check or the filler check at its end.
TEST_F(LogPipelineTest, LinesFromManyThreadsAreNeverInterleaved) {
    Scratch scratch;
    auto file = openLogFileTarget(scratch.path(), "Zephandor");
    ASSERT_TRUE(file);
    std::vector<std::string> reports, breadcrumbs;
    std::mutex recorded;
    CrashForwarding forwarding;
    forwarding.report = [&](const std::string& line, const std::string&) {
        std::lock_guard lock(recorded);
        reports.push_back(line);
    };
    forwarding.breadcrumb = [&](const std::string& line, const std::string&, Level) {
        std::lock_guard lock(recorded);
        breadcrumbs.push_back(line);
    };
    installLogPipeline(std::make_shared<const LogPipeline>(
        std::vector<std::shared_ptr<spdlog::sinks::sink>>{*file,
                                                          makeCrashForwardingTarget(forwarding)},
        fixedClock()));
    constexpr int kThreads = 4, kLines = 200;
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Even i gives error and odd gives info, so exactly half of the 800 lines become
            // reports and the other half breadcrumbs.
            for (int i = 0; i < kLines; ++i)
                log::log(i % 2 ? Level::info : Level::error, "app_lib",
                         "thread " + std::to_string(t) + " " + filler);
        });
    for (auto& thread : threads)
        thread.join();
    // The file is read only after every thread has joined, so it holds every line.
    std::istringstream lines(readFile(scratch.path() / "Zephandor.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.rfind("[2024-02-29][23:59:07][app_lib][", 0), 0u) << line;
        ASSERT_EQ(line.substr(line.size() - filler.size()), filler) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(kThreads * kLines / 2));
    EXPECT_EQ(breadcrumbs.size(), static_cast<std::size_t>(kThreads * kLines / 2));
}

// The panic hook logs the panic through the same pipeline while the failing target still holds its
// lock; the test passes only if that nested log call returns and reaches the recording target.
TEST_F(LogPipelineTest, APanicInsideATargetLogsThroughTheOthersWithoutDeadlock) {
    auto recorded = std::make_shared<RecordingTarget>();
    installLogPipeline(std::make_shared<const LogPipeline>(
        std::vector<std::shared_ptr<spdlog::sinks::sink>>{std::make_shared<PanickingTarget>(),
                                                          recorded},
        fixedClock()));
    std::atomic<int> previousCalls{0};
    // The hook forwards to panic_hook with a previous hook that only counts calls, so the test can
    // check that the chain ran once.
    platform::panic::setHook([&](const platform::panic::PanicInfo& info) {
        panic_hook(info, [&](const platform::panic::PanicInfo&) { ++previousCalls; });
    });

    // Logging runs on its own thread so a deadlock shows up as a timeout instead of hanging the
    // test; the Unwinding exception carries the panic message back.
    auto done = std::async(std::launch::async, [] {
        try {
            log::error("app_lib", "first");
        } catch (const platform::panic::Unwinding& unwinding) {
            return unwinding.info().message;
        }
        return std::string("no panic");
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        // The logging thread is stuck for good; leave it and fail.
        new auto(std::move(done));
        FAIL() << "logging from inside a panicking target deadlocked";
    }
    EXPECT_EQ(done.get(), "target broke");
    EXPECT_EQ(previousCalls.load(), 1);
    const auto lines = recorded->lines();
    // Two lines, in this order: the hook's panic line, written while the original error was still
    // being delivered, then the original error line itself.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[2024-02-29][23:59:07][app_lib][ERROR] Panicked: PanicHookInfo { "
                             "payload: Any { .. }, message: \"target broke\"",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "[2024-02-29][23:59:07][app_lib][ERROR] first");
    // Restores the default hook, which the base fixture's TearDown does not touch.
    platform::panic::setHook({});
}

// XDG_STATE_HOME names a regular file, so the plugin cannot make a log folder under it; the build
// fails with that message and the facade is left off.
TEST_F(LogPipelineTest, ThePluginFailsTheBuildWhenTheLogFolderCannotBeMade) {
    Scratch scratch;
    std::ofstream(scratch.path() / "state") << "a file, not a folder";
    setenv("XDG_STATE_HOME", (scratch.path() / "state").c_str(), 1);
    platform::shell::ShellBuilder builder;
    builder.plugin(makeLogPlugin());
    auto built = builder.build(platform::shell::generatedContext(false),
                               std::make_unique<platform::shell::HeadlessBackend>());
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().debug().find("Cannot create the log folder"), std::string::npos)
        << built.error().debug();
    EXPECT_FALSE(log::enabled());
}

TEST_F(LogPipelineTest, ThePluginRoutesTheFacadeIntoTheLogFile) {
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    platform::shell::ShellBuilder builder;
    builder.plugin(makeLogPlugin());
    auto built = builder.build(platform::shell::generatedContext(false),
                               std::make_unique<platform::shell::HeadlessBackend>());
    ASSERT_TRUE(built) << built.error().debug();
    // The log file's path comes from the built shell's handle, under the state directory set
    // above, and is named after the product.
    const fs::path file = built->handle().logDirectory() / (built->handle().productName() + ".log");
    // The plugin enables debug but not trace, so the trace line must appear neither on stdout nor
    // in the file.
    EXPECT_TRUE(log::enabled(Level::debug));
    EXPECT_FALSE(log::enabled(Level::trace));
    testing::internal::CaptureStdout();
    log::info("app_lib", "through the plugin");
    log::log(Level::trace, "app_lib", "never");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[app_lib][INFO] through the plugin\n"), std::string::npos);
    const std::string text = readFile(file);
    EXPECT_NE(text.find("[app_lib][INFO] through the plugin\n"), std::string::npos);
    EXPECT_EQ(text.find("never"), std::string::npos);
}

// Page records arrive as plugin:log|log calls with a numeric level: 1 is trace and dropped, 2
// debug, 3 info, 5 error; a given location becomes the line's target, otherwise the target is
// webview.
TEST_F(LogPipelineTest, ThePagesLogRecordsTakeTheSameRoad) {
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    auto backend = std::make_unique<platform::shell::HeadlessBackend>();
    auto* fake = backend.get();
    platform::shell::ShellBuilder builder;
    builder.plugin(makeLogPlugin());
    auto built = builder.build(platform::shell::generatedContext(false), std::move(backend));
    ASSERT_TRUE(built) << built.error().debug();
    const fs::path file = built->handle().logDirectory() / (built->handle().productName() + ".log");
    // The shell runs its loop on another thread, and the test waits until it is running before
    // opening a page and calling into it.
    std::thread loop([&] { built->run(); });
    ASSERT_TRUE(fake->waitUntilRunning());
    auto page =
        fake->openDocument("main", platform::shell::Origin::parse("https://app.example.com"));
    struct Case {
        platform::shell::Json args;
        std::string expected;  // the line's tail; empty: no line
    };
    const std::vector<Case> cases = {
        {{{"level", 3}, {"message", "from the page"}, {"location", "app.js:1"}},
         "[app.js:1][INFO] from the page\n"},
        {{{"level", 5}, {"message", "page error"}}, "[webview][ERROR] page error\n"},
        {{{"level", 2}, {"message", "page debug"}}, "[webview][DEBUG] page debug\n"},
        {{{"level", 1}, {"message", "page trace"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = fake->call(page, "plugin:log|log", c.args);
        ASSERT_TRUE(reply && reply->ok);
    }
    // The file is read only after the loop has exited and joined, so every accepted record has
    // been written.
    fake->exit(0);
    loop.join();
    const std::string text = readFile(file);
    for (const auto& c : cases) {
        if (!c.expected.empty()) {
            EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        }
    }
    EXPECT_EQ(text.find("page trace"), std::string::npos) << text;
}

// The headless backend is made to fail when creating the first window and when restarting; both
// failures must land in the log file as error lines, and the window failure must not also go to
// stderr.
TEST_F(LogPipelineTest, TheShellsOwnFailuresAreErrorLinesOfTheLog) {
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    auto backend = std::make_unique<platform::shell::HeadlessBackend>();
    auto* fake = backend.get();
    fake->failNextCreate("no display");
    fake->failRestart("the program to restart cannot be run: No such file or directory");
    platform::shell::ShellBuilder builder;
    builder.plugin(makeLogPlugin()).installLocation("/opt/zephandor/zephandor");
    auto built = builder.build(platform::shell::generatedContext(false), std::move(backend));
    ASSERT_TRUE(built) << built.error().debug();
    const fs::path file = built->handle().logDirectory() / (built->handle().productName() + ".log");
    testing::internal::CaptureStderr();
    std::thread loop([&] { built->run(); });
    ASSERT_TRUE(fake->waitUntilRunning());
    // Triggers the failing restart; the empty task then queued on the main loop waits for the work
    // queued before it.
    built->handle().restart();
    fake->onMain([] {});
    fake->exit(0);
    loop.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string text = readFile(file);
    EXPECT_NE(text.find("[app_lib][ERROR] The window \"main\" could not be created: no display\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[app_lib][ERROR] Restarting /opt/zephandor/zephandor failed: the program "
                        "to restart cannot "
                        "be run: No such file or directory\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(errors.find("could not be created"), std::string::npos) << errors;
}

// --- crash reporting through the pipeline, against the receiving server ----

class CrashReporting : public LogPipelineTest {
  protected:
    // Clears the crash variables and the hook on top of the base fixture's reset of the facade.
    void TearDown() override {
        LogPipelineTest::TearDown();
        unsetenv("ZP_TEST_CRASH_DSN");
        unsetenv("ZP_TEST_CRASH_CA");
        platform::panic::setHook({});
    }
};

// Only the error line is sent as an event; the info and warn lines before it travel as its
// breadcrumbs, the debug line is dropped, and the user set by identify_user is attached.
TEST_F(CrashReporting, AnErrorLineBecomesAReportAndInfoLinesItsBreadcrumbs) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    setenv("ZP_TEST_CRASH_DSN", server.dsn().c_str(), 1);
    setenv("ZP_TEST_CRASH_CA", server.caFile().c_str(), 1);
    {
        CrashReporterGuard guard = initialize_crash_reporter(app_lib::test::crashReportSettings());
        installLogPipeline(std::make_shared<const LogPipeline>(
            std::vector<std::shared_ptr<spdlog::sinks::sink>>{
                makeCrashForwardingTarget(crashForwardingToClient())},
            fixedClock()));
        identify_user("user-1");
        log::info("webview", "page loaded");
        log::warn("app_lib::updater", "no update");
        log::debug("app_lib", "not a breadcrumb");
        log::error("app_lib", "it broke");
    }  // the guard closes the client, sending what is queued
    // Waits for the one envelope that closing the guard sent.
    auto got = server.waitForEnvelopes(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& event = got[0].event;
    EXPECT_EQ(event["message"]["formatted"], "[2024-02-29][23:59:07][app_lib][ERROR] it broke");
    EXPECT_EQ(event["logger"], "app_lib");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["release"], "zephandor-app@0.1.0");
    EXPECT_EQ(event["user"], (nlohmann::json{{"id", "user-1"}}));
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 2u);
    EXPECT_EQ(crumbs[0]["message"], "[2024-02-29][23:59:07][webview][INFO] page loaded");
    EXPECT_EQ(crumbs[0]["category"], "webview");
    EXPECT_EQ(crumbs[0]["level"], "info");
    EXPECT_EQ(crumbs[1]["category"], "app_lib::updater");
    // The warn level is reported under the word warning, not warn.
    EXPECT_EQ(crumbs[1]["level"], "warning");
}

// Each identify_user call replaces the user for the next captured message: an id, even an empty
// one, becomes the user's id, and nullopt leaves a user object with no id.
TEST_F(CrashReporting, IdentifyUserSetsTheUserOrOneWithoutId) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    setenv("ZP_TEST_CRASH_DSN", server.dsn().c_str(), 1);
    setenv("ZP_TEST_CRASH_CA", server.caFile().c_str(), 1);
    struct Case {
        std::optional<std::string> id;  // the command's id: a string, or null / absent
        nlohmann::json user;
    };
    const std::vector<Case> cases = {{"abc-123", {{"id", "abc-123"}}},
                                     {std::nullopt, nlohmann::json::object()},
                                     {"", {{"id", ""}}},
                                     {"later-wins", {{"id", "later-wins"}}}};
    {
        CrashReporterGuard guard = initialize_crash_reporter(app_lib::test::crashReportSettings());
        for (const auto& c : cases) {
            identify_user(c.id);
            // A message is captured right after each identify, so each event shows the user in
            // force at that moment.
            platform::crash::current()->captureMessage(platform::crash::Level::error,
                                                       "after identify");
        }
    }
    auto got = server.waitForEnvelopes(cases.size());
    ASSERT_EQ(got.size(), cases.size());
    // The events are compared in capture order, one per case.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i].event["user"], cases[i].user) << i;
}

// Without ZP_TEST_CRASH_DSN the reporter still installs a client, but an inactive one: identifying
// and logging capture nothing and no crash-report folder is made.
TEST_F(CrashReporting, InactiveReportingIgnoresIdentifyUserAndLogging) {
    Scratch scratch;
    setenv("XDG_STATE_HOME", scratch.path().c_str(), 1);
    unsetenv("ZP_TEST_CRASH_DSN");
    CrashReporterGuard guard = initialize_crash_reporter(app_lib::test::crashReportSettings());
    ASSERT_TRUE(platform::crash::current());
    EXPECT_FALSE(platform::crash::current()->isActive());
    identify_user("nobody");
    identify_user(std::nullopt);
    installLogPipeline(
        std::make_shared<const LogPipeline>(std::vector<std::shared_ptr<spdlog::sinks::sink>>{
            makeCrashForwardingTarget(crashForwardingToClient())}));
    log::error("app_lib", "goes nowhere");
    EXPECT_EQ(platform::crash::current()->capturedCount(), 0u);
    // No crash-report folder is made for a client that sends nothing.
    EXPECT_FALSE(fs::exists(scratch.path() / "com.example.zephandor" / "crash-reports"));
    // RELEASE returns the same object on every call, as the address comparison checks.
    EXPECT_EQ(RELEASE(), std::optional<std::string>("zephandor-app@0.1.0"));
    EXPECT_EQ(&RELEASE(), &RELEASE());
}

}  // namespace
