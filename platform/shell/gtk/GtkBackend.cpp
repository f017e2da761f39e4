#include "platform/shell/gtk/GtkBackend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/folders/UserFolders.hpp"
#include "platform/panic/Panic.hpp"
#include "platform/shell/gtk/GtkInternal.hpp"

namespace platform::shell::gtk {

namespace {

// What a hand-over may carry: any peer on the session bus can call Open, so
// the texts are bounded before GLib makes objects of them and again before
// the shell parses them.
constexpr std::size_t kMaxOpenedUrls = 64;
constexpr std::size_t kMaxUrlLength = 32 * 1024;

Error gtkError(std::string text) {
    return shellError(std::move(text));
}

// Takes the error.
std::string errorText(GError* error) {
    g_autoptr(GError) owned = error;
    return owned ? owned->message : "unknown error";
}

// GLib's home folder, which is never none: $HOME as it is, else the user
// database's entry.
std::optional<std::filesystem::path> glibHome() {
    return std::filesystem::path(g_get_home_dir());
}

std::string programDirectory(const std::vector<std::string>& arguments) {
    g_autofree char* link = g_file_read_link("/proc/self/exe", nullptr);
    std::string program = link ? link : (arguments.empty() ? "" : arguments.front());
    g_autofree char* directory = g_path_get_dirname(program.c_str());
    return directory;
}

}  // namespace

// --- The ordered main-loop queue ------------------------------------------------

MainLoopQueue::~MainLoopQueue() {
    close();
    std::lock_guard lock(mutex_);
    if (source_ != 0)
        g_source_remove(source_);
}

bool MainLoopQueue::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    items_.push_back(std::move(work));
    if (source_ == 0)
        source_ = g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
    return true;
}

void MainLoopQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
    }
    // Destroyed outside the lock: a closure's captures may post on their way out.
}

gboolean MainLoopQueue::drain(gpointer data) {
    auto* self = static_cast<MainLoopQueue*>(data);
    // Only what was queued when this round began runs now; work posted by it
    // runs in the next round, so a closure that re-posts cannot starve GTK.
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self->mutex_);
        batch.swap(self->items_);
    }
    for (auto& work : batch) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_)
                break;
        }
        work();
    }
    batch.clear();
    std::lock_guard lock(self->mutex_);
    if (self->items_.empty() || self->closed_) {
        self->source_ = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// --- Backend state ----------------------------------------------------------------

WebKitWebContext* GtkBackend::Impl::webContext(bool incognito) {
    WebKitWebContext*& slot = incognito ? ephemeral : context;
    if (slot)
        return slot;
    g_autoptr(WebKitWebsiteDataManager) manager = nullptr;
    if (incognito) {
        manager = webkit_website_data_manager_new_ephemeral();
    } else {
        manager = webkit_website_data_manager_new(
            "base-data-directory", options.dataDirectory.c_str(), "base-cache-directory",
            options.cacheDirectory.c_str(), nullptr);
    }
    slot = webkit_web_context_new_with_website_data_manager(manager);
    std::string extensions = options.extensionDirectory;
    if (extensions.empty())
        extensions = PageTransport::defaultExtensionDirectory(programDirectory(options.arguments));
    PageTransport::setUpContext(slot, extensions);
    for (const auto& trusted : options.trustedCertificates) {
        GError* error = nullptr;
        g_autoptr(GTlsCertificate) certificate =
            g_tls_certificate_new_from_file(trusted.pemFile.c_str(), &error);
        if (!certificate) {
            std::fprintf(stderr, "shell: the certificate %s cannot be read: %s\n",
                         trusted.pemFile.c_str(), errorText(error).c_str());
            continue;
        }
        webkit_web_context_allow_tls_certificate_for_host(slot, certificate, trusted.host.c_str());
    }
    return slot;
}

void GtkBackend::Impl::guarded(const std::function<void()>& work) {
    if (failure || !host)
        return;
    try {
        work();
    } catch (...) {
        // Nothing may unwind through GLib's frames: the panic is kept, the
        // loop quits, and run() throws it on the main thread's own stack.
        failure = platform::panic::capture(std::current_exception());
        if (app)
            g_application_quit(G_APPLICATION(app.get()));
    }
}

void GtkBackend::Impl::quit(int code) {
    exitCode = code;
    if (app)
        g_application_quit(G_APPLICATION(app.get()));
}

std::optional<Monitor> monitorOf(GdkMonitor* monitor) {
    if (!monitor)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor result;
    if (const char* model = gdk_monitor_get_model(monitor))
        result.name = model;
    result.position = {area.x * scale, area.y * scale};
    result.size = {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                   static_cast<std::uint32_t>(std::max(0, area.height * scale))};
    result.scaleFactor = scale;
    return result;
}

// --- GtkBackend -------------------------------------------------------------------

GtkBackend::GtkBackend(GtkBackendOptions options) : impl_(std::make_shared<Impl>()) {
    if (options.dataDirectory.empty())
        options.dataDirectory =
            folders::userFolder(folders::UserFolder::data, glibHome) / options.applicationId;
    if (options.cacheDirectory.empty())
        options.cacheDirectory =
            folders::userFolder(folders::UserFolder::cache, glibHome) / options.applicationId;
    impl_->options = std::move(options);
    impl_->mainThread = std::this_thread::get_id();
}

GtkBackend::~GtkBackend() {
    impl_->queue->close();
    // Windows still alive keep the state, but report to nobody.
    impl_->host = nullptr;
    impl_->app.reset();
}

GtkBackendOptions GtkBackend::defaultOptions(const std::string& applicationId, int argc,
                                             char** argv) {
    GtkBackendOptions options;
    options.applicationId = applicationId;
    for (int i = 0; i < argc; ++i)
        options.arguments.emplace_back(argv[i] ? argv[i] : "");
    return options;
}

bool GtkBackend::isMainThread() const {
    return std::this_thread::get_id() == impl_->mainThread.load();
}

bool GtkBackend::post(std::function<void()> work) {
    Impl* impl = impl_.get();
    return impl->queue->post([impl, work = std::move(work)] { impl->guarded(work); });
}

void GtkBackend::exit(int code) {
    Impl* impl = impl_.get();
    if (isMainThread() && impl->app) {
        impl->quit(code);
        return;
    }
    // Before the loop runs, or from another thread: carried out on the loop.
    (void)impl->queue->post([impl, code] { impl->quit(code); });
}

namespace {

// --- Application signals ------------------------------------------------------------

void onQuit(GSimpleAction*, GVariant*, gpointer data) {
    auto* impl = static_cast<GtkBackend::Impl*>(data);
    impl->guarded([impl] {
        if (impl->host->exitRequested(0))
            impl->quit(0);
    });
}

void onStartup(GApplication* app, gpointer data) {
    // The hidden application keeps running with no window shown.
    g_application_hold(app);
    g_autoptr(GSimpleAction) quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(onQuit), data);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    const char* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(app), "app.quit", accels);
}

void onActivate(GApplication*, gpointer data) {
    auto* impl = static_cast<GtkBackend::Impl*>(data);
    impl->guarded([impl] {
        if (!impl->started) {
            impl->started = true;
            impl->host->started();
        } else {
            // Inside the handler, so that the launch's startup id is honoured
            // when "main" is presented.
            impl->host->reopen();
        }
    });
}

// GLib makes a GFile of every URI of an Open call, on the main loop, before
// "open" is emitted; a peer may send a million of them in one call. This runs
// on the bus's worker thread as the call arrives, before it is dispatched, and
// lets through what onOpen would keep: the first URIs within the length
// limit, no more of them than a hand-over may carry. The rest is dropped
// without a word, as onOpen drops it.
GDBusMessage* boundOpenCall(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                            gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return message;
    }
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (!interface || !member || std::strcmp(member, "Open") != 0)
        return message;
    // Both interfaces of the application carry the URIs first.
    if (std::strcmp(interface, "org.gtk.Application") != 0 &&
        std::strcmp(interface, "org.freedesktop.Application") != 0) {
        return message;
    }
    GVariant* body = g_dbus_message_get_body(message);
    // A call of another shape is refused by GDBus itself.
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(body) < 2) {
        return message;
    }
    g_autoptr(GVariant) uris = g_variant_get_child_value(body, 0);
    if (!g_variant_is_of_type(uris, G_VARIANT_TYPE_STRING_ARRAY))
        return message;
    const gsize count = g_variant_n_children(uris);
    g_auto(GVariantBuilder) kept{};
    g_variant_builder_init(&kept, G_VARIANT_TYPE_STRING_ARRAY);
    std::size_t keptCount = 0;
    for (gsize i = 0; i < count && keptCount < kMaxOpenedUrls; ++i) {
        g_autoptr(GVariant) uri = g_variant_get_child_value(uris, i);
        gsize length = 0;
        (void)g_variant_get_string(uri, &length);
        if (length <= kMaxUrlLength) {
            g_variant_builder_add_value(&kept, uri);
            ++keptCount;
        }
    }
    if (keptCount == count)
        return message;

    g_auto(GVariantBuilder) fields{};
    g_variant_builder_init(&fields, G_VARIANT_TYPE_TUPLE);
    g_variant_builder_add_value(&fields, g_variant_builder_end(&kept));
    for (gsize field = 1; field < g_variant_n_children(body); ++field) {
        g_autoptr(GVariant) value = g_variant_get_child_value(body, field);
        g_variant_builder_add_value(&fields, value);
    }
    g_autoptr(GVariant) bounded = g_variant_ref_sink(g_variant_builder_end(&fields));

    g_autoptr(GError) error = nullptr;
    // The filter hands back the message it returns and drops the one it was given.
    g_autoptr(GDBusMessage) given = message;
    GDBusMessage* copy = g_dbus_message_copy(given, &error);
    if (copy) {
        g_dbus_message_set_body(copy, bounded);
    } else {
        // Only a call that carries file descriptors can fail to copy: it is
        // answered here and goes no further.
        g_autoptr(GDBusMessage) reply =
            g_dbus_message_new_method_error(given, "org.freedesktop.DBus.Error.LimitsExceeded",
                                            "the URIs cannot be bounded: %s", error->message);
        (void)g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                             nullptr);
    }
    return copy;
}

void onOpen(GApplication*, GFile** files, gint count, gchar*, gpointer data) {
    auto* impl = static_cast<GtkBackend::Impl*>(data);
    std::vector<std::string> texts;
    for (gint i = 0; i < count && texts.size() < kMaxOpenedUrls; ++i) {
        // An unknown scheme's text comes back unchanged.
        g_autofree char* uri = g_file_get_uri(files[i]);
        if (uri && std::strlen(uri) <= kMaxUrlLength && g_utf8_validate(uri, -1, nullptr))
            texts.emplace_back(uri);
    }
    impl->guarded([impl, &texts] {
        // On a cold start through a link the event comes before the
        // configured windows exist.
        impl->host->openedUrls(std::move(texts));
        if (!impl->started) {
            impl->started = true;
            impl->host->started();
        }
    });
}

}  // namespace

int GtkBackend::run(BackendHost& host) {
    Impl* impl = impl_.get();
    impl->host = &host;
    impl->mainThread = std::this_thread::get_id();
    // The native layer's main queue runs on this loop from now on.
    platform::dispatch::installMainLoopHook(
        [this](std::function<void()> work) { (void)post(std::move(work)); });

    // Window placement needs X11; Wayland desktops serve it through XWayland.
    gdk_set_allowed_backends("x11");
    const char* id = impl->options.applicationId.c_str();
    if (!g_application_id_is_valid(id)) {
        std::fprintf(stderr, "shell: \"%s\" is not a valid application id\n", id);
        platform::dispatch::installMainLoopHook(nullptr);
        return 1;
    }
    impl->app.reset(gtk_application_new(id, G_APPLICATION_HANDLES_OPEN));

    g_signal_connect(impl->app.get(), "startup", G_CALLBACK(onStartup), impl);
    g_signal_connect(impl->app.get(), "activate", G_CALLBACK(onActivate), impl);
    g_signal_connect(impl->app.get(), "open", G_CALLBACK(onOpen), impl);

    std::vector<char*> argv;
    for (auto& argument : impl->options.arguments)
        argv.push_back(argument.data());
    if (argv.empty())
        argv.push_back(const_cast<char*>("zephandor"));
    argv.push_back(nullptr);
    // The shared session connection, the one the application registers on:
    // bounded before the name is taken, so that no Open call comes first.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const guint filter =
        bus ? g_dbus_connection_add_filter(bus, boundOpenCall, nullptr, nullptr) : 0;
    int status = g_application_run(G_APPLICATION(impl->app.get()),
                                   static_cast<int>(argv.size() - 1), argv.data());
    if (bus)
        g_dbus_connection_remove_filter(bus, filter);

    impl->queue->close();
    platform::dispatch::installMainLoopHook(nullptr);
    if (impl->failure)
        std::rethrow_exception(impl->failure);
    return impl->exitCode.value_or(status);
}

Result<std::unique_ptr<BackendWindow>> GtkBackend::createWindow(const WebviewWindowSpec& spec) {
    if (!impl_->app || !gdk_display_get_default())
        return failure(gtkError("the display is not open"));
    auto window = std::make_unique<GtkShellWindow>(impl_, spec);
    return std::unique_ptr<BackendWindow>(std::move(window));
}

std::vector<Monitor> GtkBackend::availableMonitors() const {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (auto monitor = monitorOf(gdk_display_get_monitor(display, i)))
            monitors.push_back(*monitor);
    }
    return monitors;
}

std::optional<Monitor> GtkBackend::primaryMonitor() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without a primary output (Xvfb) treat the first as primary.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitorOf(monitor);
}

Result<void> GtkBackend::hideApplication() {
    for (GtkShellWindow* window : impl_->windows) {
        if (!window->isVisible())
            continue;
        (void)window->hide();
        impl_->hiddenByApplication.push_back(window);
    }
    return {};
}

Result<void> GtkBackend::showApplication() {
    auto hidden = std::exchange(impl_->hiddenByApplication, {});
    for (GtkShellWindow* window : hidden) {
        if (std::find(impl_->windows.begin(), impl_->windows.end(), window) == impl_->windows.end())
            continue;
        (void)window->show();
    }
    return {};
}

Result<void> GtkBackend::releaseApplicationName() {
    if (!impl_->app)
        return failure(gtkError("the application is not running"));
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app.get()));
    if (!bus)
        return {};  // not registered on a bus: nothing to let go of
    GError* error = nullptr;
    // Synchronous on purpose: the new process must not find the name still
    // held by this one, or it would hand its launch to a process that is
    // about to be replaced.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", impl_->options.applicationId.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply)
        return failure(gtkError("cannot let go of the application name: " + errorText(error)));
    return {};
}

Result<void> GtkBackend::restart(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) {
    if (program.empty() || !program.is_absolute())
        return failure(
            gtkError("the program to restart is not an absolute path: " + program.string()));
    if (access(program.c_str(), X_OK) != 0)
        return failure(gtkError("the program to restart cannot be run: " + program.string() + ": " +
                                std::strerror(errno)));
    auto released = releaseApplicationName();
    if (!released)
        return released;
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    const int failed = errno;
    // Still here: take the name back so that later launches find this instance.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->app.get()))) {
        [[maybe_unused]] g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName",
            g_variant_new("(su)", impl_->options.applicationId.c_str(), 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    return failure(gtkError("cannot start " + program.string() + ": " + std::strerror(failed)));
}

Result<void> GtkBackend::writeClipboardText(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return failure(gtkError("the display is not open"));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return failure(gtkError("the text is not UTF-8"));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
}

Result<void> GtkBackend::openUri(const std::string& uri) {
    GError* error = nullptr;
    // The desktop's default handler for the scheme; never a shell.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
        return failure(gtkError("cannot open " + uri + ": " + errorText(error)));
    return {};
}

void GtkBackend::deliverEvent(std::vector<EventDelivery> targets, EventText event) {
    Impl* impl = impl_.get();
    (void)impl->queue->post([impl, targets = std::move(targets), event = std::move(event)] {
        // One message per web view, naming its own targets in the emission's
        // order; each view's transport knows which documents are its own.
        for (GtkShellWindow* window : impl->windows)
            window->deliver(targets, event);
    });
}

}  // namespace platform::shell::gtk
