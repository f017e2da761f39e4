// One update pass end to end: the plugin's updater against a local HTTPS
// server, the installed bundle in a scratch folder, and the relaunch observed
// on the headless shell.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "UpdateStack.hpp"
#include "src/updater/Updater.hpp"
#include "tests/support/CaseName.hpp"

namespace app_lib::test {
namespace {

// The four decision messages of the updater, matched exactly by the cases below, so a change of
// wording in the updater must be made here too. kAvailable names 0.4521.0, the version every
// offer() publishes, so it matches only passes that find that version.
const std::string kAvailable = "Update available: 0.4521.0";
const std::string kInstalled = "Update downloaded and installed";
const std::string kRecording = "Update downloaded but not installed because app is recording audio";
const std::string kHeldBack = "Update restart held back because app is recording audio";

// An expected line of the pass; `prefix`: the message only starts with `text`.
struct Line {
    log::Level level;
    std::string text;
    bool prefix = false;
};

// Only records of the "app_lib::updater" target are compared, so lines from the rest of the shell
// cannot shift positions. The count is asserted first, and because ASSERT ends the test on a
// mismatch, the loop can index `expected` by position. On a mismatch the first updater message, or
// "none", shows where the pass went.
void expectLines(const LogRecorder& log, const std::vector<Line>& expected) {
    std::vector<log::Record> got;
    for (const auto& r : log.records())
        if (r.target == "app_lib::updater")
            got.push_back(r);
    ASSERT_EQ(got.size(), expected.size())
        << "first: " << (got.empty() ? "none" : got.front().message);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].level, expected[i].level) << got[i].message;
        if (expected[i].prefix) {
            EXPECT_TRUE(got[i].message.starts_with(expected[i].text)) << got[i].message;
            // With a prefix, the message must also run past it, so an error line whose cause after
            // the colon is empty still fails.
            EXPECT_GT(got[i].message.size(), expected[i].text.size())
                << "no error text after the prefix";
        } else {
            EXPECT_EQ(got[i].message, expected[i].text);
        }
    }
}

// The HTTPS server and the new archive are static, shared by every test of the suite. Each test
// gets its own installed bundle and log recorder.
class UpdatePass : public testing::Test {
  public:
    // start() returns null and fills `missing` with the reason when a tool or libsodium is
    // unavailable; the archive is built only when a server exists. release() hands ownership to
    // the static raw pointer, which TearDownTestSuite deletes.
    static void SetUpTestSuite() {
        server = UpdateServer::start(missing).release();
        if (server)
            newArchive = archiveOf("0.4521.0");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // Skipping here, with the reason, keeps every test body from dereferencing a null server.
    void SetUp() override {
        if (!server)
            GTEST_SKIP() << missing;
    }

    // The plugin is told the bundle's program is the install location and is made to trust the
    // server's own certificate.
    std::unique_ptr<UpdaterLaunch> launch(Json settings) {
        return std::make_unique<UpdaterLaunch>(std::move(settings), bundle.program,
                                               server->certificate());
    }
    // Settings carry the public key of key(), so archives signed with it verify and those signed
    // with stranger() do not.
    std::unique_ptr<UpdaterLaunch> launch(std::vector<std::string> endpoints) {
        return launch(updaterSettings(std::move(endpoints), server->key().pubFile));
    }
    // Each name yields its own manifest and archive file, both holding the same new archive
    // offered as 0.4521.0 and signed with our key; the manifest's URL comes back.
    std::string offer(const std::string& name) const {
        return server->publish(name, newArchive, "0.4521.0", server->key());
    }

    InstalledBundle bundle;
    LogRecorder log;
    static UpdateServer* server;
    static std::string missing;
    static std::string newArchive;
};

UpdateServer* UpdatePass::server = nullptr;
std::string UpdatePass::missing;
std::string UpdatePass::newArchive;

// A pass against one set-up, and what it must leave behind.
struct PassCase {
    std::string what;
    std::string report;  // the page's last recording state
    // A function rather than a value, because publishing needs the running server and happens
    // inside the test.
    std::function<Json(UpdatePass&)> settings;
    std::vector<Line> lines;
    // Whether the shell must have been asked to restart.
    bool relaunched;
    bool installed;  // the bundle on disk holds the new version
};

class PassCases : public UpdatePass, public testing::WithParamInterface<PassCase> {};

// Launch first, then report the recording state, then clear the log, so that only the pass's own
// lines are compared.
TEST_P(PassCases, LogDecideAndInstallAsTheyShould) {
    const auto& c = GetParam();
    auto shell = launch(c.settings(*this));
    audio_recording_state_changed(c.report);
    log.clear();

    updater::auto_check_and_update(shell->handle());

    expectLines(log, c.lines);
    // The data file tells which version is on disk: InstalledBundle writes "data of 0.4520.1", and
    // the new archive replaces it.
    EXPECT_EQ(bundle.data(), c.installed ? "data of 0.4521.0" : "data of 0.4520.1");
    if (c.relaunched) {
        auto program = shell->waitForRestart();
        ASSERT_TRUE(program.has_value()) << "the restart was not asked for";
        // Into the install location fixed at start-up, not wherever we run from.
        EXPECT_EQ(*program, bundle.program.string());
    } else {
        // Anything posted would have run by the time this has.
        shell->backend().onMain([] {});
        EXPECT_TRUE(shell->backend().record().restarts.empty());
    }
}

// Same as updaterSettings with our public key file, for the case table's lambdas, which get only
// the fixture.
Json endpoints(UpdatePass& t, std::vector<std::string> list) {
    return updaterSettings(std::move(list), t.server->key().pubFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassCases,
    testing::Values(
        PassCase{"not recording: installed and relaunched",
                 "stopped",
                 [](UpdatePass& t) { return endpoints(t, {t.offer("relaunch")}); },
                 {{log::Level::info, kAvailable}, {log::Level::info, kInstalled}},
                 true,
                 true},
        PassCase{"recording: installed, no relaunch",
                 "started",
                 [](UpdatePass& t) { return endpoints(t, {t.offer("recording")}); },
                 {{log::Level::info, kAvailable}, {log::Level::info, kRecording}},
                 false,
                 true},
        PassCase{"no newer version",
                 "stopped",
                 [](UpdatePass& t) {
                     // The new archive is offered as 0.4520.1, the version already installed, so
                     // the updater finds nothing newer and logs only that.
                     return endpoints(
                         t, {t.server->publish("same", t.newArchive, "0.4520.1", t.server->key())});
                 },
                 {{log::Level::info, "No update available"}},
                 false,
                 false},
        PassCase{"no endpoints",
                 "stopped",
                 [](UpdatePass& t) { return endpoints(t, {}); },
                 {{log::Level::info, "No update endpoints found, skipping updater"}},
                 false,
                 false},
        PassCase{"signed by a stranger",
                 "stopped",
                 [](UpdatePass& t) {
                     // The manifest offers a newer version, so availability is logged before the
                     // stranger's signature makes the install fail with an error line.
                     return endpoints(t, {t.server->publish("stranger", t.newArchive, "0.4521.0",
                                                            t.server->stranger())});
                 },
                 {{log::Level::info, kAvailable},
                  {log::Level::error, "Error downloading and installing update: ", true}},
                 false,
                 false},
        PassCase{"signed, but the program is inside a top folder",
                 "stopped",
                 [](UpdatePass& t) {
                     // Every entry of the bundle is moved under one top folder. The archive is
                     // signed with our key, yet the expected lines end in an error and the old
                     // data stays on disk.
                     auto entries = upd::bundleEntries("0.4521.0");
                     for (auto& e : entries)
                         e.path = "Zephandor-0.4521.0/" + e.path;
                     const auto bytes = upd::makeTarGz(entries);
                     return endpoints(
                         t, {t.server->publish("nested", std::string(bytes.begin(), bytes.end()),
                                               "0.4521.0", t.server->key())});
                 },
                 {{log::Level::info, kAvailable},
                  {log::Level::error, "Error downloading and installing update: ", true}},
                 false,
                 false},
        PassCase{"manifest missing",
                 "stopped",
                 [](UpdatePass& t) { return endpoints(t, {t.server->url("missing.json")}); },
                 {{log::Level::error, "Failed to check for updates: ", true}},
                 false,
                 false},
        PassCase{"endpoint not https",
                 "stopped",
                 [](UpdatePass& t) { return endpoints(t, {"http://127.0.0.1:1/manifest.json"}); },
                 {{log::Level::error, "Failed to build updater: ", true}},
                 false,
                 false}),
    zp::test::NameFromWhat{});

// Tests the race between posting the restart and running it: the lambda holds the main thread
// until the install is logged, then reports a recording before the posted restart gets its turn.
// The restart is held back, but the new version stays installed.
TEST_F(UpdatePass, AStartedBetweenThePostAndTheRestartHoldsTheRestartBack) {
    auto shell = launch(std::vector<std::string>{offer("held")});
    audio_recording_state_changed("stopped");
    // The main thread is busy until the pass has posted its restart; then,
    // before the restart gets its turn, the page reports a new recording.
    ASSERT_TRUE(shell->handle().runOnMainThread([this] {
        EXPECT_TRUE(log.waitFor(kInstalled));
        audio_recording_state_changed("started");
    }));

    // Runs on the test thread while the lambda above occupies the main thread.
    updater::auto_check_and_update(shell->handle());

    EXPECT_TRUE(log.waitFor(kHeldBack));
    // Drains the main queue before the restarts are read.
    shell->backend().onMain([] {});
    EXPECT_TRUE(shell->backend().record().restarts.empty());
    EXPECT_EQ(bundle.data(), "data of 0.4521.0");
}

// Ending the shell's loop first leaves the pass no loop to post its restart to. The bundle is
// still replaced, but an error line takes the place of kInstalled.
TEST_F(UpdatePass, ARestartThatCannotBePostedIsLoggedAsAFailure) {
    auto shell = launch(std::vector<std::string>{offer("ended")});
    audio_recording_state_changed("stopped");
    shell->end();

    updater::auto_check_and_update(shell->handle());

    expectLines(log, {{log::Level::info, kAvailable},
                      {log::Level::error,
                       "Update installed but the restart could not be scheduled: ", true}});
    EXPECT_EQ(log.count(kInstalled), 0u);
    EXPECT_EQ(bundle.data(), "data of 0.4521.0");
}

// A pass during a recording installs without relaunching. A later "stopped" does not relaunch by
// itself; the next pass fetches and installs again, then relaunches.
TEST_F(UpdatePass, AWaitingUpdateIsFetchedAgainAndRelaunchedOnlyByALaterPass) {
    auto shell = launch(std::vector<std::string>{offer("waiting")});
    audio_recording_state_changed("started");
    updater::auto_check_and_update(shell->handle());
    // ASSERT, because the counts below assume exactly one earlier pass was held back.
    ASSERT_EQ(log.count(kRecording), 1u);

    // "stopped" alone relaunches nothing; the next pass installs again and relaunches.
    audio_recording_state_changed("stopped");
    shell->backend().onMain([] {});
    EXPECT_TRUE(shell->backend().record().restarts.empty());
    updater::auto_check_and_update(shell->handle());
    // Two kAvailable lines show that the second pass fetched again. The single kInstalled line
    // comes from that second pass.
    EXPECT_EQ(log.count(kAvailable), 2u);
    EXPECT_EQ(log.count(kInstalled), 1u);
    EXPECT_TRUE(shell->waitForRestart().has_value());
}

}  // namespace
}  // namespace app_lib::test
