// The shell end to end: the test host (E2EHost.cpp) runs the real shell on
// GTK and WebKitGTK against origins this test serves itself: HTTPS with a
// certificate made here and trusted by the host only, and plain HTTP. The
// maker's domain is a name under .localhost, which GLib resolves to the
// loopback address without asking any DNS server.
//
// Needs a display and a session bus (tools/test.sh runs the tests under
// dbus-run-session and Xvfb).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// Creates any missing parent folders, then writes the text, replacing what the file held, and sets
// its permissions. The default leaves the file readable and writable by its owner only; the opener
// script below passes owner_all so that it can be executed.
void writeFile(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// Splits text at newlines and keeps only non-empty lines. The opener appends one URL per line, so
// each element is one launch.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Everything one run of the host said.
struct HostOutput {
    // Maps the name after "RESULT " to the JSON that follows it. A name reported twice keeps only
    // the later value. Text that is not valid JSON is stored as a discarded value rather than
    // throwing.
    std::map<std::string, Json> results;
    // Every line read from the host, in order, including the RESULT lines and the line that ended
    // collection.
    std::vector<std::string> lines;
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match beginning at position
    // 0.
    bool has(const std::string& prefix) const {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

// The private world of one test: folders, certificate, servers, opener.
class ShellGtkEndToEnd : public ::testing::Test {
  protected:
    // Without DISPLAY the test is skipped on a developer machine but fails under CI. FAIL()
    // returns from SetUp, so the skip after it is never reached in CI.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) {
            if (zp::test::inCI())
                FAIL() << "CI must run this test with an X display";
            GTEST_SKIP() << "no X display: run it through tools/test.sh";
        }
        ZP_REQUIRE_SESSION_BUS();

        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/zp-shell-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // All four folders exist before any file is written into data/ or config/ below.
        for (const char* folder : {"data", "config", "cache", "state"})
            fs::create_directories(root_ / folder);

        // Makes a self-signed key and certificate with no passphrase (-nodes), valid for two days.
        // Both host names are in the subjectAltName, so the frames and pages on
        // app.other.localhost are also served over HTTPS. openssl's output is discarded; only its
        // exit status is checked.
        const std::string key = (root_ / "key.pem").string(), cert = (root_ / "cert.pem").string();
        const std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + key + " -out " + cert +
            " -subj /CN=app.zephandor.localhost"
            " -addext subjectAltName=DNS:app.zephandor.localhost,DNS:app.other.localhost"
            " >/dev/null 2>&1";
        ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the test certificate";
        // Passed to every host through --cert, so that only the host trusts this certificate.
        cert_ = cert;

        // The test's handler for every scheme the opener may launch: it
        // writes each URL it is started with to a file.
        opened_ = root_ / "opened.txt";
        // The opener appends its first argument as one line. printf '%s\n' prints the URL
        // literally, so a % in it is not read as a format.
        writeFile(root_ / "opener.sh",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n",
                  fs::perms::owner_all);
        // The list covers both schemes the test expects to be opened and schemes it expects to be
        // refused. A refused URL that still reached the desktop would then be written to
        // opened.txt and break the set comparison at the end of the access test.
        const std::string schemes[] = {
            "mailto", "tel", "http",      "https", "x-apple.systempreferences",
            "file",   "ftp", "javascript"};
        // mime collects "x-scheme-handler/<scheme>;" for the MimeType key. defaults maps each
        // scheme to the test's desktop entry under [Default Applications].
        std::string mime, defaults = "[Default Applications]\n";
        for (const auto& scheme : schemes) {
            mime += "x-scheme-handler/" + scheme + ";";
            defaults += "x-scheme-handler/" + scheme + "=zp-e2e-opener.desktop\n";
        }
        // Exec passes a single URL through %u, which becomes $1 in the script. NoDisplay keeps the
        // entry out of menus.
        writeFile(root_ / "data/applications/zp-e2e-opener.desktop",
                  "[Desktop Entry]\nType=Application\nName=zp e2e opener\nExec=" +
                      (root_ / "opener.sh").string() + " %u\nMimeType=" + mime +
                      "\nNoDisplay=true\n");
        writeFile(root_ / "config/mimeapps.list", defaults);

        // The same environment is given to the server and to every host started by this test.
        environment_ = zp::test::webViewChildEnvironment(root_);

        // One HTTPS listener and two plain HTTP listeners bind port 0, so the system picks free
        // ports and parallel runs do not collide. Paths under /csp/ are served with a content
        // security policy.
        server_ = std::make_unique<Subprocess>(
            std::vector<std::string>{
                "/usr/bin/python3", ZP_SOURCE_DIR "/tools/devfrontend/serve.py", "--root",
                ZP_SOURCE_DIR "/tests/platform/shell/gtk/pages", "--https", "127.0.0.1:0", "--http",
                "127.0.0.1:0", "--http", "127.0.0.1:0", "--cert", cert, "--key", key,
                "--csp-prefix", "/csp/", "--exit-on-eof"},
            environment_, (root_ / "server.log").string());
        // The server's first line of output is a JSON object listing the ports it bound. If no
        // line arrives within 20 seconds, the server log is shown instead.
        auto ports = server_->readLine(20s);
        ASSERT_TRUE(ports) << "the test server did not start: " << readFile(root_ / "server.log");
        Json parsed = Json::parse(*ports);
        // https[0] serves the allowed HTTPS origin. http[0] is the plain HTTP origin, which is
        // refused and is also the foreign frame in the domain scenario. http[1] is the local
        // page's port.
        httpsPort_ = parsed["https"][0];
        httpPort_ = parsed["http"][0];
        localPort_ = parsed["http"][1];
        // Adding the process id gives each run its own application identifier. The restart test
        // asks the bus about this name, and callOpen derives the object path from it.
        identifier_ = "com.example.zephandor.e2e.p" + std::to_string(getpid());
    }

    // The server is released first, before its folder can be removed. The folder is deleted only
    // when the test passed and ZP_E2E_KEEP is unset. After a failure its path is printed so the
    // logs can be read.
    void TearDown() override {
        server_.reset();
        if (!root_.empty() && !HasFailure() && !std::getenv("ZP_E2E_KEEP"))
            fs::remove_all(root_);
        if (HasFailure())
            std::fprintf(stderr, "the test's folder is kept: %s\n", root_.c_str());
    }

    // "--" ends the host's own options, and the launch arguments (URLs) follow it. The restart
    // test inserts extra options just before the "--", at end() - 1.
    std::vector<std::string> hostArguments(const std::string& scenario,
                                           const std::vector<std::string>& launch = {}) {
        std::vector<std::string> argv = {ZP_E2E_HOST,
                                         "--scenario",
                                         scenario,
                                         "--identifier",
                                         identifier_,
                                         "--https-port",
                                         std::to_string(httpsPort_),
                                         "--http-port",
                                         std::to_string(httpPort_),
                                         "--local-port",
                                         std::to_string(localPort_),
                                         "--cert",
                                         cert_,
                                         "--"};
        argv.insert(argv.end(), launch.begin(), launch.end());
        return argv;
    }

    // Later launches in the same test pass their own log name, so hostLog can read each process's
    // output separately from the primary's host.log.
    std::unique_ptr<Subprocess> startHost(const std::string& scenario,
                                          const std::vector<std::string>& launch = {},
                                          const std::string& log = "host.log") {
        return std::make_unique<Subprocess>(hostArguments(scenario, launch), environment_,
                                            (root_ / log).string());
    }

    // Reads the host's lines until `until` begins one of them (or the host ends).
    void collect(Subprocess& host, HostOutput& output, const std::string& until,
                 std::chrono::seconds timeout) {
        // One deadline covers the whole collection. Each read waits only for the time that
        // remains. A missing line, from a timeout or from the host ending, stops the loop.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = host.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!line)
                break;
            output.lines.push_back(*line);
            if (line->rfind("RESULT ", 0) == 0) {
                // 7 is the length of "RESULT ". A line has the form RESULT <name> <json>, split at
                // the first space after the prefix.
                auto rest = line->substr(7);
                auto space = rest.find(' ');
                output.results[rest.substr(0, space)] =
                    Json::parse(rest.substr(space + 1), nullptr, false);
            }
            // The matching line is stored before returning. Lines after it stay unread on the
            // host, so the next collect call on the same host continues from there.
            if (line->rfind(until, 0) == 0)
                return;
        }
    }

    // Reads the whole log file of a host, for failure messages.
    std::string hostLog(const std::string& log = "host.log") { return readFile(root_ / log); }

    // The per-test temporary folder. Every file below lives in it, and TearDown removes it.
    fs::path root_;
    // Where the opener script appends each URL the desktop was asked to launch.
    fs::path opened_;
    std::string cert_;
    std::string identifier_;
    std::vector<std::string> environment_;
    // Owns the page server for the test's lifetime. TearDown releases it first.
    std::unique_ptr<Subprocess> server_;
    int httpsPort_ = 0;
    int httpPort_ = 0;
    int localPort_ = 0;
};

// One call's outcome in a page: {command, ok, value}.
void expectCall(const Json& result, const std::string& command, bool ok) {
    // The ASSERT returns only from this helper, not from the calling test. The default for "ok" is
    // the opposite of the expected value, so a missing field always fails.
    ASSERT_TRUE(result.is_object()) << result;
    EXPECT_EQ(result.value("command", ""), command);
    EXPECT_EQ(result.value("ok", !ok), ok)
        << command << ": " << result.value("value", Json()).dump();
    if (!ok) {
        // A refused call must carry its reason as a JSON string.
        EXPECT_TRUE(result["value"].is_string()) << "a refusal is a JSON string: " << result;
    }
}

// The probe calls of the host: start_dragging, updater|check, process|exit,
// get_cold_start_urls; the first and the last are granted or not together.
void expectProbe(const Json& page, bool granted, const std::string& where) {
    // The trace adds `where` to every failure in this call. Results beyond the first four are left
    // to the caller; https-main checks seven.
    SCOPED_TRACE(where);
    ASSERT_TRUE(page.contains("results")) << page;
    const Json& r = page["results"];
    ASSERT_GE(r.size(), 4u) << page;
    expectCall(r[0], "plugin:window|start_dragging", granted);
    // The updater check and process exit are refused wherever the probe runs, even on the granted
    // origin.
    expectCall(r[1], "plugin:updater|check", false);
    expectCall(r[2], "plugin:process|exit", false);
    expectCall(r[3], "get_cold_start_urls", granted);
}

// Resolves through GLib's default resolver synchronously, and requires every address returned to
// be a loopback address.
TEST(ShellGtkResolver, NamesUnderLocalhostResolveToLoopbackWithoutDns) {
    // The test origins rely on it: GLib answers *.localhost itself.
    GError* error = nullptr;
    GList* addresses = g_resolver_lookup_by_name(g_resolver_get_default(),
                                                 "app.zephandor.localhost", nullptr, &error);
    ASSERT_NE(addresses, nullptr) << (error ? error->message : "");
    for (GList* item = addresses; item; item = item->next) {
        EXPECT_TRUE(g_inet_address_get_is_loopback(G_INET_ADDRESS(item->data)));
    }
    g_resolver_free_addresses(addresses);
}

TEST_F(ShellGtkEndToEnd, WindowsAccessEventsAndOpenerOnTheRealEngine) {
    // The access scenario runs many pages in one host, so it gets a 240-second budget. With
    // ZP_E2E_KEEP set, every host line is echoed to stderr.
    auto host = startHost("access");
    HostOutput out;
    collect(*host, out, "DONE", 240s);
    if (std::getenv("ZP_E2E_KEEP")) {
        for (const auto& line : out.lines)
            std::fprintf(stderr, "host: %s\n", line.c_str());
    }
    ASSERT_TRUE(out.has("DONE")) << "the host did not finish; it said:\n" << hostLog();
    // Once the host has said DONE, closing its input must let it end with exit status 0 within 30
    // seconds.
    host->closeInput();
    EXPECT_EQ(host->wait(30s), std::optional<int>(0)) << hostLog();
    // No host line may begin with ERROR, whether or not the scenario finished.
    for (const auto& line : out.lines)
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    auto& r = out.results;
    const std::string https = "https://app.zephandor.localhost:" + std::to_string(httpsPort_);

    {
        SCOPED_TRACE(
            "main opens at 777 x 777 with its minimum of 439 x 475, as the X server has it");
        // extents is [left, right, top, bottom]. titleBar is the distance from the frame's top
        // edge to the view, less the top extent. For example, with top 0 and viewY 37, the title
        // bar is 37. Content size is the X size minus the borders and that title bar.
        const Json& g = r["main-geometry"];
        ASSERT_TRUE(g.contains("extents")) << g;
        const int left = g["extents"][0], right = g["extents"][1], top = g["extents"][2],
                  bottom = g["extents"][3];
        const int titleBar = g["viewY"].get<int>() - top;
        EXPECT_EQ(g["viewWidth"], 777);
        EXPECT_EQ(g["viewHeight"], 777);
        EXPECT_EQ(g["width"].get<int>() - left - right, 777);
        EXPECT_EQ(g["height"].get<int>() - top - bottom - titleBar, 777);
        EXPECT_GT(titleBar, 0)
            << "the title bar sits above the content until full-size content is asked for";
        EXPECT_EQ(g["minWidth"].get<int>() - left - right, 439);
        EXPECT_EQ(g["minHeight"].get<int>() - top - bottom - titleBar, 475);
        EXPECT_EQ(g["depth"], 32) << "a transparent window has the RGBA visual";

        // After shrinking to the minimum, the view is 439 x 475. The width check reuses the
        // extents measured in main-geometry.
        const Json& s = r["main-shrunk"];
        EXPECT_EQ(s["viewWidth"], 439) << s;
        EXPECT_EQ(s["viewHeight"], 475) << s;
        EXPECT_EQ(s["width"].get<int>() - left - right, 439);

        // With full-size content the view starts at the top extent, so no title bar is left. The
        // view height is the window height minus the top and bottom extents.
        const Json& f = r["main-full-size"];
        EXPECT_EQ(f["viewY"], top) << "full-size content reaches under the title bar: " << f;
        EXPECT_EQ(f["viewHeight"].get<int>(), f["height"].get<int>() - top - bottom);
    }
    {
        SCOPED_TRACE("the allowed subdomain over HTTPS");
        // Seven results: the four probe calls, then restart, an unknown command and a clipboard
        // write.
        const Json& page = r["https-main"];
        EXPECT_EQ(page.value("origin", ""), https);
        expectProbe(page, true, "https-main");
        const Json& more = page["results"];
        ASSERT_EQ(more.size(), 7u) << page;
        expectCall(more[4], "plugin:process|restart", true);
        expectCall(more[5], "no_such_command", false);
        EXPECT_EQ(more[5]["value"], "Command no_such_command not found");
        expectCall(more[6], "plugin:clipboard-manager|write", true);
        // The host prints RESTART when the backend receives the restart, so the permission check
        // let it through.
        EXPECT_TRUE(out.has("RESTART /")) << "the restart passed the check and reached the backend";
        EXPECT_EQ(r["clipboard"], "zp-clipboard-text");
    }
    EXPECT_EQ(r["globals"], Json({"__zephandorBridge"}))
        << "no global API object besides the transport";
    {
        SCOPED_TRACE("names are carried whole; names and arguments over their limits are refused");
        const Json& n = r["names"];
        ASSERT_EQ(n.size(), 7u) << n;
        // The explicit length 21 keeps the NUL and the x: "get_cold_start_urls" is 19 bytes, plus
        // '\0' and 'x'. Built from the literal alone, the string would stop at the NUL. The
        // expected refusal therefore shows the name was carried whole.
        const std::string nul("get_cold_start_urls\0x", 21);
        // One entry per name call, in the order the host made them. The fourth is cut after a
        // prefix and ends in an ellipsis. The fifth is accepted. The last two exceed 4 MiB, which
        // is 4 × 1024 × 1024 = 4194304 bytes.
        const std::vector<std::pair<bool, std::string>> expected = {
            {false, "Command " + nul + " not found"},
            {false, "Command get_cold_start_urls\uFFFD not found"},
            {false, "Command get_cold_start_urls\uFFFDx not found"},
            {false,
             "a command name may be at most 128 bytes long: "
             "plugin:os|pppppppppppppppppppppppppppppp\u2026"},
            {true, ""},
            {false,
             "the arguments of command get_cold_start_urls are larger than the limit of 4 MiB "
             "(4194304 bytes)"},
            {false,
             "the arguments of command get_cold_start_urls are larger than the limit of 4 MiB "
             "(4194304 bytes)"},
        };
        // Only refusals have their text compared. The accepted fifth call's value is checked on
        // its own below.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(n[i]["ok"], expected[i].first) << n[i];
            if (!expected[i].first) {
                EXPECT_EQ(n[i]["value"], expected[i].second);
            }
        }
        EXPECT_EQ(n[4]["value"], Json::array()) << "a call at the limit is read and answered";
    }
    {
        SCOPED_TRACE("raw byte bodies: a Uint8Array, a view into one, an ArrayBuffer");
        // The second body must carry only the bytes the view covers, not the whole buffer behind
        // it.
        const Json& b = r["bytes"];
        ASSERT_EQ(b.size(), 3u) << b;
        EXPECT_EQ(b[0]["value"]["bytes"], Json({9, 8, 7, 6, 5}));
        EXPECT_EQ(b[1]["value"]["bytes"], Json({8, 7}));
        EXPECT_EQ(b[2]["value"]["bytes"], Json({9, 8, 7, 6, 5}));
    }
    {
        SCOPED_TRACE("frames are checked on their own origin");
        // A frame on the page's own origin gets the same grants as the page.
        const Json& same = r["frame-same-origin"];
        EXPECT_EQ(same.value("origin", ""), https);
        ASSERT_EQ(same["results"].size(), 2u) << same;
        expectCall(same["results"][0], "plugin:window|start_dragging", true);
        expectCall(same["results"][1], "get_cold_start_urls", true);

        // The foreign frame still sees the bridge as an object, but both calls are refused for its
        // origin.
        const Json& foreign = r["frame-other-origin"];
        EXPECT_EQ(foreign.value("origin", ""),
                  "https://app.other.localhost:" + std::to_string(httpsPort_));
        EXPECT_EQ(foreign.value("bridge", ""), "object") << "every frame gets the transport";
        ASSERT_EQ(foreign["results"].size(), 2u) << foreign;
        expectCall(foreign["results"][0], "plugin:window|start_dragging", false);
        expectCall(foreign["results"][1], "get_cold_start_urls", false);

        // From the foreign origin, the first call is refused by origin and window. The oversized
        // call gets the size refusal.
        const Json& large = r["frame-other-origin-large"];
        ASSERT_EQ(large["results"].size(), 2u) << large;
        EXPECT_EQ(large["results"][0]["value"],
                  "Command get_cold_start_urls not allowed for window \"main\" from origin "
                  "https://app.other.localhost:" +
                      std::to_string(httpsPort_));
        EXPECT_EQ(large["results"][1]["value"],
                  "the arguments of command plugin:os|platform are larger than the limit of 4 MiB "
                  "(4194304 bytes)");

        // A sandboxed frame reports the origin "null" and is refused everything.
        const Json& sandboxed = r["frame-sandboxed"];
        EXPECT_EQ(sandboxed.value("origin", ""), "null");
        ASSERT_EQ(sandboxed["results"].size(), 2u) << sandboxed;
        expectCall(sandboxed["results"][0], "plugin:window|start_dragging", false);
        expectCall(sandboxed["results"][1], "get_cold_start_urls", false);
    }
    {
        SCOPED_TRACE("events emitted from a worker thread arrive in order");
        // Each event object has exactly the keys event and payload. The closing event reports the
        // same count of 400 that the page received.
        const Json& e = r["events"];
        EXPECT_EQ(e["count"], 400) << e;
        EXPECT_EQ(e["inOrder"], true);
        EXPECT_EQ(e["shape"], Json({"event", "payload"}));
        EXPECT_EQ(e["done"]["payload"]["count"], 400);
    }
    {
        SCOPED_TRACE("a reload loses the old document's listeners and its pending call");
        // After the reload only the new document's listener hears e2e-fresh. stale stays null when
        // the old document's pending answer was never delivered.
        const Json& a = r["after-reload"];
        EXPECT_EQ(a["heard"], Json({"e2e-fresh"})) << a;
        EXPECT_TRUE(a["stale"].is_null()) << "the old call's answer reached a document: " << a;
    }
    {
        SCOPED_TRACE("plain HTTP and another domain are refused everything");
        // Even the two calls granted on the HTTPS main origin are refused here.
        expectProbe(r["http-main"], false, "http-main");
        expectProbe(r["other-domain"], false, "other-domain");
    }
    {
        SCOPED_TRACE("the same calls under the page's own default-src 'self'");
        // "eval blocked" shows the page's own policy is active while the bridge still works under
        // it.
        EXPECT_EQ(r["csp-probe"], "eval blocked") << "the policy is in force";
        expectProbe(r["csp-main"], true, "csp-main");
        EXPECT_EQ(r["csp-events"]["count"], 50);
        EXPECT_EQ(r["csp-events"]["inOrder"], true);
    }
    {
        SCOPED_TRACE("the opener's pattern, and what the desktop was asked to launch");
        const Json& o = r["opener"];
        // Eleven open calls: the first five must be accepted and the other six refused. Only five
        // URLs are expected in opened.txt.
        ASSERT_EQ(o["results"].size(), 11u) << o;
        const std::vector<bool> accepted = {true,  true,  true,  true,  true, false,
                                            false, false, false, false, false};
        for (std::size_t i = 0; i < accepted.size(); ++i)
            expectCall(o["results"][i], "plugin:shell|open", accepted[i]);
        const std::set<std::string> expected = {
            "mailto:someone@example.com", "tel:5550100", "https://example.com/path",
            "http://example.com", "x-apple.systempreferences:com.apple.preference.security"};
        std::set<std::string> launched;
        // The opener runs asynchronously, so the file is polled every 50 ms for up to 10 seconds
        // until five distinct URLs appear. Duplicates collapse in the set.
        for (int i = 0; i < 200 && launched.size() < expected.size(); ++i) {
            std::this_thread::sleep_for(50ms);
            auto all = lines(readFile(opened_));
            launched = std::set<std::string>(all.begin(), all.end());
        }
        // The launched text is the URL as parsed; a bare origin gains its "/".
        std::set<std::string> normalised;
        // Only the bare-origin URL is rewritten. Every other launched text must match exactly.
        for (auto text : launched) {
            if (text == "http://example.com/")
                text = "http://example.com";
            normalised.insert(text);
        }
        EXPECT_EQ(normalised, expected);
    }
    {
        SCOPED_TRACE(
            "no frame relaxes document.domain, so no other origin reaches the local page's bridge");
        // "relaxed" holds the error from setting document.domain, and both documents must have
        // thrown SecurityError. The local page's own call still succeeds and returns "linux".
        const Json& d = r["domain"];
        EXPECT_EQ(d.value("origin", ""), "http://127.0.0.1:" + std::to_string(localPort_)) << d;
        EXPECT_EQ(d["relaxed"], "SecurityError") << d;
        EXPECT_EQ(d["own"]["ok"], true) << d;
        EXPECT_EQ(d["own"]["value"], "linux") << d;
        const Json& f = d["frame"];
        // The frame is on the same address but on the other HTTP port, so it is a different
        // origin. Its attempt through the local page's bridge must fail.
        EXPECT_EQ(f.value("origin", ""), "http://127.0.0.1:" + std::to_string(httpPort_)) << d;
        EXPECT_EQ(f["relaxed"], "SecurityError") << d;
        EXPECT_EQ(f["outcome"]["ok"], false)
            << "the foreign page used the local page's bridge: " << d;
    }
    {
        SCOPED_TRACE("the prompt window: granted, hidden until placed, fixed in size");
        // Indices 1 and 3 are the updater check and get_cold_start_urls, as in the probe layout.
        expectCall(r["prompt-label"]["results"][1], "plugin:updater|check", false);
        expectCall(r["prompt-label"]["results"][3], "get_cold_start_urls", true);
        const Json& hidden = r["prompt-hidden"];
        EXPECT_EQ(hidden["visible"], false);
        EXPECT_EQ(hidden["resizable"], false);
        EXPECT_EQ(hidden["minimizable"], false);
        EXPECT_EQ(hidden["maximizable"], false);
        const Json& placed = r["prompt-placed"];
        const Json& shown = r["prompt-shown"];
        ASSERT_TRUE(placed.contains("x")) << placed;
        EXPECT_EQ(shown["visible"], true);
        EXPECT_EQ(shown["innerWidth"], 439);
        EXPECT_EQ(shown["innerHeight"], 120);
        EXPECT_EQ(shown["outerX"], placed["x"]);
        EXPECT_EQ(shown["outerY"], placed["y"]);
        const Json& x = shown["x11"];
        // The X position plus the left extent must equal the placed x. For instance, X reporting
        // 96 with a 4-pixel left extent means placed x must be 100. The same rule applies to y
        // with the top extent.
        EXPECT_EQ(x["x"].get<int>() + x["extents"][0].get<int>(), placed["x"])
            << "the visible frame is placed: " << x;
        EXPECT_EQ(x["y"].get<int>() + x["extents"][2].get<int>(), placed["y"]);
        EXPECT_EQ(x["viewWidth"], 439);
        EXPECT_EQ(x["viewHeight"], 120);
        EXPECT_EQ(x["depth"], 32);
    }
    {
        SCOPED_TRACE("a window of another label may call nothing");
        // Only the labels granted above may call. A window with another label gets the same
        // refusals as a foreign origin.
        expectProbe(r["other-label"], false, "other-label");
    }
}

TEST_F(ShellGtkEndToEnd, HandlersOfOneFrameEachGetTheirOwnEventOnceInOrder) {
    // A separate host runs the events scenario, with a 120-second budget and the same exit and
    // ERROR checks as the access test.
    auto host = startHost("events");
    HostOutput out;
    collect(*host, out, "DONE", 120s);
    ASSERT_TRUE(out.has("DONE")) << "the host did not finish; it said:\n" << hostLog();
    host->closeInput();
    EXPECT_EQ(host->wait(30s), std::optional<int>(0)) << hostLog();
    for (const auto& line : out.lines)
        EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;

    constexpr int kCount = 20;
    const Json& r = out.results["shared-events"];
    ASSERT_FALSE(r.contains("error")) << r;
    EXPECT_EQ(r["done"], (Json{{"count", kCount}})) << r;
    // What every handler must have got, whatever the handlers before it did
    // to theirs.
    std::vector<Json> expected;
    for (int i = 0; i < kCount; ++i) {
        // Even events carry an object and odd events a string. For example, i = 2 gives
        // {"i":2,"list":[2,"x"]} and i = 3 gives "s3".
        Json payload =
            i % 2 == 0 ? Json{{"i", i}, {"list", {i, "x"}}} : Json("s" + std::to_string(i));
        expected.push_back(Json{{"event", "e2e-mixed"}, {"payload", payload}});
    }
    // The page listens with handlers a, b and c, and the frame with d and e. Each handler logs
    // every payload as JSON text.
    const std::pair<const char*, std::vector<std::string>> frames[] = {{"page", {"a", "b", "c"}},
                                                                       {"frame", {"d", "e"}}};
    for (const auto& [frame, names] : frames) {
        SCOPED_TRACE(frame);
        const Json& log = r[frame];
        ASSERT_TRUE(log.is_object()) << r;
        std::vector<std::string> order;
        // The expected order repeats the handler names once per event. For the page that is a, b,
        // c twenty times, giving 60 entries.
        for (int i = 0; i < kCount; ++i)
            order.insert(order.end(), names.begin(), names.end());
        EXPECT_EQ(log["order"], Json(order))
            << "each handler once per event, in the order they listened";
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(log[name].is_array()) << log;
            std::vector<Json> got;
            // Each handler's logged texts are parsed back. They must equal all 20 events, so a
            // change one handler made to its copy never shows in another's.
            for (const auto& text : log[name])
                got.push_back(Json::parse(text.get<std::string>(), nullptr, false));
            EXPECT_EQ(got, expected);
        }
    }
}

TEST_F(ShellGtkEndToEnd, RestartStartsTheInstallLocationWithTheNameFree) {
    // The program restarted into asks the bus whether the application's name
    // is still held: by then it must be free, or the new process would hand
    // its launch to the dying one.
    const fs::path report = root_ / "restarted.txt";
    // The script stands in as the restarted program. It records the bus's NameHasOwner answer for
    // the test's identifier and the number of arguments it was started with.
    writeFile(root_ / "restarted.sh",
              "#!/bin/sh\n"
              "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
              "org.freedesktop.DBus.NameHasOwner string:" +
                  identifier_ + " > '" + report.string() +
                  "' 2>&1\n"
                  "echo \"args=$#\" >> '" +
                  report.string() + "'\n",
              fs::perms::owner_all);
    auto argv = hostArguments("restart");
    // end() - 1 is the position of the trailing "--", so the option stays among the host's own
    // options.
    argv.insert(argv.end() - 1, {"--restart-into", (root_ / "restarted.sh").string()});
    Subprocess host(argv, environment_, (root_ / "host.log").string());
    HostOutput out;
    // RESTARTING is the last line the host prints before it becomes the restarted program.
    collect(host, out, "RESTARTING", 60s);
    ASSERT_TRUE(out.has("RESTARTING")) << hostLog();
    // The same process, now the restarted program.
    EXPECT_EQ(host.wait(30s), std::optional<int>(0)) << hostLog();
    const std::string said = readFile(report);
    // "boolean false" means the name was already free when the script asked. "args=0" means the
    // script was started with no arguments.
    EXPECT_NE(said.find("boolean false"), std::string::npos) << said;
    EXPECT_NE(said.find("args=0"), std::string::npos) << said;
}

// Sends Ctrl+Q to whatever window has the keyboard focus.
void pressCtrlQ() {
    // Opens its own X connection and fakes press Control, press q, release q, release Control.
    // XSync makes the server receive all four events before the connection closes. The ASSERT only
    // leaves this helper.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L),
                  q = XKeysymToKeycode(display, XK_q);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, q, True, CurrentTime);
    XTestFakeKeyEvent(display, q, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

TEST_F(ShellGtkEndToEnd, OneInstanceTakesLaterLaunchesAndCtrlQQuits) {
    HostOutput first;
    // The primary is launched with one URL. The first line it prints must be OPENED, before the
    // main window exists.
    auto primary = startHost("instance", {"zephandor://cold/start"});
    collect(*primary, first, "READY", 60s);
    ASSERT_TRUE(first.has("READY")) << hostLog();
    {
        SCOPED_TRACE("a cold start through a link raises its event before the windows exist");
        ASSERT_GE(first.lines.size(), 2u);
        ASSERT_EQ(first.lines[0].rfind("OPENED ", 0), 0u) << first.lines[0];
        Json opened = Json::parse(first.lines[0].substr(7));
        EXPECT_EQ(opened["urls"], Json({"zephandor://cold/start"}));
        EXPECT_EQ(opened["mainExists"], false);
    }

    {
        SCOPED_TRACE("a later launch hands its URLs over and ends with 0");
        auto later = startHost(
            "instance",
            {"zephandor://meeting/join?id=7", "http://[oops", "https://example.com/a?b=c"},
            "later.log");
        EXPECT_EQ(later->wait(30s), std::optional<int>(0)) << hostLog("later.log");
        HostOutput handed;
        // collect continues on the primary from where READY left it. It stops at OPENED, so
        // lines.back() is that line.
        collect(*primary, handed, "OPENED", 30s);
        ASSERT_TRUE(handed.has("OPENED")) << hostLog();
        Json opened = Json::parse(handed.lines.back().substr(7));
        EXPECT_EQ(opened["urls"],
                  Json({"zephandor://meeting/join?id=7", "https://example.com/a?b=c"}))
            << "the text that does not parse is left out";
        EXPECT_EQ(opened["mainExists"], true);
    }
    {
        SCOPED_TRACE("a later launch without URLs shows the hidden application");
        // A later launch with no URLs must make the primary print REOPEN with main visible.
        auto later = startHost("instance", {}, "reopen.log");
        EXPECT_EQ(later->wait(30s), std::optional<int>(0)) << hostLog("reopen.log");
        HostOutput reopened;
        collect(*primary, reopened, "REOPEN", 30s);
        ASSERT_TRUE(reopened.has("REOPEN")) << hostLog();
        EXPECT_EQ(Json::parse(reopened.lines.back().substr(7))["mainVisible"], true);
    }
    {
        SCOPED_TRACE("Ctrl+Q quits");
        // The half-second wait lets main take the keyboard focus, since the key events go to
        // whichever window has it.
        std::this_thread::sleep_for(500ms);  // let "main" take the focus
        pressCtrlQ();
        HostOutput quit;
        collect(*primary, quit, "EXIT-REQUESTED", 30s);
        EXPECT_TRUE(quit.has("EXIT-REQUESTED")) << hostLog();
        EXPECT_EQ(primary->wait(30s), std::optional<int>(0)) << hostLog();
    }
}

// An Open call from any peer on the session bus, as a later launch sends it.
// Returns the error text, empty when the instance answered.
std::string callOpen(const std::string& identifier, const std::string& interface,
                     const std::vector<std::string>& uris) {
    // Any failure returns GLib's error text; success returns an empty string. The bus reference is
    // released after the call, whatever its outcome.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error->message;
        g_error_free(error);
        return text;
    }
    // The object path is the identifier with dots turned into slashes. For example,
    // com.example.zephandor.e2e.p1234 becomes /com/example/zephandor/e2e/p1234.
    std::string path = "/" + identifier;
    std::replace(path.begin(), path.end(), '.', '/');
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& uri : uris)
        g_variant_builder_add(&list, "s", uri.c_str());
    // org.gtk.Application's Open takes the URI list, a hint string and platform data.
    // org.freedesktop.Application's Open takes only the list and platform data. The builder's
    // contents go into the new floating variant, which the call consumes.
    GVariant* arguments = interface == "org.gtk.Application"
                              ? g_variant_new("(assa{sv})", &list, "", nullptr)
                              : g_variant_new("(asa{sv})", &list, nullptr);
    // Generous: the answer only shows that the instance's loop got to it.
    GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path.c_str(),
                                                  interface.c_str(), "Open", arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error->message;
        g_error_free(error);
        return text;
    }
    g_variant_unref(reply);
    return "";
}

TEST_F(ShellGtkEndToEnd, AnOpenCallFromTheBusIsBoundedBeforeGLibBuildsIt) {
    HostOutput started;
    auto primary = startHost("instance");
    collect(*primary, started, "READY", 60s);
    ASSERT_TRUE(started.has("READY")) << hostLog();

    // tooLong is 32 KiB of letters after the prefix. With it, many holds 200001 URIs.
    const std::string tooLong = "zephandor://long/" + std::string(32 * 1024, 'a');
    std::vector<std::string> many = {tooLong};
    for (int i = 0; i < 200000; ++i)
        many.push_back("zephandor://n/" + std::to_string(i));
    // The expected URLs are n/0 to n/63: the 64 files counted after the over-long first URI.
    Json first64 = Json::array();
    for (int i = 0; i < 64; ++i)
        first64.push_back("zephandor://n/" + std::to_string(i));

    for (const std::string interface : {"org.gtk.Application", "org.freedesktop.Application"}) {
        SCOPED_TRACE(interface);
        {
            SCOPED_TRACE("200001 URIs: GLib makes files of the first 64 within the limit only");
            // Each interface is tried against the same running primary. The reply only shows that
            // the call was answered, so results are read from the host's lines.
            ASSERT_EQ(callOpen(identifier_, interface, many), "");
            HostOutput out;
            collect(*primary, out, "FILES", 60s);
            ASSERT_TRUE(out.has("FILES")) << hostLog();
            EXPECT_EQ(out.lines.back(), "FILES 64");
            ASSERT_TRUE(out.has("OPENED")) << hostLog();
            // FILES is the last line, so the OPENED line is the one just before it.
            Json opened = Json::parse(out.lines[out.lines.size() - 2].substr(7));
            EXPECT_EQ(opened["urls"], first64);
        }
        {
            SCOPED_TRACE("nothing that parses: no event");
            // None of the three inputs parse, so no OPENED appears and FILES is the only line. Its
            // count of 2 out of 3 matches the first block, where the over-long URI was not among
            // the files.
            ASSERT_EQ(callOpen(identifier_, interface, {"not a url", "http://[oops", tooLong}), "");
            HostOutput out;
            collect(*primary, out, "FILES", 60s);
            EXPECT_EQ(out.lines, std::vector<std::string>{"FILES 2"}) << hostLog();
        }
    }
}

}  // namespace
