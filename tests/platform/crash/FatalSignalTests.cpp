/*
 * Runs FatalSignalChild as a subprocess against a local CrashServer to test the fatal-signal path
 * end to end. A child in crash mode must die of SIGSEGV and leave exactly one .crash report in a
 * directory that did not exist before, sending nothing itself. A second child in send mode on the
 * same directory must deliver it as a fatal event and delete it. When that second child trusts no
 * certificate, the report must stay in place.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/CrashServer.hpp"
#include "support/Subprocess.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using zp::test::withoutSanitizerSignalHandlers;

// Collects only .crash files. Any error ends the scan with what was found so far, so a directory
// that was never created gives an empty list.
std::vector<fs::path> reportsIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".crash")
            out.push_back(it->path());
    return out;
}

TEST(FatalSignal, EndsTheProcessByTheSignalAndTheNextStartSendsTheReport) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    std::string tmpl = (fs::temp_directory_path() / "zp-crash-reports-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    // Not created here, so the crashing client has to create it.
    const fs::path dir = fs::path(tmpl) / "crash-reports";

    {
        zp::test::Subprocess crash(
            {ZP_FATAL_SIGNAL_CHILD, "crash", server.dsn(), server.caFile(), dir.string()},
            withoutSanitizerSignalHandlers());
        ASSERT_TRUE(crash.started());
        // The child prints ready just before raising the signal, so reading it shows the client
        // was started first.
        EXPECT_EQ(crash.readLine(30s), "ready");
        // Death by a signal is reported as 128 plus the signal number.
        EXPECT_EQ(crash.wait(30s), 128 + SIGSEGV);
    }
    auto reports = reportsIn(dir);
    ASSERT_EQ(reports.size(), 1u);
    // The crashed start sends nothing itself: the report waits for the next.
    EXPECT_TRUE(server.envelopes().empty());

    {
        zp::test::Subprocess next(
            {ZP_FATAL_SIGNAL_CHILD, "send", server.dsn(), server.caFile(), dir.string()});
        ASSERT_TRUE(next.started());
        // send mode exits 0 only when close returns true within 30 s.
        EXPECT_EQ(next.wait(60s), 0);
    }
    auto got = server.waitForEnvelopes(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& event = got[0].event;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "zephandor-app@0.1.0");
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["user"]["id"], "crashed-user");
    EXPECT_FALSE(event["debug_meta"]["images"].empty());
    const auto& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    // Checked after the envelope arrived, so the file is gone because it was sent.
    EXPECT_TRUE(reportsIn(dir).empty()) << "a sent report must be removed";

    std::error_code ignored;
    fs::remove_all(tmpl, ignored);
}

TEST(FatalSignal, AReportIsKeptWhileTheServiceCannotTakeIt) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    std::string tmpl = (fs::temp_directory_path() / "zp-crash-reports-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    const fs::path dir = fs::path(tmpl) / "crash-reports";
    {
        zp::test::Subprocess crash(
            {ZP_FATAL_SIGNAL_CHILD, "crash", server.dsn(), server.caFile(), dir.string()},
            withoutSanitizerSignalHandlers());
        EXPECT_EQ(crash.wait(30s), 128 + SIGSEGV);
    }
    ASSERT_EQ(reportsIn(dir).size(), 1u);
    // A start whose sending fails (a certificate it does not trust) keeps it.
    {
        zp::test::Subprocess next(
            {ZP_FATAL_SIGNAL_CHILD, "send", server.dsn(), "/dev/null", dir.string()});
        EXPECT_EQ(next.wait(60s), 0);
    }
    EXPECT_EQ(reportsIn(dir).size(), 1u);
    std::error_code ignored;
    fs::remove_all(tmpl, ignored);
}

}  // namespace
