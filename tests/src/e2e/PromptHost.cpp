// The prompt's end-to-end host: the real shell on GTK and WebKitGTK, the
// prompt built by the application's own functions from a worker thread, as
// the command would build it. It prints what it saw as lines
//   LOG <LEVEL> <target> <message>   the application's log
//   EVENT <name> <payload>           events the shell emitted
//   MAPPED <json>                    a window's requested place and size when it is mapped
//   RESULT <name> <json>             what the X server reports
//   DONE
//
//   app_prompt_e2e_host --identifier ID --port N

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "platform/shell/Plugins.hpp"
#include "platform/shell/Shell.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"
#include "src/lib/Meetings.hpp"
#include "src/log/Log.hpp"
#include "src/prompts/Prompts.hpp"

using namespace platform::shell;
using namespace std::chrono_literals;

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs `work` on the main thread and waits for its value. Worker threads only.
template <class F>
auto onMain(const ShellHandle& handle, F work) {
    auto promise = std::make_shared<std::promise<decltype(work())>>();
    auto future = promise->get_future();
    if (!handle.runOnMainThread([promise, work] { promise->set_value(work()); }))
        return decltype(work())();
    return future.get();
}

bool promptVisible(const ShellHandle& handle) {
    return onMain(handle, [handle] {
        auto window = handle.getWindow(app_lib::kPromptLabel);
        return window && window->exists() && window->isVisible().value_or(false);
    });
}

bool waitFor(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The visible frame's corner and the web view's size, from the X server,
// and the place the application computes for the window's monitor.
Json geometry(const ShellHandle& handle) {
    return onMain(handle, [handle]() -> Json {
        auto window = handle.getWindow(app_lib::kPromptLabel);
        if (!window)
            return Json{{"error", "no prompt"}};
        auto* widget = static_cast<GtkWidget*>(window->nativeWindow()->handle);
        auto* view = static_cast<GtkWidget*>(window->nativeView()->handle);
        GdkWindow* gdkWindow = gtk_widget_get_window(widget);
        if (!gdkWindow)
            return Json{{"error", "not realized"}};
        Display* display = GDK_WINDOW_XDISPLAY(gdkWindow);
        ::Window xid = GDK_WINDOW_XID(gdkWindow);
        XSync(display, False);
        ::Window root = 0, child = 0;
        int x = 0, y = 0, rootX = 0, rootY = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, xid, &root, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(display, xid, root, 0, 0, &rootX, &rootY, &child);
        // Where the visible frame begins inside the X window (client-side
        // decorations keep invisible margins around it).
        GtkWidget* content = gtk_bin_get_child(GTK_BIN(widget));
        int contentX = 0, contentY = 0;
        gtk_widget_translate_coordinates(content, widget, 0, 0, &contentX, &contentY);
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, xid, &attributes);
        const int scale = gtk_widget_get_scale_factor(widget);
        GtkAllocation allocation;
        gtk_widget_get_allocation(view, &allocation);
        auto monitor = window->currentMonitor();
        Json expected;
        if (monitor && *monitor) {
            auto place = app_lib::prompts::promptPosition(**monitor);
            expected = Json{{"x", place.x}, {"y", place.y}, {"scale", (*monitor)->scaleFactor}};
        }
        return Json{{"frameX", rootX + contentX * scale},
                    {"frameY", rootY + contentY * scale},
                    {"viewWidth", allocation.width * scale},
                    {"viewHeight", allocation.height * scale},
                    {"depth", attributes.depth},
                    {"mapped", attributes.map_state == IsViewable},
                    {"typeHint",
                     gtk_window_get_type_hint(GTK_WINDOW(widget)) == GDK_WINDOW_TYPE_HINT_DIALOG},
                    {"expected", expected}};
    });
}

std::size_t promptWindows(const ShellHandle& handle) {
    return onMain(handle, [handle] {
        std::size_t n = 0;
        for (const auto& w : handle.windows())
            n += w.label() == app_lib::kPromptLabel;
        // Toplevels GTK still has mapped that carry the prompt's empty title:
        // an orphan would show here even if the shell had lost it.
        GList* toplevels = gtk_window_list_toplevels();
        std::size_t mapped = 0;
        for (GList* l = toplevels; l; l = l->next) {
            GtkWindow* w = GTK_WINDOW(l->data);
            const char* title = gtk_window_get_title(w);
            if (gtk_widget_get_mapped(GTK_WIDGET(w)) && title && !*title &&
                gtk_window_get_type_hint(w) == GDK_WINDOW_TYPE_HINT_DIALOG)
                ++mapped;
        }
        g_list_free(toplevels);
        return n * 100 + mapped;
    });
}

void scenario(ShellHandle handle) {
    auto show = [handle](bool compact, std::vector<std::uint8_t> bytes) {
        std::promise<void> done;
        handle.runtime().spawn([&] {
            app_lib::show_meeting_prompt(handle, compact, std::move(bytes));
            done.set_value();
        });
        done.get_future().wait();
    };
    auto gone = [handle] {
        return waitFor([handle] {
            return onMain(
                handle, [handle] { return !handle.getWindow(app_lib::kPromptLabel).has_value(); });
        });
    };

    // Compact, then full while it is open: destroyed, rebuilt after the delay.
    show(true, {1, 2, 3});
    if (!waitFor([&] { return promptVisible(handle); }))
        say("ERROR the compact prompt never showed");
    std::this_thread::sleep_for(300ms);
    say("RESULT compact " + geometry(handle).dump());
    say("RESULT bytes " + Json(app_lib::get_upcoming_meetings()).dump());

    const auto asked = std::chrono::steady_clock::now();
    show(false, {});
    say("RESULT bytes-empty " + Json(app_lib::get_upcoming_meetings()).dump());
    if (!gone())
        say("ERROR the compact prompt was not destroyed");
    if (!waitFor([&] { return promptVisible(handle); }))
        say("ERROR the full prompt never showed");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::this_thread::sleep_for(300ms);
    say("RESULT full " + geometry(handle).dump());
    say("RESULT rebuild-ms " + std::to_string(waited.count()));

    // Two shows within the delay: one prompt, of the later size.
    show(false, {4});
    show(true, {5});
    std::this_thread::sleep_for(1500ms);
    if (!waitFor([&] { return promptVisible(handle); }))
        say("ERROR no prompt after two shows");
    std::this_thread::sleep_for(300ms);
    say("RESULT two-shows " + geometry(handle).dump());
    say("RESULT two-shows-windows " + std::to_string(promptWindows(handle)));

    // Ignore leaves it, select closes it.
    app_lib::meeting_prompt_ignore_meeting(handle, "m1");
    std::this_thread::sleep_for(200ms);
    say("RESULT after-ignore " + Json(promptVisible(handle)).dump());
    app_lib::meeting_prompt_select_meeting(handle, "m1", true);
    say("RESULT after-select " + Json(gone()).dump());
    std::this_thread::sleep_for(200ms);
    say("RESULT after-select-windows " + std::to_string(promptWindows(handle)));
    say("DONE");
    handle.exit(0);
}

// A window's requested place and its web view's requested size, at the
// moment GTK maps it: the prompt must be sized and placed by then.
gboolean onMap(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
    if (!GTK_IS_WINDOW(widget))
        return TRUE;
    GtkWindow* window = GTK_WINDOW(widget);
    const char* title = gtk_window_get_title(window);
    if (!title || *title)
        return TRUE;  // the prompt's title is empty
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    Json seen{{"x", x}, {"y", y}};
    // The web view sits in the content column of the window's overlay.
    GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(widget));
    GtkWidget* column = overlay ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    if (column && GTK_IS_CONTAINER(column)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(column));
        for (GList* l = children; l; l = l->next) {
            if (WEBKIT_IS_WEB_VIEW(l->data)) {
                int w = 0, h = 0;
                gtk_widget_get_size_request(GTK_WIDGET(l->data), &w, &h);
                seen["viewWidth"] = w;
                seen["viewHeight"] = h;
            }
        }
        g_list_free(children);
    }
    say("MAPPED " + seen.dump());
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string identifier = "com.example.zephandor.prompt-e2e";
    std::string port = "5173";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--identifier")
            identifier = argv[i + 1];
        if (key == "--port")
            port = argv[i + 1];
    }
    // The host ends with its test: when its standard input closes.
    std::thread([] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        ::_exit(2);
    }).detach();
    app_lib::log::setSink([](const app_lib::log::Record& r) {
        say(std::string("LOG ") + app_lib::log::levelName(r.level) + " " + r.target + " " +
            r.message);
    });

    Context context = generatedContext(true);
    context.config.identifier = identifier;
    context.config.build.devServer = "http://127.0.0.1:" + port + "/";
    auto backend =
        std::make_unique<gtk::GtkBackend>(gtk::GtkBackend::defaultOptions(identifier, 1, argv));
    ShellBuilder builder;
    std::thread worker;
    builder.plugin(makeAutostartPlugin());
    auto built = builder.build(std::move(context), std::move(backend));
    if (!built) {
        say("ERROR " + built.error().debug());
        return 1;
    }
    ShellApp app = std::move(*built);
    ShellHandle handle = app.handle();
    for (const char* name : {"meeting-join", "meeting-ignore"})
        handle.listen(name, [name = std::string(name)](const Json& payload) {
            say("EVENT " + name + " " + payload.dump());
        });
    const int code = app.run([&](const ShellHandle& h, const RunEvent& event) {
        if (event.kind != RunEvent::Kind::ready)
            return;
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onMap, nullptr,
                                   nullptr);
        worker = std::thread(scenario, h);
    });
    if (worker.joinable())
        worker.join();
    return code;
}
