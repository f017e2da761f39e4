// The application's shell on the real web engine, each figure beside bare
// WebKitGTK measured in the same run, and reported as a ratio:
//
//   emit     one 6400-byte audio update to the page: its encoding as a JSON
//            array of byte values and the shell's event delivery, until the
//            page's listener has run. Beside it, webkit_web_view_evaluate_javascript
//            of a call that carries the same array text, into the same page.
//            Both are sent from the benchmark's thread, as the native layer
//            sends updates from its own threads, in batches of 50; a batch
//            ends when the page has counted all of it.
//   emit-10  the same update to ten listeners of one page, until all ten
//            have run; beside the same bare call.
//   startup  a new process until its main window is mapped and its page has
//            loaded: the shell with the application's context, plugins and
//            setup steps on the development front end. Beside it, a bare
//            GtkWindow with a WebKitWebView showing an empty page.
//
// Needs a display and a session bus, for example
//   Xvfb :57 -nolisten tcp & DISPLAY=:57 dbus-run-session -- build/dev/bench/src/bench_app_shell
// Without them it says so and measures nothing.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Runs `send` kBatch times per iteration and waits for the page to count
// them, `perSend` for each.
template <class Send>
void measureDelivery(benchmark::State& state, const std::string& name, Send send, int listeners = 1,
                     int perSend = 1) {
    auto& host = PageHost::get();
    if (!host.ok()) {
        state.SkipWithError(host.why().c_str());
        return;
    }
    if (!host.listenUpTo(listeners)) {
        state.SkipWithError("the page could not add its listeners");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t updates = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            send(host);
        host.sent += static_cast<std::uint64_t>(kBatch * perSend);
        updates += kBatch;
        if (!host.waitFor("window.__received", static_cast<double>(host.sent))) {
            state.SkipWithError("the page did not receive every update");
            return;
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    results()[name] = spent.count() / static_cast<double>(updates);
    state.counters["per_update"] = benchmark::Counter(
        kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EmitAudioUpdate(benchmark::State& state) {
    const auto bytes = updateBytes();
    measureDelivery(state, "emit", [&bytes](PageHost& host) {
        Json payload = bytes;
        (void)host.handle().emit("audio-update-proto", payload);
    });
}
BENCHMARK(BM_EmitAudioUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareEvaluateJavaScript(benchmark::State& state) {
    auto script =
        std::make_shared<const std::string>("window.__sink(" + Json(updateBytes()).dump() + ")");
    measureDelivery(state, "evaluate", [script](PageHost& host) {
        WebKitWebView* view = host.view();
        (void)host.handle().runOnMainThread([view, script] {
            webkit_web_view_evaluate_javascript(view, script->c_str(),
                                                static_cast<gssize>(script->size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    });
}
BENCHMARK(BM_BareEvaluateJavaScript)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the single-listener cases: the page keeps its listeners.
void BM_EmitAudioUpdateTenListeners(benchmark::State& state) {
    const auto bytes = updateBytes();
    measureDelivery(
        state, "emit-10",
        [&bytes](PageHost& host) {
            Json payload = bytes;
            (void)host.handle().emit("audio-update-proto", payload);
        },
        10, 10);
}
BENCHMARK(BM_EmitAudioUpdateTenListeners)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Start-up: a child process per launch -------------------------------------------

// Prints READY once the window is mapped and the page has loaded, then ends
// the process at once (neither kind pays for its teardown).
struct Readiness {
    bool mapped = false;
    bool loaded = false;
    void check() {
        if (!mapped || !loaded)
            return;
        std::printf("READY\n");
        std::fflush(stdout);
        _exit(0);
    }
};

gboolean onMapEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<Readiness*>(data);
    r->mapped = true;
    r->check();
    return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto* r = static_cast<Readiness*>(data);
    r->loaded = true;
    r->check();
}

void watch(GtkWidget* window, WebKitWebView* view) {
    auto* readiness = new Readiness;  // lives until the process ends
    readiness->mapped = gtk_widget_get_mapped(window);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapEvent), readiness);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), readiness);
}

int bareChild() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 777, 777);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    watch(window, WEBKIT_WEB_VIEW(view));
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

int appChild(const std::string& base, std::uint16_t port, const std::string& id) {
    Context context = generatedContext(true);
    context.config.identifier = id;
    context.config.build.devServer = base;
    context.acl.localOrigins = {Origin::tuple("http", "127.0.0.1", port)};
    std::string program = programPath();
    char* argv[] = {program.data(), nullptr};
    auto backend = std::make_unique<gtk::GtkBackend>(gtk::GtkBackend::defaultOptions(id, 1, argv));
    ShellBuilder builder;
    builder.plugin(makeAutostartPlugin())
        .plugin(makeClipboardPlugin())
        .plugin(makeOsPlugin())
        .plugin(makeOpenerPlugin())
        .plugin(app_lib::updater::makeUpdaterPlugin())
        .plugin(makeProcessPlugin())
        .plugin(makeLogPlugin(LevelFilter::debug, [](const LogRecord&) {}));
    builder.setup([](ShellHandle& handle) -> Result<void> {
        app_lib::customize_main_window(handle);
        handle.runtime().spawn([updates = handle] { app_lib::observe_app_updates(updates); });
        auto window = handle.getWindow("main");
        auto native = window ? window->nativeWindow().value_or(NativeWindow{}) : NativeWindow{};
        auto view = window ? window->nativeView().value_or(NativeView{}) : NativeView{};
        if (!native.handle || !view.handle) {
            std::printf("ERROR no main window\n");
            std::fflush(stdout);
            _exit(1);
        }
        watch(static_cast<GtkWidget*>(native.handle), static_cast<WebKitWebView*>(view.handle));
        return {};
    });
    auto built = builder.build(std::move(context), std::move(backend));
    if (!built) {
        std::printf("ERROR %s\n", built.error().debug().c_str());
        return 1;
    }
    return built->run();
}

// One launch of `mode`, in seconds until READY; none when it failed.
std::optional<double> launchOnce(const std::string& mode) {
    static int launches = 0;
    const std::string id = "com.example.zephandor.bench.start" + std::to_string(getpid()) + "x" +
                           std::to_string(++launches);
    const auto start = std::chrono::steady_clock::now();
    zp::test::Subprocess child(
        {programPath(), "--startup-child", mode, std::to_string(site().port), id});
    for (;;) {
        auto line = child.readLine(60s);
        if (!line)
            return std::nullopt;
        if (*line == "READY")
            break;
        if (line->starts_with("ERROR")) {
            std::fprintf(stderr, "%s launch: %s\n", mode.c_str(), line->c_str());
            return std::nullopt;
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count();
}

void measureStartup(benchmark::State& state, const std::string& mode) {
    if (site().port == 0) {
        state.SkipWithError("no front-end server");
        return;
    }
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        auto seconds = launchOnce(mode);
        if (!seconds) {
            state.SkipWithError("a launch never showed its window");
            return;
        }
        state.SetIterationTime(*seconds);
        total += *seconds;
        ++runs;
    }
    if (runs)
        results()["startup-" + mode] = total / runs;
}

void BM_StartupApp(benchmark::State& state) {
    measureStartup(state, "app");
}
BENCHMARK(BM_StartupApp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void BM_StartupBare(benchmark::State& state) {
    measureStartup(state, "bare");
}
BENCHMARK(BM_StartupBare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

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
    if (argc == 5 && std::string(argv[1]) == "--startup-child") {
        const std::string mode = argv[2];
        const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
        if (mode == "bare")
            return bareChild();
        return appChild("http://127.0.0.1:" + std::to_string(port) + "/", port, argv[4]);
    }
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
    printRatio("emit of one 6400-byte audio update to ten listeners", "emit-10", "evaluate", 1e6,
               "us");
    printRatio("start-up to the main window shown", "startup-app", "startup-bare", 1e3, "ms");

    if (PageHost::slot())
        PageHost::slot()->stop();
    site().server.reset();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
