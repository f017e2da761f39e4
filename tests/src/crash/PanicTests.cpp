/*
 * Runs the panic child as a subprocess against a local crash-report server, then checks what it
 * printed, what it wrote to its log file and which reports the server received. Each test gets a
 * new scratch folder, made in SetUp and removed in TearDown, which serves as the child's state
 * home. runChild gathers every output line before waiting for the exit status. The tests search
 * the joined text for markers and compare their offsets to check the order.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/CrashServer.hpp"
#include "support/Subprocess.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ChildRun {
    std::optional<int> status;
    std::vector<std::string> lines;
};

// The state home, the server's endpoint and its CA file reach the child only through these
// environment entries. Lines are read until readLine yields none, with up to 60 s for each line,
// and then wait allows another 60 s for the exit.
ChildRun runChild(const zp::test::CrashServer& server, const fs::path& stateHome) {
    zp::test::Subprocess child({ZP_PANIC_CHILD}, {"XDG_STATE_HOME=" + stateHome.string(),
                                                  "ZP_TEST_CRASH_DSN=" + server.dsn(),
                                                  "ZP_TEST_CRASH_CA=" + server.caFile()});
    ChildRun run;
    while (auto line = child.readLine(60s))
        run.lines.push_back(*line);
    run.status = child.wait(60s);
    return run;
}

// A newline follows every line, so markers such as "started\n" match only at the end of a line.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

class PanicAfterStartUp : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in the buffer itself, so afterwards the string
        // holds the name of the folder it created.
        std::string tmpl = (fs::temp_directory_path() / "zp-panic-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        scratch_ = tmpl;
    }
    void TearDown() override {
        // This overload reports a failed removal through the error code instead of throwing during
        // teardown.
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }
    fs::path scratch_;
};

TEST_F(PanicAfterStartUp, LogsTheLineThenBothReportsThenTheDefaultText) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    const ChildRun run = runChild(server, scratch_);
    EXPECT_EQ(run.status, 101);
    const std::string all = joined(run.lines);

    // The child's one stream, in order: its info line, the panic hook's ERROR
    // line, the moment both reports were queued, then the default text.
    auto find = [&](const std::string& what, std::size_t from) { return all.find(what, from); };
    // Each marker is searched from the start of the stream. The queued-reports line must fall
    // between the ERROR line and the default text, because bottomHook prints it just before
    // calling defaultHook.
    const auto started = find("][app_lib][INFO] started\n", 0);
    const auto error = find(
        "][app_lib][ERROR] Panicked: PanicHookInfo { payload: Any { .. }, message: \"something "
        "went wrong\"",
        0);
    const auto queued = find("queued reports: 2\n", 0);
    const auto printed = find("thread 'main' panicked at ", 0);
    ASSERT_NE(started, std::string::npos) << all;
    ASSERT_NE(error, std::string::npos) << all;
    ASSERT_NE(queued, std::string::npos) << all;
    ASSERT_NE(printed, std::string::npos) << all;
    EXPECT_LT(started, error);
    EXPECT_LT(error, queued);
    EXPECT_LT(queued, printed);
    EXPECT_NE(find("something went wrong\n", printed), std::string::npos);

    // The last line holding the ERROR marker is kept. It must appear as a whole line in the log
    // file and as the first report's formatted message.
    std::string errorLine;
    for (const auto& line : run.lines)
        if (line.find("[app_lib][ERROR] Panicked: ") != std::string::npos)
            errorLine = line;
    // The same line is in the log file.
    std::ifstream file(scratch_ / "com.example.zephandor" / "logs" / "Zephandor.log");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(errorLine + "\n"), std::string::npos);

    // The guard's close sent both, the line's report first.
    auto got = server.waitForEnvelopes(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].event["message"]["formatted"], errorLine);
    EXPECT_EQ(got[0].event["logger"], "app_lib");
    EXPECT_EQ(got[0].event["level"], "error");
    const auto& panic = got[1].event;
    EXPECT_EQ(panic["level"], "fatal");
    const auto& exception = panic["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "panic");
    EXPECT_EQ(exception["value"], "something went wrong");
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    // The info line rode along as a breadcrumb.
    ASSERT_FALSE(panic["breadcrumbs"]["values"].empty());
    EXPECT_NE(panic["breadcrumbs"]["values"][0]["message"].get<std::string>().find(
                  "[app_lib][INFO] started"),
              std::string::npos);
}

TEST_F(PanicAfterStartUp, ABuildThatFailsBeforeLoggingIsOnIsStillReported) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    // The log folder cannot be made: its parent is a file.
    std::ofstream(scratch_ / "state") << "not a folder";
    const ChildRun run = runChild(server, scratch_ / "state");
    EXPECT_EQ(run.status, 101);
    const std::string all = joined(run.lines);
    EXPECT_EQ(all.find("Panicked: "), std::string::npos)
        << "no line before the log plugin is set up:\n"
        << all;
    EXPECT_NE(all.find("queued reports: 1\n"), std::string::npos) << all;
    EXPECT_NE(all.find("Error while building Harbor application: "), std::string::npos) << all;
    EXPECT_NE(all.find("Cannot create the log folder"), std::string::npos) << all;
    auto got = server.waitForEnvelopes(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event["exception"]["values"][0]["type"], "panic");
}

}  // namespace
