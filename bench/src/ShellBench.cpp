// The application's shell on the real web engine, each figure beside bare
// WebKitGTK measured in the same run, and reported as a ratio:
//
//   emit     one 6400-byte audio update to the page: the native layer's
//            update callback as the application registers it (the bytes
//            written as a JSON array of byte values, and the shell's event
//            delivery), until the page's listener has run. Beside it,
//            webkit_web_view_evaluate_javascript of a call that carries the
//            same array text, into the same page. Both are sent from the
//            benchmark's thread, as the native layer sends updates from its
//            own threads, in batches of 50 that alternate between the two; a
//            batch ends when the page has counted all of it. Besides the wall
//            time per update, the sending thread's CPU time per update
//            (CLOCK_THREAD_CPUTIME_ID around the sends) is reported for each.
//   emit-10  the same update to ten listeners of one page, until all ten
//            have run; beside the same bare call.
//   startup  from the exec of a new process until the page's first frame
//            after its load is drawn: the program itself (the product's
//            entry on a test front end) loading the development front end
//            over HTTP. Beside it, in interleaved pairs, a bare GtkWindow
//            with a WebKitWebView (bench_bare_webview) loading the same page
//            from the same server.
//
// Needs a display and a session bus, for example
//   Xvfb :57 -nolisten tcp & DISPLAY=:57 dbus-run-session -- build/dev/bench/src/bench_app_shell
// Without them it says so and measures nothing.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"
#include "src/lib/MainWindow.hpp"
#include "src/lib/NativeBridge.hpp"
#include "src/updater/Plugin.hpp"
#include "src/updater/Updater.hpp"
#include "tests/support/Subprocess.hpp"

namespace fs = std::filesystem;
using namespace platform::shell;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kUpdateBytes = 6400;
constexpr int kBatch = 50;

// Per-unit seconds of each measurement, for the ratio lines at the end.
std::map<std::string, double>& results() {
    static std::map<std::string, double> r;
    return r;
}

std::string programPath() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).string();
}

// The front-end server: the development front end plus the benchmark's page,
// on a free port of 127.0.0.1.
struct Site {
    fs::path root;
    std::unique_ptr<zp::test::Subprocess> server;
    std::uint16_t port = 0;
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

const char* kBenchPage = R"(<!doctype html>
<meta charset="utf-8"><title>bench</title>
<script>
window.__received = 0;
window.__ready = 0;
window.__sink = function (bytes) { window.__received += 1; window.__last = bytes.length; };
window.__listen = function () {
  return window.__zephandorBridge.listen('audio-update-proto', function (event) { window.__sink(event.payload); });
};
window.__listen().then(function () { window.__ready = 1; },
                       function (e) { window.__ready = -1; window.__why = String(e); });
// Adds listeners until there are `count`; __ready then says how many.
window.__listenUpTo = function (count) {
  if (count <= window.__ready) return;
  var more = [];
  for (var i = window.__ready; i < count; ++i) more.push(window.__listen());
  Promise.all(more).then(function () { window.__ready = count; },
                         function (e) { window.__ready = -1; window.__why = String(e); });
};
</script>
)";

bool startSite(Site& site, const fs::path& scratch, std::string& why) {
    site.root = scratch / "www";
    std::error_code ec;
    fs::copy(ZP_SOURCE_DIR "/tools/devfrontend", site.root, fs::copy_options::recursive, ec);
    if (ec) {
        why = "cannot copy the development front end: " + ec.message();
        return false;
    }
    std::ofstream(site.root / "bench.html") << kBenchPage;
    site.server = std::make_unique<zp::test::Subprocess>(std::vector<std::string>{
        // The server ends when our end of its standard input closes.
        "/bin/sh", "-c",
        "python3 -u -m http.server --bind 127.0.0.1 --directory \"$0\" 0 & read _; kill $!",
        site.root.string()});
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    auto line = site.server->readLine(20s);
    auto at = line ? line->find(" port ") : std::string::npos;
    if (at == std::string::npos) {
        why = "the front-end server did not start (python3)";
        return false;
    }
    site.port = static_cast<std::uint16_t>(std::stoi(line->substr(at + 6)));
    return true;
}

Site& site() {
    static Site s;
    return s;
}

// --- The page host: the shell running on a thread of its own ---------------------

struct Poll {
    WebKitWebView* view = nullptr;
    std::string script;
    double target = 0;
    std::promise<double> done;
};

void pollStep(Poll* poll);

void onPolled(GObject* source, GAsyncResult* result, gpointer data) {
    auto* poll = static_cast<Poll*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    double number = -2;
    if (value) {
        number = jsc_value_to_double(value);
        g_object_unref(value);
    } else {
        g_error_free(error);
    }
    if (number >= poll->target || number == -1) {
        poll->done.set_value(number);
        delete poll;
        return;
    }
    pollStep(poll);
}

void pollStep(Poll* poll) {
    webkit_web_view_evaluate_javascript(poll->view, poll->script.c_str(), -1, nullptr, nullptr,
                                        nullptr, onPolled, poll);
}

class PageHost {
  public:
    // Made on first use; main stops it at the end when it was made.
    static PageHost& get() {
        if (!slot())
            slot() = new PageHost;
        return *slot();
    }
    static PageHost*& slot() {
        static PageHost* host = nullptr;
        return host;
    }

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const ShellHandle& handle() const { return handle_; }
    WebKitWebView* view() const { return view_; }

    // Waits until the page's `expression` is at least `target` (or -1, its
    // failure); gives the value, or none after a generous deadline.
    std::optional<double> waitFor(const std::string& expression, double target) {
        auto* poll = new Poll;
        poll->view = view_;
        poll->script = expression;
        poll->target = target;
        auto future = poll->done.get_future();
        if (!handle_.runOnMainThread([poll] { pollStep(poll); }))
            return std::nullopt;
        if (future.wait_for(60s) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    std::uint64_t sent = 0;  // what the page's counter reaches once all is received

    // The page listens `count` times to the audio updates (never fewer than before).
    bool listenUpTo(int count) {
        const std::string script = "window.__listenUpTo(" + std::to_string(count) + ")";
        WebKitWebView* view = view_;
        if (!handle_.runOnMainThread([view, script] {
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            }))
            return false;
        auto listening = waitFor("window.__ready", count);
        return listening && *listening >= count;
    }

    void stop() {
        if (handle_)
            handle_.exit(0);
        if (loop_.joinable())
            loop_.join();
    }

  private:
    PageHost() {
        if (site().port == 0) {
            why_ = "no front-end server";
            return;
        }
        const std::string id = "com.example.zephandor.bench.emit" + std::to_string(getpid());
        Context context = generatedContext(true);
        context.config.identifier = id;
        context.config.build.devServer = site().base();
        context.config.app.windows.at(0).url = "bench.html";
        context.acl.localOrigins = {Origin::tuple("http", "127.0.0.1", site().port)};
        std::string program = programPath();
        char* argv[] = {program.data(), nullptr};
        auto backend =
            std::make_unique<gtk::GtkBackend>(gtk::GtkBackend::defaultOptions(id, 1, argv));
        ShellBuilder builder;
        auto built = builder.build(std::move(context), std::move(backend));
        if (!built) {
            why_ = "the shell did not build: " + built.error().debug();
            return;
        }
        app_.emplace(std::move(*built));
        handle_ = app_->handle();
        std::promise<void> ready;
        auto readyFuture = ready.get_future();
        loop_ = std::thread([this, &ready] {
            app_->run([&ready](const ShellHandle&, const RunEvent& event) {
                if (event.kind == RunEvent::Kind::ready)
                    ready.set_value();
            });
        });
        if (readyFuture.wait_for(60s) != std::future_status::ready) {
            why_ = "the shell's loop never became ready";
            return;
        }
        std::promise<WebKitWebView*> view;
        auto viewFuture = view.get_future();
        (void)handle_.runOnMainThread([this, &view] {
            auto window = handle_.getWindow("main");
            WebKitWebView* found = nullptr;
            if (window)
                if (auto native = window->nativeView())
                    found = static_cast<WebKitWebView*>(native->handle);
            view.set_value(found);
        });
        view_ = viewFuture.get();
        if (!view_) {
            why_ = "the main window has no web view";
            return;
        }
        auto listening = waitFor("window.__ready === undefined ? 0 : window.__ready", 1);
        if (!listening || *listening != 1)
            why_ = "the page never listened to the audio updates";
    }

    std::string why_;
    std::optional<ShellApp> app_;
    ShellHandle handle_;
    std::thread loop_;
    WebKitWebView* view_ = nullptr;
};

std::vector<std::uint8_t> updateBytes() {
    std::vector<std::uint8_t> bytes(kUpdateBytes);
    std::mt19937 random(7);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values);

// One way of sending an update: `send` is called kBatch times per batch, and
// the page's counter grows by `perSend` for each.
struct Sender {
    std::string name;
    std::function<void(PageHost&)> send;
    int perSend = 1;
};

// One iteration sends a batch of each of `senders`, the first of them taking
// turns, and waits after each batch for the page to count it, so that a
// machine that slows down or speeds up weighs on all of them alike. Records
// for each its wall time per update (from its batch's first send until the
// page has counted the batch) as its name, and the sending thread's CPU time
// in the sends per update as its name followed by "-cpu".
void measureDelivery(benchmark::State& state, const std::vector<Sender>& senders,
                     int listeners = 1) {
    auto& host = PageHost::get();
    if (!host.ok()) {
        state.SkipWithError(host.why().c_str());
        return;
    }
    if (!host.listenUpTo(listeners)) {
        state.SkipWithError("the page could not add its listeners");
        return;
    }
    const std::size_t n = senders.size();
    std::vector<double> wall(n), cpu(n);
    std::vector<double> ratios;  // the first sender's batch beside the second's
    std::uint64_t batches = 0;
    for (auto _ : state) {
        std::vector<double> batchWall(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t s = (batches + k) % n;
            const auto start = std::chrono::steady_clock::now();
            const double cpuBefore = threadCpuSeconds();
            for (int i = 0; i < kBatch; ++i)
                senders[s].send(host);
            cpu[s] += threadCpuSeconds() - cpuBefore;
            host.sent += static_cast<std::uint64_t>(kBatch * senders[s].perSend);
            if (!host.waitFor("window.__received", static_cast<double>(host.sent))) {
                state.SkipWithError("the page did not receive every update");
                return;
            }
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            batchWall[s] = spent.count();
            wall[s] += spent.count();
        }
        ++batches;
        if (n == 2)
            ratios.push_back(batchWall[0] / batchWall[1]);
    }
    if (batches == 0)
        return;
    const double updates = static_cast<double>(batches * kBatch);
    for (std::size_t s = 0; s < n; ++s) {
        results()[senders[s].name] = wall[s] / updates;
        results()[senders[s].name + "-cpu"] = cpu[s] / updates;
        state.counters[senders[s].name + "_us"] = wall[s] / updates * 1e6;
        state.counters[senders[s].name + "_cpu_us"] = cpu[s] / updates * 1e6;
    }
    if (!ratios.empty()) {
        results()[senders[0].name + "-batch-ratio"] = median(ratios);
        state.counters["batch_ratio_median"] = median(ratios);
    }
}

// The update callback that the application gives the native layer, called
// as the native layer calls it (with bytes that are valid during the call),
// beside a bare evaluation of a call that carries the same array text.
void BM_EmitAudioUpdateBesideEvaluate(benchmark::State& state) {
    const auto bytes = updateBytes();
    auto& host = PageHost::get();
    auto sendUpdate = app_lib::audioUpdateSender(host.handle());
    auto script = std::make_shared<const std::string>("window.__sink(" + Json(bytes).dump() + ")");
    measureDelivery(state, {{"emit", [&bytes, &sendUpdate](PageHost&) { sendUpdate(bytes); }},
                            {"evaluate", [script](PageHost& host) {
                                 WebKitWebView* view = host.view();
                                 (void)host.handle().runOnMainThread([view, script] {
                                     webkit_web_view_evaluate_javascript(
                                         view, script->c_str(), static_cast<gssize>(script->size()),
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
                                 });
                             }}});
}
BENCHMARK(BM_EmitAudioUpdateBesideEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the single-listener case: the page keeps its listeners.
void BM_EmitAudioUpdateTenListeners(benchmark::State& state) {
    const auto bytes = updateBytes();
    auto& host = PageHost::get();
    auto sendUpdate = app_lib::audioUpdateSender(host.handle());
    measureDelivery(state,
                    {{"emit-10", [&bytes, &sendUpdate](PageHost&) { sendUpdate(bytes); }, 10}}, 10);
}
BENCHMARK(BM_EmitAudioUpdateTenListeners)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Start-up: a child process per launch -------------------------------------------

// Both kinds load the same page from the same server: the development front
// end's index.html, with one script added that asks the server for
// /__painted/<run>/ from the second animation frame after the load, that is
// once the loaded page's first frame has been drawn. The server prints
// "PAINTED <run>/" as that request arrives; a launch's time runs from just
// before its exec to that line.
const char* kPaintedScript = R"(<script>
addEventListener('load', function () {
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      var run = location.pathname.replace(/^\/run\//, '').replace(/index\.html$/, '');
      fetch('/__painted/' + run, {cache: 'no-store'}).catch(function () {});
    });
  });
});
</script>
)";

// Serves the front end's copy, with /run/<run>/<path> as /<path>, so that
// each launch loads its own URL from one server.
const char* kStartupServer = R"(
import http.server, sys
root = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_GET(self):
        if self.path.startswith('/__painted/'):
            print('PAINTED ' + self.path[len('/__painted/'):], flush=True)
            self.send_response(204)
            self.end_headers()
            return
        if self.path.startswith('/run/'):
            self.path = '/' + self.path.split('/', 3)[3]
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('PORT %d' % server.server_address[1], flush=True)
server.serve_forever()
)";

struct StartupSite {
    std::unique_ptr<zp::test::Subprocess> server;
    std::uint16_t port = 0;
    std::string why;
};

std::unique_ptr<StartupSite>& startupSiteSlot() {
    static std::unique_ptr<StartupSite> slot;
    return slot;
}

// Made on first use; main stops its server at the end when it was made.
StartupSite& startupSite() {
    auto& slot = startupSiteSlot();
    if (slot)
        return *slot;
    slot = std::make_unique<StartupSite>([] {
        StartupSite made;
        const fs::path root = site().root.parent_path() / "startup-www";
        std::error_code ec;
        fs::copy(ZP_SOURCE_DIR "/tools/devfrontend", root, fs::copy_options::recursive, ec);
        std::ifstream in(root / "index.html");
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto head = page.find("</head>");
        if (ec || head == std::string::npos) {
            made.why = "cannot copy the development front end";
            return made;
        }
        page.insert(head, kPaintedScript);
        std::ofstream(root / "index.html", std::ios::trunc) << page;
        made.server = std::make_unique<zp::test::Subprocess>(std::vector<std::string>{
            // Ends when our end of its standard input closes.
            "/bin/sh", "-c", "python3 -u -c \"$0\" \"$1\" & read _; kill $!", kStartupServer,
            root.string()});
        auto line = made.server->readLine(20s);
        if (!line || !line->starts_with("PORT ")) {
            made.why = "the start-up server did not start (python3)";
            return made;
        }
        made.port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
        return made;
    }());
    return *slot;
}

// One launch of `mode` ("app" or "bare"), in seconds until its page said it
// painted; none when it failed. The child is killed at once afterwards:
// neither kind pays for its teardown.
std::optional<double> launchOnce(const std::string& mode) {
    static int launches = 0;
    auto& server = startupSite();
    const std::string id = "com.example.zephandor.bench.start" + std::to_string(getpid()) + "x" +
                           std::to_string(++launches);
    const std::string run = mode + std::to_string(launches) + "/";
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "/run/" + run;
    std::vector<std::string> args, env;
    if (mode == "app") {
        args = {ZP_APP_UNDER_TEST};
        env = {"ZP_TEST_FRONTEND=" + base, "ZP_TEST_IDENTIFIER=" + id};
    } else {
        args = {ZP_BARE_WEBVIEW, base + "index.html", id};
    }
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("ZP_TEST_FRONTEND=") && !entry.starts_with("ZP_TEST_IDENTIFIER="))
            env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        std::fprintf(stderr, "%s launch: cannot start %s\n", mode.c_str(), argv[0]);
        return std::nullopt;
    }
    std::optional<double> seconds;
    for (;;) {
        auto line = server.server->readLine(60s);
        if (!line)
            break;
        // A line of an earlier launch that was slow to say it is not this one's.
        if (*line == "PAINTED " + run) {
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            seconds = spent.count();
            break;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration is one pair, the application and the bare program one
// after the other, which goes first taking turns, so that a machine that
// slows down or speeds up during the run weighs on both alike.
void BM_StartupPair(benchmark::State& state) {
    auto& server = startupSite();
    if (server.port == 0) {
        state.SkipWithError(server.why.c_str());
        return;
    }
    std::vector<double> app, bare, ratios;
    for (auto _ : state) {
        const bool appFirst = app.size() % 2 == 0;
        std::optional<double> first = launchOnce(appFirst ? "app" : "bare");
        std::optional<double> second = first ? launchOnce(appFirst ? "bare" : "app") : first;
        if (!first || !second) {
            state.SkipWithError("a launch never painted its page");
            return;
        }
        app.push_back(appFirst ? *first : *second);
        bare.push_back(appFirst ? *second : *first);
        ratios.push_back(app.back() / bare.back());
        state.SetIterationTime(app.back());
    }
    if (app.empty())
        return;
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return sum / static_cast<double>(v.size());
    };
    results()["startup-app"] = mean(app);
    results()["startup-bare"] = mean(bare);
    state.counters["app_median_ms"] = median(app) * 1e3;
    state.counters["bare_median_ms"] = median(bare) * 1e3;
    state.counters["pair_ratio_median"] = median(ratios);
    std::printf("start-up pairs (ms, app/bare):");
    for (std::size_t i = 0; i < app.size(); ++i)
        std::printf(" %.0f/%.0f", app[i] * 1e3, bare[i] * 1e3);
    std::printf(
        "\nstart-up medians: %.1f ms beside %.1f ms bare, ratio of medians %.3f, "
        "median of pair ratios %.3f\n",
        median(app) * 1e3, median(bare) * 1e3, median(app) / median(bare), median(ratios));
}
BENCHMARK(BM_StartupPair)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

void printRatio(const char* what, const std::string& ours, const std::string& bare, double scale,
                const char* unit) {
    auto& r = results();
    if (!r.count(ours) || !r.count(bare) || r[bare] <= 0)
        return;
    std::printf("%s: %.3f %s beside %.3f %s bare, ratio %.2f\n", what, r[ours] * scale, unit,
                r[bare] * scale, unit, r[ours] / r[bare]);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::printf("skipped: no display (start Xvfb and set DISPLAY)\n");
        return 0;
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::printf("skipped: no session bus (run under dbus-run-session)\n");
        return 0;
    }
    // Software GL under Xvfb draws composited pages black.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    std::string scratchTemplate = (fs::temp_directory_path() / "zp-shell-bench-XXXXXX").string();
    if (!mkdtemp(scratchTemplate.data())) {
        std::printf("cannot make a scratch folder\n");
        return 1;
    }
    const fs::path scratch = scratchTemplate;
    // The web views' data, the log and the login item stay in the scratch folder.
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
        fs::create_directories(scratch / name);
        setenv(name, (scratch / name).c_str(), 1);
    }
    std::string why;
    if (!startSite(site(), scratch, why))
        std::printf("no front end: %s\n", why.c_str());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printRatio("emit of one 6400-byte audio update", "emit", "evaluate", 1e6, "us");
    if (results().count("emit-batch-ratio"))
        std::printf("emit of one 6400-byte audio update beside bare, median of batch ratios %.3f\n",
                    results()["emit-batch-ratio"]);
    printRatio("emit of one 6400-byte audio update to ten listeners", "emit-10", "evaluate", 1e6,
               "us");
    // The bare side's sending thread only posts the call to the main loop.
    printRatio("sending thread's CPU per 6400-byte audio update", "emit-cpu", "evaluate-cpu", 1e6,
               "us");
    printRatio("start-up to the page's first frame painted", "startup-app", "startup-bare", 1e3,
               "ms");

    if (PageHost::slot())
        PageHost::slot()->stop();
    site().server.reset();
    startupSiteSlot().reset();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
