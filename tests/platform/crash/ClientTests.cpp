/*
 * Tests the crash-reporting client. Covered here: DSN parsing into an envelope URL and auth
 * header, how a client behaves without a usable DSN, building the OS, image and debug-id context,
 * and parsing the stored-crash file the signal handler writes. Against a local CrashServer the
 * tests also check what a sent event carries, how users are replaced, closing against a server
 * that never answers, and when a stored report is kept or deleted for each HTTP status. Each
 * server test calls ZP_REQUIRE_CRASH_SERVER right after making the server and before building a
 * client.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/CrashServer.hpp"
#include "platform/crash/Client.hpp"
#include "platform/crash/Context.hpp"
#include "platform/crash/Dsn.hpp"
#include "platform/crash/FatalSignals.hpp"

namespace {

using namespace platform::crash;
using namespace std::chrono_literals;

// 32 hex digits, the key form the accepted cases use. The cases cut to four digits or ending in
// 'g' are refused.
const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(Dsn, ParsesOrRefusesWithAReason) {
    struct Case {
        std::string dsn;
        bool ok;
        std::string url;  // when ok
    };
    // Accepted DSNs map to scheme, host and optional port followed by /api/<project>/envelope/,
    // and one trailing slash after the project is tolerated. Refused: http, a missing, short or
    // non-hex key, a secret after the key, a missing, empty, non-numeric or two-segment project,
    // port 0 or above 65535, an empty host or one with a space, and an empty string.
    const std::vector<Case> cases = {
        {"https://" + kKey + "@o1.ingest.example.com/4507", true,
         "https://o1.ingest.example.com/api/4507/envelope/"},
        {"https://" + kKey + "@127.0.0.1:8443/42", true, "https://127.0.0.1:8443/api/42/envelope/"},
        {"https://" + kKey + "@host/42/", true, "https://host/api/42/envelope/"},
        {"http://" + kKey + "@host/42", false, ""},
        {"https://host/42", false, ""},
        {"https://0123@host/42", false, ""},
        {"https://" + kKey.substr(0, 31) + "g@host/42", false, ""},
        {"https://" + kKey + ":secret@host/42", false, ""},
        {"https://" + kKey + "@host", false, ""},
        {"https://" + kKey + "@host/", false, ""},
        {"https://" + kKey + "@host/abc", false, ""},
        {"https://" + kKey + "@host/4/2", false, ""},
        {"https://" + kKey + "@host:0/42", false, ""},
        {"https://" + kKey + "@host:99999/42", false, ""},
        {"https://" + kKey + "@ho st/42", false, ""},
        {"https://" + kKey + "@/42", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dsn);
        auto dsn = parseDsn(c.dsn);
        // When a case is wrongly refused, the printed error shows why.
        ASSERT_EQ(dsn.has_value(), c.ok) << (dsn ? "" : dsn.error());
        if (c.ok) {
            EXPECT_EQ(dsn->envelopeUrl(), c.url);
            // The header carries protocol version 7, the client name given, and the key only.
            EXPECT_EQ(dsn->authHeader("zp/1"),
                      "Sentry sentry_version=7, sentry_client=zp/1, sentry_key=" + kKey);
        } else {
            // Every refusal message carries this prefix.
            EXPECT_NE(dsn.error().find("invalid crash-report DSN: "), std::string::npos);
        }
    }
}

TEST(Client, WithoutAUsableDsnIsInactiveAndEveryCallIsHarmless) {
    // Both DSNs leave the client inactive. error() is set only for the malformed one, so an empty
    // DSN counts as reporting switched off rather than as a mistake.
    for (const std::string& dsn : {std::string(), std::string("https://nokey@host/1")}) {
        SCOPED_TRACE(dsn);
        Options options;
        options.dsn = dsn;
        Client client(options);
        EXPECT_FALSE(client.isActive());
        EXPECT_EQ(client.error().empty(), dsn.empty());
        client.addBreadcrumb({"line", "app_lib", Level::info});
        client.setUser(User{"u"});
        // Captures give no id. close still returns true, and nothing is counted as captured.
        EXPECT_FALSE(client.captureMessage(Level::error, "line"));
        EXPECT_FALSE(client.capturePanic(platform::panic::PanicInfo{"boom", {}}));
        client.sendStoredCrashReports();
        EXPECT_TRUE(client.close());
        EXPECT_EQ(client.capturedCount(), 0u);
    }
}

TEST(Context, DebugIdIsTheBuildIdAsALittleEndianGuid) {
    std::vector<std::uint8_t> buildId;
    for (int i = 0; i < 20; ++i)
        buildId.push_back(static_cast<std::uint8_t>(i));
    // Bytes 0 to 15 form the GUID. The first three groups are byte-swapped (00 01 02 03 becomes
    // 03020100, 04 05 becomes 0504, 06 07 becomes 0706) and the rest stay in order; bytes 16 to 19
    // are dropped.
    EXPECT_EQ(debugIdFromBuildId(buildId), "03020100-0504-0706-0809-0a0b0c0d0e0f");
    // A short build id is padded with zeros.
    EXPECT_EQ(debugIdFromBuildId({0xab, 0xcd}), "0000cdab-0000-0000-0000-000000000000");
}

TEST(Context, OsContextFromOsRelease) {
    // Single and double quotes are both stripped, and a line without '=' is skipped. name comes
    // from NAME, version from VERSION_ID and raw_description from PRETTY_NAME.
    const Json os = osContextFrom(
        "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME='Debian 12'\nbogus\n", "Linux",
        "6.1.0", "#1 SMP");
    EXPECT_EQ(os["name"], "Debian GNU/Linux");
    EXPECT_EQ(os["version"], "12");
    EXPECT_EQ(os["raw_description"], "Debian 12");
    EXPECT_EQ(os["kernel_version"], "6.1.0");
    EXPECT_EQ(os["build"], "#1 SMP");
    // With no os-release text, name falls back to the system-name argument and version is left
    // out.
    const Json bare = osContextFrom("", "Linux", "6.1.0", "#1");
    EXPECT_EQ(bare["name"], "Linux");
    EXPECT_FALSE(bare.contains("version"));
}

TEST(Context, LoadedImagesNameTheProgramWithABuildId) {
    // Reads the images of this running process: the first must be this test binary, and at least
    // one must carry a debug_id.
    const Json images = loadedImages();
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(images[0]["type"], "elf");
    EXPECT_NE(images[0]["code_file"].get<std::string>().find("PlatformCrashTests"),
              std::string::npos);
    bool anyDebugId = false;
    for (const auto& image : images)
        anyDebugId = anyDebugId || image.contains("debug_id");
    EXPECT_TRUE(anyDebugId);
}

TEST(StoredCrash, ReadsWhatTheHandlerWritesAndRefusesTheRest) {
    // The header line ZPCRASH 1 is followed by one key and value per line. frames lists addresses,
    // and scope is a JSON object whose fields pass into the event.
    const std::string good =
        "ZPCRASH 1\nsignal 11\ncode 1\naddress 0x10\ntime 1700000000.250000\nthread 77\nframes 0x3 "
        "0x2 0x1\n"
        "scope {\"release\":\"r@1\",\"environment\":\"production\",\"user\":{\"id\":\"u\"}}\n";
    auto crash = parseStoredCrash(good);
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->signal, 11);
    EXPECT_EQ(crash->address, 0x10u);
    EXPECT_EQ(crash->thread, 77u);
    EXPECT_EQ(crash->frames, (std::vector<std::uintptr_t>{3, 2, 1}));
    const Json event = eventFromStoredCrash(*crash);
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "r@1");
    EXPECT_EQ(event["user"]["id"], "u");
    // time 1700000000.25 seconds since the epoch becomes this UTC timestamp with microseconds.
    EXPECT_EQ(event["timestamp"], "2023-11-14T22:13:20.250000Z");
    const Json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["handled"], false);
    // Outermost first, as the protocol orders frames.
    EXPECT_EQ(exception["stacktrace"]["frames"][0]["instruction_addr"], "0x1");
    // The stored frames 0x3 0x2 0x1 appear reversed in the event.
    EXPECT_EQ(exception["stacktrace"]["frames"][2]["instruction_addr"], "0x3");

    // Refused: empty input, version 2, no signal line, a non-numeric signal and a bad frame
    // address.
    for (const std::string& bad :
         {std::string(), std::string("ZPCRASH 2\nsignal 11\n"), std::string("ZPCRASH 1\ncode 1\n"),
          std::string("ZPCRASH 1\nsignal eleven\n"),
          std::string("ZPCRASH 1\nsignal 11\nframes 0xzz\n")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseStoredCrash(bad));
    }
    // A scope that does not parse is dropped, the crash itself kept.
    auto noScope = parseStoredCrash("ZPCRASH 1\nsignal 6\nscope {\"cut off\n");
    // The header and signal are enough; code, address, time, thread and frames may be absent.
    ASSERT_TRUE(noScope);
    EXPECT_TRUE(noScope->scope.empty());
}

class ClientOnServer : public ::testing::Test {
  protected:
    // Trusts the server's CA file and sets a fixed release that the events are checked against.
    Options optionsFor(const zp::test::CrashServer& server) {
        Options options;
        options.dsn = server.dsn();
        options.caFile = server.caFile();
        options.release = "zephandor-app@0.1.0";
        return options;
    }
};

TEST_F(ClientOnServer, AnErrorBecomesAReportWithEverythingItShouldCarry) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    Client client(optionsFor(server));
    ASSERT_TRUE(client.isActive());
    // 105 breadcrumbs against the 100 the event is checked for. The oldest five are dropped, so
    // the first one kept is crumb 5.
    for (int i = 0; i < 105; ++i)
        client.addBreadcrumb({"crumb " + std::to_string(i), "app_lib", Level::info});
    client.setUser(User{"user-7"});
    auto id = client.captureMessage(Level::error, "[2024-01-01][00:00:00][app_lib][ERROR] it broke",
                                    "app_lib");
    ASSERT_TRUE(id);
    // close gets 30 s to deliver what is queued before the server is read.
    EXPECT_TRUE(client.close(30s));

    auto got = server.waitForEnvelopes(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& envelope = got[0];
    // The id returned by captureMessage appears in both the envelope header and the event.
    EXPECT_EQ(envelope.header["event_id"], *id);
    EXPECT_EQ(envelope.header["dsn"], server.dsn());
    EXPECT_EQ(envelope.itemHeader["type"], "event");
    const auto& event = envelope.event;
    EXPECT_EQ(event["event_id"], *id);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "app_lib");
    EXPECT_EQ(event["message"]["formatted"], "[2024-01-01][00:00:00][app_lib][ERROR] it broke");
    EXPECT_EQ(event["release"], "zephandor-app@0.1.0");
    // Not set in the options, so this is the default.
    EXPECT_EQ(event["environment"], "production");
    EXPECT_EQ(event["user"], (Json{{"id", "user-7"}}));
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs.front()["message"], "crumb 5");
    EXPECT_EQ(crumbs.back()["message"], "crumb 104");
    EXPECT_EQ(crumbs.back()["category"], "app_lib");
    EXPECT_EQ(crumbs.back()["level"], "info");
    EXPECT_FALSE(event["debug_meta"]["images"].empty());
    EXPECT_TRUE(event["contexts"].contains("os"));
    EXPECT_TRUE(event["contexts"].contains("runtime"));
    // A message event also carries a thread stack trace made of instruction addresses.
    const auto& frames = event["threads"]["values"][0]["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].contains("instruction_addr"));
}

TEST_F(ClientOnServer, UserIsReplacedAndMayHaveNoId) {
    zp::test::CrashServer server;
    ZP_REQUIRE_CRASH_SERVER(server);
    Client client(optionsFor(server));
    // A later setUser replaces the earlier one rather than merging with it. A User without an id
    // gives an empty user object, while nullopt removes user entirely.
    client.captureMessage(Level::error, "no user yet");
    client.setUser(User{"first"});
    client.setUser(User{"second"});
    client.captureMessage(Level::error, "second user");
    client.setUser(User{std::nullopt});
    client.captureMessage(Level::error, "user without id");
    client.setUser(std::nullopt);
    client.captureMessage(Level::error, "user unset");
    EXPECT_TRUE(client.close(30s));
    auto got = server.waitForEnvelopes(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_FALSE(got[0].event.contains("user"));
    EXPECT_EQ(got[1].event["user"], (Json{{"id", "second"}}));
    EXPECT_EQ(got[2].event["user"], Json::object());
    EXPECT_FALSE(got[3].event.contains("user"));
}

TEST_F(ClientOnServer, ClosingGivesUpOnAServerThatNeverAnswers) {
    // silent makes the server take the request but never answer, so the sender blocks on its first
    // envelope.
    zp::test::CrashServer server(/*silent=*/true);
    ZP_REQUIRE_CRASH_SERVER(server);
    Options options = optionsFor(server);
    options.queueCapacity = 3;
    Client client(options);
    // The sender is stuck on the first; the queue fills; a caller never waits.
    std::size_t refused = 0;
    for (int i = 0; i < 10; ++i)
        refused += !client.captureMessage(Level::error, "stuck " + std::to_string(i));
    // With three queued and the sender blocked, some captures must be refused rather than waited
    // on.
    EXPECT_GT(refused, 0u);
    // close() runs on another thread, so a hang fails the test after 30 s instead of blocking it.
    // It must return false, since nothing was delivered.
    auto closed = std::async(std::launch::async, [&] { return client.close(); });
    ASSERT_EQ(closed.wait_for(30s), std::future_status::ready) << "close did not return";
    EXPECT_FALSE(closed.get());
    EXPECT_TRUE(server.envelopes().empty());
}

TEST_F(ClientOnServer, AStoredReportStaysOnlyWhileTryingAgainCanHelp) {
    struct Case {
        int status;
        bool kept;
    };
    // 2xx statuses and client errors other than 429 delete the report, since sending it again
    // cannot change the answer. 429 and 5xx statuses keep it for a later start.
    const std::vector<Case> cases = {{200, false}, {202, false}, {400, false}, {413, false},
                                     {429, true},  {500, true},  {503, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        zp::test::CrashServer server(false, c.status);
        ZP_REQUIRE_CRASH_SERVER(server);
        std::string tmpl = (std::filesystem::temp_directory_path() / "zp-stored-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX inside tmpl, so tmpl then holds the new directory's path.
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        const std::filesystem::path report = std::filesystem::path(tmpl) / "1-1.crash";
        std::ofstream(report)
            << "ZPCRASH 1\nsignal 11\ncode 1\naddress 0x0\ntime 1.0\nthread 1\nframes 0x1\n";
        std::ofstream(std::filesystem::path(tmpl) / "1-1.partial") << "ZPCRASH 1\nsig";
        Options options = optionsFor(server);
        options.crashDirectory = tmpl;
        Client client(options);
        client.sendStoredCrashReports();
        EXPECT_TRUE(client.close(30s));
        EXPECT_EQ(std::filesystem::exists(report), c.kept);
        // An envelope is expected to arrive only for statuses below 300.
        EXPECT_EQ(server.envelopes().size(), c.status < 300 ? 1u : 0u);
        // What an interrupted write left is never sent, only cleared away.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmpl) / "1-1.partial"));
        std::filesystem::remove_all(tmpl);
    }
}

}  // namespace
