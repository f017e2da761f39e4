// The end-to-end test host: the real shell (core and GTK backend, the real
// web engine) on the test's own origins. It runs one scenario, drives the
// pages through their own transport, and prints what it saw as lines
//   RESULT <name> <json>
// for the test to check. Other lines: READY, OPENED <json>, FILES <count>,
// REOPEN <json>, RESTART <program>, EXIT-REQUESTED, DONE, ERROR <text>.
//
//   shell_gtk_e2e_host --scenario access|events|instance|restart --identifier ID
//       --https-port N --http-port N --local-port N --cert PEM
//       [--restart-into PROGRAM] [-- launch arguments...]
//
// Pages of http://127.0.0.1:<local port> count as served by the shell itself.
//
// "restart" restarts for real, into PROGRAM.
//
// The host ends when its standard input closes, so a test that dies takes it
// along.

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/CallLimits.hpp"
#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"

using platform::shell::Json;
namespace shell = platform::shell;

namespace {

struct Options {
    std::string scenario = "access";
    std::string identifier = "com.example.zephandor.e2e";
    int httpsPort = 0;
    int httpPort = 0;
    int localPort = 0;
    std::string cert;
    std::string restartInto;
    std::vector<std::string> launch;  // argv[0] and the launch arguments
};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void result(const std::string& name, const Json& value) {
    say("RESULT " + name + " " + value.dump());
}

// A backend that reports a restart instead of carrying it out.
class ObservingBackend final : public shell::gtk::GtkBackend {
  public:
    using GtkBackend::GtkBackend;
    shell::Result<void> restart(const std::filesystem::path& program,
                                const std::vector<std::string>&) override {
        say("RESTART " + program.string());
        return {};
    }
};

// --- Steps on the main loop ------------------------------------------------------

using Next = std::function<void()>;
using Step = std::function<void(Next)>;

class Script {
  public:
    void add(Step step) { steps_.push_back(std::move(step)); }
    void run(Next done) {
        done_ = std::move(done);
        advance();
    }

  private:
    void advance() {
        if (index_ >= steps_.size()) {
            done_();
            return;
        }
        Step& step = steps_[index_++];
        step([this] {
            // Each step's continuation runs from the loop, not inside the step.
            g_idle_add_once([](gpointer self) { static_cast<Script*>(self)->advance(); }, this);
        });
    }
    std::vector<Step> steps_;
    std::size_t index_ = 0;
    Next done_;
};

void after(int ms, Next next) {
    auto* boxed = new Next(std::move(next));
    g_timeout_add_once(
        ms,
        [](gpointer data) {
            std::unique_ptr<Next> next(static_cast<Next*>(data));
            (*next)();
        },
        boxed);
}

WebKitWebView* viewOf(const shell::ShellWindow& window) {
    auto native = window.nativeView();
    return native ? static_cast<WebKitWebView*>(native->handle) : nullptr;
}

GtkWidget* widgetOf(const shell::ShellWindow& window) {
    auto native = window.nativeWindow();
    return native ? static_cast<GtkWidget*>(native->handle) : nullptr;
}

// Calls `callback` once the view has finished its current (or next) load.
void whenLoaded(WebKitWebView* view, std::function<void(bool ok)> callback) {
    struct Wait {
        std::function<void(bool)> callback;
        gulong changed = 0, failed = 0;
        WebKitWebView* view;
        bool failedLoad = false;
    };
    auto* wait = new Wait{std::move(callback), 0, 0, view};
    wait->failed = g_signal_connect(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer d) {
            say(std::string("ERROR load failed: ") + uri + ": " + error->message);
            static_cast<Wait*>(d)->failedLoad = true;
            return FALSE;
        }),
        wait);
    wait->changed = g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer d) {
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            auto* wait = static_cast<Wait*>(d);
            g_signal_handler_disconnect(v, wait->changed);
            g_signal_handler_disconnect(v, wait->failed);
            auto callback = std::move(wait->callback);
            bool ok = !wait->failedLoad;
            delete wait;
            callback(ok);
        }),
        wait);
}

// Runs `body` (the body of an async function) in the page and hands its
// JSON result on; an exception or a non-JSON result becomes {"error": text}.
void evaluate(WebKitWebView* view, const std::string& body, std::function<void(Json)> callback) {
    auto* boxed = new std::function<void(Json)>(std::move(callback));
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::function<void(Json)>> callback(
                static_cast<std::function<void(Json)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (!value) {
                Json failure{{"error", error ? error->message : "unknown"}};
                if (error)
                    g_error_free(error);
                (*callback)(failure);
                return;
            }
            char* text = jsc_value_to_json(value, 0);
            Json parsed = text ? Json::parse(text, nullptr, false) : Json();
            g_free(text);
            g_object_unref(value);
            (*callback)(parsed.is_discarded() ? Json{{"error", "not JSON"}} : parsed);
        },
        boxed);
}

Step load(std::function<WebKitWebView*()> view, std::string url) {
    return [view, url](Next next) {
        WebKitWebView* v = view();
        whenLoaded(v, [next](bool) { next(); });
        webkit_web_view_load_uri(v, url.c_str());
    };
}

Step evaluateInto(std::function<WebKitWebView*()> view, std::string name, std::string body) {
    return [view, name, body](Next next) {
        evaluate(view(), body, [name, next](Json value) {
            result(name, value);
            next();
        });
    };
}

// "main" is created from the configuration and loads index.html from the
// front end: waits for that first load.
Step firstLoad(std::function<WebKitWebView*()> view) {
    return [view](Next next) {
        WebKitWebView* v = view();
        const char* uri = webkit_web_view_get_uri(v);
        if (!webkit_web_view_is_loading(v) && uri && g_str_has_suffix(uri, "index.html")) {
            next();
            return;
        }
        whenLoaded(v, [next](bool) { next(); });
    };
}

// --- What the X server says about a window ----------------------------------------

Json xGeometry(GtkWidget* window, WebKitWebView* view) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (!gdkWindow)
        return Json{{"error", "not realized"}};
    Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
    Window xid = GDK_WINDOW_XID(gdkWindow);
    XSync(display, False);
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display, xid, &root, &x, &y, &width, &height, &border, &depth);
    int rootX = 0, rootY = 0;
    XTranslateCoordinates(display, xid, root, 0, 0, &rootX, &rootY, &child);
    // The invisible shadow margins of client-side decorations.
    long extents[4] = {0, 0, 0, 0};
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, xid, XInternAtom(display, "_GTK_FRAME_EXTENTS", False), 0, 4,
                           False, XA_CARDINAL, &type, &format, &count, &rest, &data) == Success &&
        data && count == 4) {
        for (int i = 0; i < 4; ++i)
            extents[i] = reinterpret_cast<long*>(data)[i];
    }
    if (data)
        XFree(data);
    if (count != 4) {
        // Without a window manager GTK does not publish its margins; they
        // are where the window's content begins and ends inside it.
        GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
        int contentX = 0, contentY = 0;
        gtk_widget_translate_coordinates(content, window, 0, 0, &contentX, &contentY);
        GtkAllocation box;
        gtk_widget_get_allocation(content, &box);
        extents[0] = contentX;
        extents[2] = contentY;
        extents[1] = static_cast<long>(width) - contentX - box.width;
        extents[3] = static_cast<long>(height) - contentY - box.height;
    }
    XSizeHints hints{};
    long supplied = 0;
    XGetWMNormalHints(display, xid, &hints, &supplied);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, xid, &attributes);
    int viewX = 0, viewY = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), window, 0, 0, &viewX, &viewY);
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    return Json{
        {"x", rootX},
        {"y", rootY},
        {"width", width},
        {"height", height},
        {"extents", {extents[0], extents[1], extents[2], extents[3]}},  // left, right, top, bottom
        {"minWidth", (hints.flags & PMinSize) ? hints.min_width : -1},
        {"minHeight", (hints.flags & PMinSize) ? hints.min_height : -1},
        {"viewX", viewX},
        {"viewY", viewY},
        {"viewWidth", allocation.width},
        {"viewHeight", allocation.height},
        {"depth", attributes.depth},
        {"mapped", attributes.map_state == IsViewable},
    };
}

Json windowState(const shell::ShellWindow& window) {
    auto inner = window.innerSize();
    auto outer = window.outerPosition();
    return Json{
        {"resizable", window.isResizable().value_or(true)},
        {"minimizable", window.isMinimizable().value_or(true)},
        {"maximizable", window.isMaximizable().value_or(true)},
        {"visible", window.isVisible().value_or(false)},
        {"innerWidth", inner ? inner->width : 0},
        {"innerHeight", inner ? inner->height : 0},
        {"outerX", outer ? outer->x : 0},
        {"outerY", outer ? outer->y : 0},
    };
}

// --- The scenarios ------------------------------------------------------------------

std::string callsBody(const Json& calls) {
    return "return await window.zpCalls(" + calls.dump() + ");";
}

// Calls a page makes to probe what it may do: one the tables grant, two they
// refuse, the restart that passes the check, and one of the program's own.
Json probeCalls() {
    return Json::array({
        {{"command", "plugin:window|start_dragging"}, {"args", Json::object()}},
        {{"command", "plugin:updater|check"}, {"args", Json::object()}},
        {{"command", "plugin:process|exit"}, {"args", {{"code", 0}}}},
        {{"command", "get_cold_start_urls"}, {"args", Json::object()}},
    });
}

void accessScenario(const shell::ShellHandle& handle, const Options& options, Script& script) {
    const std::string https =
        "https://app.zephandor.localhost:" + std::to_string(options.httpsPort);
    const std::string http = "http://app.zephandor.localhost:" + std::to_string(options.httpPort);
    const std::string other = "https://app.other.localhost:" + std::to_string(options.httpsPort);
    auto main = [handle] { return viewOf(*handle.getWindow("main")); };

    script.add(firstLoad(main));
    script.add([handle](Next next) { after(300, next); });
    script.add([handle](Next next) {
        auto window = *handle.getWindow("main");
        result("main-geometry", xGeometry(widgetOf(window), viewOf(window)));
        (void)window.setSize({100, 100});
        after(500, next);
    });
    script.add([handle](Next next) {
        auto window = *handle.getWindow("main");
        result("main-shrunk", xGeometry(widgetOf(window), viewOf(window)));
        (void)window.setSize({777, 777});
        (void)window.setFullSizeContent(true);
        after(500, next);
    });
    script.add([handle](Next next) {
        auto window = *handle.getWindow("main");
        result("main-full-size", xGeometry(widgetOf(window), viewOf(window)));
        next();
    });

    // The allowed origin, its frames, bytes, events and the clipboard.
    Json calls = probeCalls();
    calls.push_back({{"command", "plugin:process|restart"}, {"args", Json::object()}});
    calls.push_back({{"command", "no_such_command"}, {"args", Json::object()}});
    calls.push_back(
        {{"command", "plugin:clipboard-manager|write"}, {"args", {{"text", "zp-clipboard-text"}}}});
    script.add(evaluateInto(main, "https-main", callsBody(calls)));
    script.add([handle](Next next) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        auto* boxed = new Next(next);
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const char* text, gpointer data) {
                std::unique_ptr<Next> next(static_cast<Next*>(data));
                result("clipboard", Json(text ? text : ""));
                (*next)();
            },
            boxed);
    });
    script.add(evaluateInto(main, "bytes", "return await window.zpBytes('e2e_echo');"));
    // The names the shell adds to a page's window: those a window without
    // the bridge, of the same page in the same engine, does not have.
    auto plain = std::make_shared<std::vector<std::string>>();
    script.add([https, plain, options](Next next) {
        WebKitWebContext* context = webkit_web_context_new();
        if (GTlsCertificate* certificate =
                g_tls_certificate_new_from_file(options.cert.c_str(), nullptr)) {
            webkit_web_context_allow_tls_certificate_for_host(context, certificate,
                                                              "app.zephandor.localhost");
            g_object_unref(certificate);
        }
        auto* view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        g_object_unref(context);
        GtkWidget* window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        whenLoaded(view, [view, window, plain, next](bool) {
            evaluate(view, "return window.zpGlobals();", [window, plain, next](Json names) {
                if (names.is_array())
                    *plain = names.get<std::vector<std::string>>();
                gtk_widget_destroy(window);
                next();
            });
        });
        webkit_web_view_load_uri(view, (https + "/index.html").c_str());
    });
    script.add([main, plain](Next next) {
        evaluate(main(), "return window.zpGlobals();", [plain, next](Json names) {
            Json added = Json::array();
            if (names.is_array()) {
                for (const auto& name : names)
                    if (std::find(plain->begin(), plain->end(), name) == plain->end())
                        added.push_back(name);
            }
            result("globals", plain->empty()
                                  ? Json{{"error", "the window without a bridge said nothing"}}
                                  : added);
            next();
        });
    });
    script.add(evaluateInto(
        main, "names",
        "return await window.zpNames(" + std::to_string(shell::kMaxCallArgumentBytes) + ");"));
    const Json frameCalls =
        Json::array({{{"command", "plugin:window|start_dragging"}, {"args", Json::object()}},
                     {{"command", "get_cold_start_urls"}, {"args", Json::object()}}});
    script.add(evaluateInto(main, "frame-same-origin",
                            "return await window.zpFrame('" + https + "/frame.html', " +
                                frameCalls.dump() + ", false);"));
    script.add(evaluateInto(main, "frame-other-origin",
                            "return await window.zpFrame('" + other + "/frame.html', " +
                                frameCalls.dump() + ", false);"));
    const Json largeCalls =
        Json::array({{{"command", "get_cold_start_urls"}, {"repeat", 2 << 20}},
                     {{"command", "plugin:os|platform"}, {"repeat", (4 << 20) + 1}}});
    script.add(evaluateInto(main, "frame-other-origin-large",
                            "return await window.zpFrame('" + other + "/frame.html', " +
                                largeCalls.dump() + ", false);"));
    script.add(evaluateInto(main, "frame-sandboxed",
                            "return await window.zpFrame('" + https + "/frame.html', " +
                                frameCalls.dump() + ", true);"));
    script.add(evaluateInto(main, "events", "return await window.zpEvents(400);"));

    // A reload drops the old document's listeners and pending call.
    script.add([main](Next next) {
        WebKitWebView* view = main();
        whenLoaded(view, [next](bool) { next(); });
        evaluate(view, "return await window.zpBeforeReload();", [](Json) {});
    });
    script.add(evaluateInto(main, "after-reload", "return await window.zpAfterReload();"));

    // The same calls from plain HTTP, from another domain, and under a CSP.
    script.add(load(main, http + "/index.html"));
    script.add(evaluateInto(main, "http-main", callsBody(probeCalls())));
    script.add(load(main, other + "/index.html"));
    script.add(evaluateInto(main, "other-domain", callsBody(probeCalls())));
    script.add(load(main, https + "/csp/index.html"));
    script.add(evaluateInto(main, "csp-probe", "return window.zpCspProbe();"));
    script.add(evaluateInto(main, "csp-main", callsBody(probeCalls())));
    script.add(evaluateInto(main, "csp-events", "return await window.zpEvents(50);"));

    // The opener's pattern, through the page.
    const char* targets[] = {
        "mailto:someone@example.com",
        "tel:5550100",
        "https://example.com/path",
        "http://example.com",
        "x-apple.systempreferences:com.apple.preference.security",
        "file:///etc/passwd",
        "ftp://example.com/file",
        "javascript:alert(1)",
        "mailto:",
        "mailto:a",
        "https://example.com/a b",
    };
    Json opens = Json::array();
    for (const char* target : targets)
        opens.push_back({{"command", "plugin:shell|open"}, {"args", {{"path", target}}}});
    script.add(evaluateInto(main, "opener", callsBody(opens)));

    // A page the shell serves and a page of another port of the same host
    // both try to relax document.domain to the host.
    const std::string local = "http://127.0.0.1:" + std::to_string(options.localPort);
    const std::string sameHost = "http://127.0.0.1:" + std::to_string(options.httpPort);
    script.add(load(main, local + "/domain.html"));
    script.add(evaluateInto(main, "domain",
                            "return await window.zpDomain('" + sameHost + "/domain.html');"));

    // Windows of other labels: "meeting_prompt" is granted, any other is not.
    // The prompt is built as the prompt window is: hidden, fixed in size,
    // without minimize or maximize, transparent.
    script.add([handle, https](Next next) {
        auto built = shell::WebviewWindowBuilder(handle, "meeting_prompt", https + "/index.html")
                         .title("")
                         .resizable(false)
                         .minimizable(false)
                         .maximizable(false)
                         .closable(true)
                         .visible(false)
                         .transparent(true)
                         .decorations(true)
                         .titleBarStyle(shell::TitleBarStyle::transparent)
                         .focused(true)
                         .acceptFirstMouse(true)
                         .fileDropEnabled(true)
                         .clipboard(false)
                         .build();
        if (!built) {
            say("ERROR " + built.error().description);
            next();
            return;
        }
        whenLoaded(viewOf(*built), [next](bool) { next(); });
    });
    script.add(evaluateInto([handle] { return viewOf(*handle.getWindow("meeting_prompt")); },
                            "prompt-label", callsBody(probeCalls())));
    script.add([handle](Next next) {
        auto prompt = *handle.getWindow("meeting_prompt");
        result("prompt-hidden", windowState(prompt));
        auto monitor = prompt.currentMonitor();
        Json placed;
        if (monitor && *monitor) {
            const auto& m = **monitor;
            (void)prompt.setSize({439, 120});
            const std::int32_t x =
                m.position.x + static_cast<std::int32_t>(m.size.width) - 439 - 50;
            const std::int32_t y = m.position.y + 50;
            (void)prompt.setPosition({x, y});
            (void)prompt.show();
            placed = {{"x", x}, {"y", y}, {"monitorWidth", m.size.width}, {"scale", m.scaleFactor}};
        }
        result("prompt-placed", placed);
        after(600, next);
    });
    script.add([handle](Next next) {
        auto prompt = *handle.getWindow("meeting_prompt");
        Json state = windowState(prompt);
        state["x11"] = xGeometry(widgetOf(prompt), viewOf(prompt));
        result("prompt-shown", state);
        (void)prompt.destroy();
        next();
    });
    script.add([handle, https](Next next) {
        auto built = shell::WebviewWindowBuilder(handle, "other", https + "/index.html").build();
        if (!built) {
            say("ERROR " + built.error().description);
            next();
            return;
        }
        whenLoaded(viewOf(*built), [next](bool) { next(); });
    });
    script.add(evaluateInto([handle] { return viewOf(*handle.getWindow("other")); }, "other-label",
                            callsBody(probeCalls())));
}

// After the shell's own handler: how many files GLib made of one Open call.
void sayOpenedFiles(GApplication*, GFile**, gint count, gchar*, gpointer) {
    say("FILES " + std::to_string(count));
}

// Several listeners of one event in one frame, and in a frame of its own.
void eventsScenario(const shell::ShellHandle& handle, const Options& options, Script& script) {
    const std::string https =
        "https://app.zephandor.localhost:" + std::to_string(options.httpsPort);
    auto main = [handle] { return viewOf(*handle.getWindow("main")); };
    script.add(firstLoad(main));
    script.add(load(main, https + "/events.html"));
    script.add(evaluateInto(main, "shared-events", "return await window.zpSharedEvents(20);"));
}

void instanceScenario(const shell::ShellHandle& handle, Script& script) {
    g_signal_connect(g_application_get_default(), "open", G_CALLBACK(sayOpenedFiles), nullptr);
    // The test launches the program again while this instance runs; the
    // application is hidden first, so that a launch without URLs has
    // something to show.
    script.add([handle](Next next) {
        (void)handle.hide();
        after(200, next);
    });
    script.add([handle](Next) {
        auto main = handle.getWindow("main");
        say("READY " + Json{{"mainVisible", main && main->isVisible().value_or(false)}}.dump());
    });
}

// The program's own commands as the test host answers them, and a few of the
// test's own that drive events and slow answers.
bool testCommands(shell::Invoke& call) {
    const std::string& command = call.command;
    if (command == "get_cold_start_urls" || command == "show_app" || command == "identify_user") {
        call.answerer.resolve(command == "get_cold_start_urls" ? Json::array() : Json());
        return true;
    }
    if (command == "e2e_echo") {
        Json echo{{"origin", call.origin.serialize()}, {"window", call.windowLabel}};
        if (auto* bytes = std::get_if<shell::Bytes>(&call.body)) {
            echo["bytes"] = shell::bytesToJson(*bytes);
        } else {
            echo["json"] = std::get<Json>(call.body);
        }
        call.answerer.resolve(echo);
        return true;
    }
    // From a worker thread, as the native layer's updates come: "count"
    // emissions of `event`, then "e2e-done".
    auto emitFromWorker = [&call](const char* event, Json (*payloadOf)(std::int64_t)) {
        auto count = shell::takeInteger(call, "count");
        if (!count) {
            call.rejectWith(count.error());
            return true;
        }
        std::thread([handle = call.handle(), event, payloadOf, n = *count] {
            for (std::int64_t i = 0; i < n; ++i)
                (void)handle.emit(event, payloadOf(i));
            (void)handle.emit("e2e-done", Json{{"count", n}});
        }).detach();
        call.answerer.resolve(Json());
        return true;
    };
    if (command == "e2e_emit")
        return emitFromWorker("e2e-seq", [](std::int64_t i) { return Json(i); });
    if (command == "e2e_emit_mixed") {
        // Objects, which a handler can change, between texts, which it cannot.
        return emitFromWorker("e2e-mixed", [](std::int64_t i) {
            return i % 2 == 0 ? Json{{"i", i}, {"list", {i, "x"}}} : Json("s" + std::to_string(i));
        });
    }
    if (command == "e2e_emit_named") {
        auto events = shell::takeStringList(call, "events");
        if (!events) {
            call.rejectWith(events.error());
            return true;
        }
        for (const auto& event : *events)
            (void)call.handle().emit(event, Json(event));
        call.answerer.resolve(Json());
        return true;
    }
    if (command == "e2e_slow") {
        auto answerer = call.answerer;
        std::thread([answerer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            answerer.resolve(Json("late"));
        }).detach();
        return true;
    }
    return false;
}

Options parse(int argc, char** argv) {
    Options options;
    options.launch.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--scenario")
            options.scenario = value();
        else if (arg == "--identifier")
            options.identifier = value();
        else if (arg == "--https-port")
            options.httpsPort = std::atoi(value().c_str());
        else if (arg == "--http-port")
            options.httpPort = std::atoi(value().c_str());
        else if (arg == "--local-port")
            options.localPort = std::atoi(value().c_str());
        else if (arg == "--cert")
            options.cert = value();
        else if (arg == "--restart-into")
            options.restartInto = value();
        else if (arg == "--") {
            for (++i; i < argc; ++i)
                options.launch.push_back(argv[i]);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);

    shell::Context context = shell::generatedContext(false).withMakerDomain(
        "zephandor.localhost:" + std::to_string(options.httpsPort));
    context.config.identifier = options.identifier;
    context.config.build.devServer.reset();
    context.config.build.frontendLocation =
        "https://app.zephandor.localhost:" + std::to_string(options.httpsPort) + "/";
    context.acl.localOrigins.push_back(
        shell::Origin::tuple("http", "127.0.0.1", static_cast<std::uint16_t>(options.localPort)));

    auto backendOptions = shell::gtk::GtkBackend::defaultOptions(options.identifier, 0, nullptr);
    backendOptions.arguments = options.launch;
    if (!options.cert.empty()) {
        backendOptions.trustedCertificates = {{"app.zephandor.localhost", options.cert},
                                              {"app.other.localhost", options.cert}};
    }

    shell::ShellBuilder builder;
    builder.invokeHandler(testCommands)
        .plugin(shell::makeClipboardPlugin())
        .plugin(shell::makeOsPlugin())
        .plugin(shell::makeOpenerPlugin())
        .plugin(shell::makeProcessPlugin());
    std::unique_ptr<shell::Backend> backend;
    if (options.scenario == "restart") {
        builder.installLocation(options.restartInto);
        backend = std::make_unique<shell::gtk::GtkBackend>(backendOptions);
    } else {
        backend = std::make_unique<ObservingBackend>(backendOptions);
    }
    auto app = builder.build(context, std::move(backend));
    if (!app) {
        say("ERROR build: " + app.error().debug());
        return 2;
    }

    Script script;
    bool scenarioStarted = false;
    int code = app->run([&](const shell::ShellHandle& handle, const shell::RunEvent& event) {
        using Kind = shell::RunEvent::Kind;
        switch (event.kind) {
            case Kind::openedUrls:
                say("OPENED " +
                    Json{{"urls", event.urls}, {"mainExists", handle.getWindow("main").has_value()}}
                        .dump());
                break;
            case Kind::reopen: {
                auto main = handle.getWindow("main");
                say("REOPEN " +
                    Json{{"mainVisible", main && main->isVisible().value_or(false)}}.dump());
                break;
            }
            case Kind::exitRequested:
                say("EXIT-REQUESTED");
                break;
            case Kind::ready: {
                if (scenarioStarted)
                    break;
                scenarioStarted = true;
                // The test's end is ours: a closed standard input ends the host.
                g_unix_fd_add(
                    0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                    [](gint fd, GIOCondition, gpointer data) -> gboolean {
                        char buffer[256];
                        if (read(fd, buffer, sizeof buffer) > 0)
                            return G_SOURCE_CONTINUE;
                        static_cast<shell::ShellHandle*>(data)->exit(0);
                        return G_SOURCE_REMOVE;
                    },
                    new shell::ShellHandle(handle));
                if (options.scenario == "access") {
                    accessScenario(handle, options, script);
                } else if (options.scenario == "events") {
                    eventsScenario(handle, options, script);
                } else if (options.scenario == "restart") {
                    script.add([handle](Next) {
                        say("RESTARTING");
                        handle.restart();
                        say("ERROR the restart returned");
                    });
                } else {
                    instanceScenario(handle, script);
                }
                script.run([handle] {
                    say("DONE");
                    handle.exit(0);
                });
                break;
            }
            default:
                break;
        }
    });
    return code;
}
