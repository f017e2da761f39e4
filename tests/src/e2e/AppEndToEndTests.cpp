// The main road end to end: the program itself (main/zephandor_app.cpp with
// the test's front end and crash-report endpoint linked in) on the real
// stack. Its page (frontend/index.html) records from the microphone and the
// speaker of the private sound server and reports what it saw as
// "E2E key value" records in the program's log. Needs a display, a session
// bus and the sound server (tools/test.sh starts all three).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/RealStack.hpp"
#include "support/SoundServer.hpp"
#include "support/Subprocess.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using zp::test::Subprocess;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's reports, by key (the last value of each key wins; `all` keeps
// every one in order), and every line the program wrote.
struct Output {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> all;
    std::map<std::string, std::string> last;

    void add(const std::string& line) {
        lines.push_back(line);
        auto at = line.find("E2E ");
        if (at == std::string::npos) return;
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
            if (k == key) out.push_back(v);
        return out;
    }
};

// Reads the program's lines until the page reported `key` (or the deadline).
bool readUntil(Subprocess& program, Output& output, const std::string& key, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!output.has(key)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = program.readLine(left);
        if (!line) return false;
        output.add(*line);
    }
    return true;
}

std::string objectPath(std::string identifier) {
    for (char& c : identifier)
        if (c == '.' || c == '-') c = c == '.' ? '/' : '_';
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
        environment_ = {
            "XDG_DATA_HOME=" + (root_ / "data").string(),   "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(), "XDG_STATE_HOME=" + (root_ / "state").string(),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",            "NO_AT_BRIDGE=1",
            "GIO_USE_VFS=local",                            "ZP_TEST_IDENTIFIER=" + identifier_,
        };
        const char* lsan = std::getenv("LSAN_OPTIONS");
        environment_.push_back(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
                               "suppressions=" ZP_SOURCE_DIR "/tests/platform/shell/gtk/lsan.supp");
        server_ = std::make_unique<Subprocess>(
            std::vector<std::string>{"/usr/bin/python3", ZP_SOURCE_DIR "/tools/devfrontend/serve.py", "--root",
                                     (root_ / "www").string(), "--http", "127.0.0.1:0", "--exit-on-eof"},
            environment_, (root_ / "server.log").string());
        auto ports = server_->readLine(20s);
        ASSERT_TRUE(ports) << "the front-end server did not start: " << readFile(root_ / "server.log");
        const int port = Json::parse(*ports)["http"][0];
        environment_.push_back("ZP_TEST_FRONTEND=http://127.0.0.1:" + std::to_string(port) + "/");
        zp::test::SoundServer::reset();
    }

    void TearDown() override {
        sound_.stopTones();
        if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
        else if (!root_.empty()) std::cerr << "the run's files are kept in " << root_ << "\n";
    }

    std::unique_ptr<Subprocess> launch(std::vector<std::string> arguments, const std::string& errors) {
        arguments.insert(arguments.begin(), ZP_APP_UNDER_TEST);
        return std::make_unique<Subprocess>(std::move(arguments), environment_, (root_ / errors).string());
    }

    // Asks the running program to quit as its own quit action does.
    void quit() {
        const std::string command = "gdbus call --session --dest " + identifier_ + " --object-path " +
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
    for (const auto& s : states) joined += s + " ";
    EXPECT_NE(joined.find("STARTING_CAPTURE CAPTURING "), std::string::npos) << joined;
    EXPECT_NE(joined.find("NOT_CAPTURING", joined.find("CAPTURING ")), std::string::npos) << joined;
    EXPECT_FALSE(out.values("microphone").empty());
    EXPECT_FALSE(out.values("speaker").empty());
    for (const auto& value : out.values("microphone")) EXPECT_EQ(value, "GRANTED");
    for (const auto& value : out.values("speaker")) EXPECT_EQ(value, "GRANTED");
    EXPECT_TRUE(out.values("capture-error").empty()) << out.last["capture-error"];
    EXPECT_TRUE(out.values("rejected").empty()) << out.last["rejected"];

    // 200 ms of 16 kHz mono 16-bit PCM per chunk: 6400 bytes, 32000 a second;
    // the tones make it loud.
    std::smatch audio;
    const std::string audioLine = out.last["audio"];
    ASSERT_TRUE(std::regex_match(audioLine, audio, std::regex(R"(chunks=(\d+) bytes=(\d+) loudest=(\S+) bad=(\d+))")))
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
    while (auto line = program->readLine(5s)) out.add(*line);

    // The shell's own record and the forwarded native line.
    std::string everything = readFile(root_ / "program.log");
    for (const auto& line : out.lines) everything += line + "\n";
    std::istringstream lines(everything);
    int own = 0, forwarded = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Observing audio responses") == std::string::npos) continue;
        if (line.find("observeAudioResponses") != std::string::npos) ++forwarded;
        else ++own;
    }
    EXPECT_EQ(own, 1) << everything;
    EXPECT_EQ(forwarded, 1) << everything;
    EXPECT_NE(everything.find("Harbor received audio request"), std::string::npos);
    EXPECT_NE(everything.find("Received deep link event"), std::string::npos);
    EXPECT_NE(everything.find("Persisted cold start urls"), std::string::npos);
}

}  // namespace
