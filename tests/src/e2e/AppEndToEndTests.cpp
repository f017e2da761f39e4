// The main road end to end: the program itself (main/zephandor_app.cpp with
// the test's front end and crash-report endpoint linked in) on the real
// stack. Its page (frontend/index.html) records from the microphone and the
// speaker of the private sound server and reports what it saw as
// "E2E key value" records in the program's log. Needs a display, a session
// bus and the sound server (tools/test.sh starts all three); the crash
// reports go to the local receiving server tests/support/crash_server.py.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RealStack.hpp"
#include "support/SoundServer.hpp"
#include "support/Subprocess.hpp"
#include "support/Files.hpp"

namespace fs = std::filesystem;
using zp::test::readFile;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zp::test::Subprocess;

namespace {

// The page's reports, by key (the last value of each key wins; `all` keeps
// every one in order), and every line the program wrote.
struct Output {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> all;
    std::map<std::string, std::string> last;

    void add(const std::string& line) {
        lines.push_back(line);
        auto at = line.find("E2E ");
        if (at == std::string::npos)
            return;
        std::string rest = line.substr(at + 4);
        auto space = rest.find(' ');
        std::string key = rest.substr(0, space);
        std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
        all.emplace_back(key, value);
        last[key] = value;
    }
    bool has(const std::string& key) const { return last.count(key) > 0; }
    std::vector<std::string> values(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : all)
            if (k == key)
                out.push_back(v);
        return out;
    }
};

// Reads the program's lines until the page reported `key` (or the deadline).
bool readUntilCount(Subprocess& program, Output& output, const std::string& key, std::size_t count,
                    std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (output.values(key).size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        auto line = program.readLine(left);
        if (!line)
            return false;
        output.add(*line);
    }
    return true;
}

bool readUntil(Subprocess& program, Output& output, const std::string& key,
               std::chrono::seconds within) {
    return readUntilCount(program, output, key, 1, within);
}

std::string objectPath(std::string identifier) {
    for (char& c : identifier)
        if (c == '.' || c == '-')
            c = c == '.' ? '/' : '_';
    return "/" + identifier;
}

class AppEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ZP_REQUIRE_DISPLAY();
        ZP_REQUIRE_SESSION_BUS();
        ZP_REQUIRE_SOUND_SERVER();
        char pattern[] = "/tmp/zp-app-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "www");
        fs::copy_file(ZP_SOURCE_DIR "/tools/devfrontend/proto.js", root_ / "www/proto.js");
        fs::copy_file(ZP_SOURCE_DIR "/tests/src/e2e/frontend/index.html", root_ / "www/index.html");
        environment_ = zp::test::webViewChildEnvironment(root_);
        environment_.push_back("ZP_TEST_IDENTIFIER=" + identifier_);
        server_ = std::make_unique<Subprocess>(
            std::vector<std::string>{
                "/usr/bin/python3", ZP_SOURCE_DIR "/tools/devfrontend/serve.py", "--root",
                (root_ / "www").string(), "--http", "127.0.0.1:0", "--exit-on-eof"},
            environment_, (root_ / "server.log").string());
        auto ports = server_->readLine(20s);
        ASSERT_TRUE(ports) << "the front-end server did not start: "
                           << readFile(root_ / "server.log");
        const int port = Json::parse(*ports)["http"][0];
        environment_.push_back("ZP_TEST_FRONTEND=http://127.0.0.1:" + std::to_string(port) + "/");
        zp::test::SoundServer::reset();
    }

    void TearDown() override {
        sound_.stopTones();
        if (!root_.empty() && !HasFailure())
            fs::remove_all(root_);
        else if (!root_.empty())
            std::cerr << "the run's files are kept in " << root_ << "\n";
    }

    std::unique_ptr<Subprocess> launch(std::vector<std::string> arguments,
                                       const std::string& errors) {
        arguments.insert(arguments.begin(), ZP_APP_UNDER_TEST);
        return std::make_unique<Subprocess>(std::move(arguments), environment_,
                                            (root_ / errors).string());
    }

    // Asks the running program to quit as its own quit action does.
    void quit() {
        const std::string command =
            "gdbus call --session --dest " + identifier_ + " --object-path " +
            objectPath(identifier_) +
            " --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    fs::path root_;
    std::string identifier_ = "com.example.zephandor.e2e.p" + std::to_string(getpid());
    std::vector<std::string> environment_;
    std::unique_ptr<Subprocess> server_;
    zp::test::SoundServer sound_;
};

TEST_F(AppEndToEnd, RecordsAMeetingHidesOnCloseAndTakesLinks) {
    // The speaker's tone plays into the output whose monitor is captured; the
    // microphone's comes through the virtual microphone.
    sound_.playTone("zp_out", 440, 120);
    zp::test::MicFeeder microphone;
    ASSERT_TRUE(microphone.isOpen());
    microphone.tone(300);

    // A cold start through a link; the word beside it is no link.
    auto program = launch({"zephandor://meeting/cold?join=1", "notes.txt"}, "program.log");
    ASSERT_TRUE(program->started());
    Output out;
    ASSERT_TRUE(readUntil(*program, out, "visible-after-close", 180s))
        << "the page did not get through its road; the program said:\n"
        << readFile(root_ / "program.log");

    // The link of the cold start, once.
    EXPECT_EQ(out.last["cold-start"], R"(["zephandor://meeting/cold?join=1"])");
    EXPECT_EQ(out.last["cold-start-again"], "[]");

    // One JSON string whose content is the configuration object.
    Json configurationText = Json::parse(out.last["configuration"], nullptr, false);
    ASSERT_TRUE(configurationText.is_string()) << out.last["configuration"];
    Json configuration = Json::parse(configurationText.get<std::string>(), nullptr, false);
    ASSERT_TRUE(configuration.is_object()) << configurationText;
    EXPECT_TRUE(configuration.contains("channelCount")) << configuration;

    // The states of one start and one stop, in order, and the permissions.
    auto states = out.values("state");
    std::string joined;
    for (const auto& s : states)
        joined += s + " ";
    EXPECT_NE(joined.find("STARTING_CAPTURE CAPTURING "), std::string::npos) << joined;
    EXPECT_NE(joined.find("NOT_CAPTURING", joined.find("CAPTURING ")), std::string::npos) << joined;
    EXPECT_FALSE(out.values("microphone").empty());
    EXPECT_FALSE(out.values("speaker").empty());
    for (const auto& value : out.values("microphone"))
        EXPECT_EQ(value, "GRANTED");
    for (const auto& value : out.values("speaker"))
        EXPECT_EQ(value, "GRANTED");
    EXPECT_TRUE(out.values("capture-error").empty()) << out.last["capture-error"];
    EXPECT_TRUE(out.values("rejected").empty()) << out.last["rejected"];

    // 200 ms of 16 kHz mono 16-bit PCM per chunk: 6400 bytes, 32000 a second;
    // the tones make it loud.
    std::smatch audio;
    const std::string audioLine = out.last["audio"];
    ASSERT_TRUE(std::regex_match(audioLine, audio,
                                 std::regex(R"(chunks=(\d+) bytes=(\d+) loudest=(\S+) bad=(\d+))")))
        << audioLine;
    const double chunks = std::stod(audio[1]), bytes = std::stod(audio[2]);
    ASSERT_GE(chunks, 15) << audioLine;
    EXPECT_NEAR(bytes / chunks, 6400, 320) << audioLine;
    EXPECT_GT(std::stod(audio[3]), -30) << audioLine;
    EXPECT_EQ(audio[4], "0") << "updates that are not arrays of byte values";

    // A stop ends the data.
    EXPECT_EQ(out.last["after-stop"], "0");

    // Closing "main" hid it; the program runs on, and a second launch's link
    // reaches its page.
    EXPECT_EQ(out.last["visible-after-close"], "false");
    auto second = launch({"zephandor://meeting/later?id=42"}, "second.log");
    EXPECT_EQ(second->wait(60s), 0) << readFile(root_ / "second.log");
    ASSERT_TRUE(readUntil(*program, out, "open-urls", 60s)) << readFile(root_ / "program.log");
    EXPECT_EQ(out.last["open-urls"], R"({"urls":["zephandor://meeting/later?id=42"]})");

    quit();
    EXPECT_EQ(program->wait(60s), 0) << readFile(root_ / "program.log");
    while (auto line = program->readLine(5s))
        out.add(*line);

    // The shell's own record and the forwarded native line.
    std::string everything = readFile(root_ / "program.log");
    for (const auto& line : out.lines)
        everything += line + "\n";
    std::istringstream lines(everything);
    int own = 0, forwarded = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Observing audio responses") == std::string::npos)
            continue;
        if (line.find("observeAudioResponses") != std::string::npos)
            ++forwarded;
        else
            ++own;
    }
    EXPECT_EQ(own, 1) << everything;
    EXPECT_EQ(forwarded, 1) << everything;
    EXPECT_NE(everything.find("Harbor received audio request"), std::string::npos);
    EXPECT_NE(everything.find("Received deep link event"), std::string::npos);
    EXPECT_NE(everything.find("Persisted cold start urls"), std::string::npos);
}

// The envelopes the receiving server stored so far, in order of arrival.
std::vector<std::string> envelopes(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("envelope-", 0) == 0)
            names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const auto& name : names)
        out.push_back(readFile(name));
    return out;
}

// Waits until an envelope holding every one of `needles` arrived.
bool awaitEnvelope(const fs::path& folder, const std::vector<std::string>& needles,
                   std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto all = envelopes(folder);
        for (std::size_t i = from; i < all.size(); ++i) {
            bool every = true;
            for (const auto& needle : needles)
                every = every && all[i].find(needle) != std::string::npos;
            if (every)
                return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The process that holds a name on the session bus.
std::optional<pid_t> busOwner(const std::string& name) {
    const std::string command =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
        name + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char text[128] = {};
    const std::size_t n = fread(text, 1, sizeof text - 1, pipe);
    pclose(pipe);
    std::smatch match;
    const std::string answer(text, n);
    if (!std::regex_search(answer, match, std::regex(R"(uint32 (\d+))")))
        return std::nullopt;
    return static_cast<pid_t>(std::stol(match[1]));
}

TEST_F(AppEndToEnd, AnErrorAndAFatalSignalReachTheReceivingServer) {
    const fs::path serverScript = ZP_SOURCE_DIR "/tests/support/crash_server.py";
    if (!fs::exists(serverScript)) {
        if (zp::test::inCI())
            FAIL() << "CI must run this test with " << serverScript;
        GTEST_SKIP() << "no receiving server for crash reports (" << serverScript
                     << "): the program would have no crash-report endpoint";
    }
    const fs::path received = root_ / "received";
    Subprocess server({"/usr/bin/python3", serverScript.string(), received.string()}, environment_,
                      (root_ / "crash-server.log").string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(received / "port") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(received / "port")) << readFile(root_ / "crash-server.log");
    const std::string port = std::to_string(std::stoi(readFile(received / "port")));
    environment_.push_back(
        "ZP_TEST_CRASH_DSN=https://0123456789abcdef0123456789abcdef@127.0.0.1:" + port + "/42");
    environment_.push_back("ZP_TEST_CRASH_CA_FILE=" + (received / "cert.pem").string());
    for (auto& entry : zp::test::withoutSanitizerSignalHandlers())
        environment_.push_back(std::move(entry));
    fs::copy_file(ZP_SOURCE_DIR "/tests/src/e2e/frontend/report.html", root_ / "www/index.html",
                  fs::copy_options::overwrite_existing);

    // An ERROR record becomes a report that carries the user the page named.
    auto program = launch({}, "program.log");
    Output out;
    ASSERT_TRUE(readUntil(*program, out, "reported", 120s)) << readFile(root_ / "program.log");
    EXPECT_TRUE(awaitEnvelope(received, {"the page failed on purpose", "e2e-user"}))
        << readFile(root_ / "program.log");

    // A fatal signal: the report is written at once and sent by the next start.
    auto pid = busOwner(identifier_);
    ASSERT_TRUE(pid) << "the program holds no name on the session bus";
    const std::size_t before = envelopes(received).size();
    ASSERT_EQ(kill(*pid, SIGSEGV), 0);
    EXPECT_EQ(program->wait(60s), 128 + SIGSEGV);
    fs::copy_file(ZP_SOURCE_DIR "/tests/src/e2e/frontend/index.html", root_ / "www/index.html",
                  fs::copy_options::overwrite_existing);
    auto next = launch({}, "next.log");
    EXPECT_TRUE(awaitEnvelope(received, {"signalhandler", "SIGSEGV"}, before))
        << readFile(root_ / "next.log");
    // The stored report goes out as crash reporting starts, before the
    // program takes its name on the bus (long before it, under TSan).
    const auto named = std::chrono::steady_clock::now() + 120s;
    while (!busOwner(identifier_) && std::chrono::steady_clock::now() < named)
        std::this_thread::sleep_for(100ms);
    quit();
    EXPECT_EQ(next->wait(60s), 0) << readFile(root_ / "next.log");
}

// Reads the program's lines until the page reported `key` `count` times.

// The children of `parent` whose command name begins with `name`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "PID (COMM) STATE PPID ...": the name may hold blanks and
        // parentheses, so it ends at the last ')'.
        const std::string stat = readFile(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.compare(open + 1, name.size(), name) == 0)
            out.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return out;
}

// The record streams that process `pid` holds open on the sound server.
int recordStreamsOf(pid_t pid) {
    const std::string listing = zp::test::run("pactl list source-outputs");
    const std::string mark = "application.process.id = \"" + std::to_string(pid) + "\"";
    int n = 0;
    for (auto at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at + 1))
        ++n;
    return n;
}

// The web content process is killed while the page records from both
// sources, as the kernel's memory killer or a crash of the engine would end
// it, five times in a row. Each time the page must come back and hear the
// next recording, and no recording may go on while no page can show it.
TEST_F(AppEndToEnd, APageWhoseWebProcessDiesComesBackAndLeavesNoRecordingBehind) {
    sound_.playTone("zp_out", 440, 600);
    zp::test::MicFeeder microphone;
    ASSERT_TRUE(microphone.isOpen());
    microphone.tone(300);
    fs::copy_file(ZP_SOURCE_DIR "/tests/src/e2e/frontend/crash.html", root_ / "www/index.html",
                  fs::copy_options::overwrite_existing);

    auto program = launch({}, "program.log");
    ASSERT_TRUE(program->started());
    Output out;
    ASSERT_TRUE(readUntil(*program, out, "loaded", 180s))
        << "the page never loaded; the program said:\n"
        << readFile(root_ / "program.log");
    auto pid = busOwner(identifier_);
    ASSERT_TRUE(pid) << "the program holds no name on the session bus";

    constexpr int kKills = 5;
    int pagesBack = 0, leftRecording = 0, kills = 0;
    for (int round = 0; round <= kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A link asks the page of the moment to record.
        auto link = launch({"zephandor://e2e/record?round=" + std::to_string(round)},
                           "link-" + std::to_string(round) + ".log");
        EXPECT_EQ(link->wait(60s), 0)
            << readFile(root_ / ("link-" + std::to_string(round) + ".log"));
        ASSERT_TRUE(readUntilCount(*program, out, "listening", round + 1, 120s))
            << "the page heard no recording; the program said:\n"
            << readFile(root_ / "program.log");
        EXPECT_EQ(out.last["listening"], out.last["loaded"]) << "an earlier page listened";
        EXPECT_EQ(recordStreamsOf(*pid), 2) << zp::test::run("pactl list source-outputs");
        if (round == kKills)
            break;

        auto web = childrenNamed(*pid, "WebKitWebProc");
        ASSERT_EQ(web.size(), 1u) << "the program's web processes: " << web.size();
        const std::size_t loads = out.values("loaded").size();
        ASSERT_EQ(kill(web.front(), SIGKILL), 0);
        ++kills;
        const bool back = readUntilCount(*program, out, "loaded", loads + 1, 90s);
        pagesBack += back;
        bool closed = false;
        for (const auto end = std::chrono::steady_clock::now() + 30s;
             !closed && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms))
            closed = recordStreamsOf(*pid) == 0;
        leftRecording += !closed;
        EXPECT_TRUE(closed) << "the recording went on without its page: "
                            << zp::test::run("pactl list source-outputs");
        if (!back)
            break;
    }
    std::cout << "web process killed " << kills << " times; the page came back " << pagesBack
              << " times; record streams left open after " << leftRecording << " of them\n";
    EXPECT_EQ(pagesBack, kKills) << readFile(root_ / "program.log");
    EXPECT_EQ(leftRecording, 0);
    EXPECT_TRUE(out.values("capture-error").empty()) << out.last["capture-error"];
    EXPECT_TRUE(out.values("rejected").empty()) << out.last["rejected"];

    quit();
    EXPECT_EQ(program->wait(60s), 0) << readFile(root_ / "program.log");
    while (auto line = program->readLine(5s))
        out.add(*line);
    // Each end is an error line with its reason; the ends after the third
    // within a minute wait before the page loads again, and say so.
    int ended = 0, waited = 0;
    for (const auto& line : out.lines) {
        if (line.find("ERROR") == std::string::npos)
            continue;
        if (line.find("The web process of the window \"main\" crashed") != std::string::npos)
            ++ended;
        if (line.find("its page is loaded again in ") != std::string::npos)
            ++waited;
    }
    EXPECT_EQ(ended, kKills) << readFile(root_ / "program.log");
    // How many of them came within a minute depends on the machine's pace.
    EXPECT_LE(waited, kKills - 3);
}

}  // namespace
