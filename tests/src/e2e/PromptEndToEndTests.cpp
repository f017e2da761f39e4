// The meeting prompt end to end: the host (PromptHost.cpp) runs the real
// shell on GTK and WebKitGTK under the test's own front-end server, builds
// the prompt with the application's functions and reports what the X server
// says. Needs a display and a session bus (tools/test.sh runs it under
// dbus-run-session and Xvfb).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/RealStack.hpp"
#include "support/Subprocess.hpp"
#include "support/Files.hpp"

namespace fs = std::filesystem;
using zp::test::readFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zp::test::Subprocess;

namespace {

TEST(PromptEndToEnd, ShownPlacedRebuiltSelectedAndLogged) {
    // Without a display, a local run is skipped and a CI run fails, so CI cannot pass by skipping.
    if (!std::getenv("DISPLAY")) {
        if (zp::test::inCI())
            FAIL() << "CI must run this test with an X display";
        GTEST_SKIP() << "no X display: run it through tools/test.sh";
    }
    ZP_REQUIRE_SESSION_BUS();

    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's path. The
    // four XDG variables below put the host's data, config, cache and state under that folder.
    char pattern[] = "/tmp/zp-prompt-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    std::vector<std::string> environment = {
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CONFIG_HOME=" + (root / "config").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_STATE_HOME=" + (root / "state").string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "NO_AT_BRIDGE=1",
        "GIO_USE_VFS=local",
    };
    // Keeps any LSAN_OPTIONS the caller set and appends the suppressions after a colon. For
    // example, detect_leaks=1 becomes detect_leaks=1:suppressions=….
    const char* lsan = std::getenv("LSAN_OPTIONS");
    environment.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                          "suppressions=" ZP_SOURCE_DIR "/tests/platform/shell/gtk/lsan.supp");

    Subprocess server(
        {"/usr/bin/python3", ZP_SOURCE_DIR "/tools/devfrontend/serve.py", "--root",
         ZP_SOURCE_DIR "/tools/devfrontend", "--http", "127.0.0.1:0", "--exit-on-eof"},
        environment, (root / "server.log").string());
    // The server's first output line is a JSON object of its ports; the wait for it is capped at
    // 20 s.
    auto ports = server.readLine(20s);
    ASSERT_TRUE(ports) << "the front-end server did not start: " << readFile(root / "server.log");
    const int port = Json::parse(*ports)["http"][0];

    // The pid in the identifier keeps concurrent runs from sharing one identifier.
    Subprocess host({ZP_PROMPT_HOST, "--identifier",
                     "com.example.zephandor.prompt.p" + std::to_string(getpid()), "--port",
                     std::to_string(port)},
                    environment, (root / "host.log").string());
    std::map<std::string, Json> results;
    std::vector<std::string> logs, events, mapped, errors;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Reads until DONE or until 120 s have passed in all; each read waits only for the time that
    // is left.
    while (!done && std::chrono::steady_clock::now() < deadline) {
        auto line = host.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // No line (timeout or closed output) ends the loop with done still false, and the
        // assertion below prints the host's log.
        if (!line)
            break;
        auto rest = [&](std::size_t n) { return line->substr(n); };
        // rfind(prefix, 0) == 0 tests for a prefix. A RESULT line's name runs to the first space;
        // the rest is parsed without exceptions, so malformed JSON becomes a discarded value
        // instead of throwing. A repeated name overwrites the earlier value.
        if (line->rfind("RESULT ", 0) == 0) {
            auto text = rest(7);
            auto space = text.find(' ');
            results[text.substr(0, space)] = Json::parse(text.substr(space + 1), nullptr, false);
        } else if (line->rfind("LOG ", 0) == 0) {
            logs.push_back(rest(4));
        } else if (line->rfind("EVENT ", 0) == 0) {
            events.push_back(rest(6));
        } else if (line->rfind("MAPPED ", 0) == 0) {
            mapped.push_back(rest(7));
        } else if (line->rfind("ERROR ", 0) == 0) {
            errors.push_back(rest(6));
        } else if (*line == "DONE") {
            done = true;
        }
    }
    ASSERT_TRUE(done) << "the host did not finish: " << readFile(root / "host.log");
    // gtest streams the message only on failure, when errors has at least one line.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // At the computed physical place, with the computed size, read back from X.
    auto expectPlaced = [](const Json& seen, int width, int height, const char* name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(seen.contains("expected")) << seen;
        const Json& expected = seen["expected"];
        const double scale = expected["scale"];
        EXPECT_EQ(seen["frameX"], expected["x"]) << seen;
        EXPECT_EQ(seen["frameY"], expected["y"]) << seen;
        // The web view's physical size is the logical size times the scale, truncated. For
        // example, 439 at scale 2 gives 878.
        EXPECT_EQ(seen["viewWidth"], static_cast<int>(width * scale)) << seen;
        EXPECT_EQ(seen["viewHeight"], static_cast<int>(height * scale)) << seen;
        EXPECT_EQ(seen["mapped"], true);
        EXPECT_EQ(seen["depth"], 32) << "the prompt needs the RGBA visual";
        EXPECT_EQ(seen["typeHint"], true);
    };
    expectPlaced(results["compact"], 439, 120, "compact");
    expectPlaced(results["full"], 439, 170, "full");
    expectPlaced(results["two-shows"], 439, 120, "two shows within the delay");
    // promptWindows returns the shell's prompt count times 100 plus the mapped empty-titled
    // dialogs, so 101 means one of each.
    EXPECT_EQ(results["two-shows-windows"], 101) << "one prompt known to the shell, one mapped";
    // The full prompt comes back at least 450 ms after it was asked for, because the rebuild waits
    // out a delay.
    EXPECT_GE(results["rebuild-ms"].get<int>(), 450);

    // Shown last: when GTK mapped each prompt, its place and size were set.
    ASSERT_EQ(mapped.size(), 3u) << "three prompts were shown";
    // In show order: compact, full, then the later, compact show of the two.
    const int heights[] = {120, 170, 120};
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        Json seen = Json::parse(mapped[i]);
        const Json& expected = results["compact"]["expected"];
        const double scale = expected["scale"];
        EXPECT_EQ(seen["viewWidth"], 439) << mapped[i];
        EXPECT_EQ(seen["viewHeight"], heights[i]) << mapped[i];
        // Every map is checked against the compact result's place. Map-time positions are logical,
        // so the physical place is divided by the scale and rounded, e.g. 1001 / 2 gives 501.
        EXPECT_EQ(seen["x"], static_cast<int>(std::lround(expected["x"].get<int>() / scale)))
            << mapped[i];
        EXPECT_EQ(seen["y"], static_cast<int>(std::lround(expected["y"].get<int>() / scale)))
            << mapped[i];
    }

    // The stored bytes, the empty ones included.
    EXPECT_EQ(results["bytes"], Json::array({1, 2, 3}));
    // The full prompt's empty bytes replace the stored 1, 2, 3.
    EXPECT_EQ(results["bytes-empty"], Json::array());

    EXPECT_EQ(results["after-ignore"], true);
    EXPECT_EQ(results["after-select"], true);
    // 0 means that neither the shell nor GTK still has a prompt after select.
    EXPECT_EQ(results["after-select-windows"], 0);
    EXPECT_EQ(events, (std::vector<std::string>{R"(meeting-ignore {"id":"m1","join":false})",
                                                R"(meeting-join {"id":"m1","join":true})"}));

    // The first prompt's lines, in order, with their targets; then the rebuild's.
    const std::vector<std::string> one = {
        "INFO app_lib Building prompt window",           "INFO app_lib Blurring prompt window",
        "INFO app_lib Customizing prompt window",        "INFO app_lib Showing prompt window",
        "INFO app_lib::prompts Acquired current screen", "INFO app_lib::prompts Setting size",
        "INFO app_lib::prompts Setting position",        "INFO app_lib::prompts Showing window",
    };
    // Eight lines for the first prompt, the rebuild notice, then the same eight again. Only this
    // prefix is compared, since later shows log more.
    std::vector<std::string> expectedLogs = one;
    expectedLogs.push_back(
        "INFO app_lib Prompt window already exists, destroying current window before rebuilding");
    expectedLogs.insert(expectedLogs.end(), one.begin(), one.end());
    // Guards the iterator arithmetic below.
    ASSERT_GE(logs.size(), expectedLogs.size());
    EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + expectedLogs.size()),
              expectedLogs);
    for (const auto& line : logs)
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;

    // On failure the folder is kept, so its server and host logs can be read.
    if (!HasFailure())
        fs::remove_all(root);
    else
        std::fprintf(stderr, "the test's folder is kept: %s\n", root.c_str());
}

}  // namespace
