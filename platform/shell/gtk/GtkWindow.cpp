// One web-view window on GTK 3.
//
// Layout. A window with the transparent or overlay title-bar style gets
// client-side decorations: its GtkWindow title-bar slot holds an empty,
// hidden widget (it must be set before the window is realized, and cannot be
// changed afterwards), and our own header bar sits in an overlay above the
// content. A spacer as tall as the header bar keeps the web view below it;
// hiding the spacer lets the web view reach under the title bar (the
// full-size-content style), which can change at any time.
//
//   GtkApplicationWindow
//   └ GtkOverlay
//     ├ GtkBox (vertical): spacer, WebKitWebView
//     └ GtkEventBox (title bar; drags move the window) └ GtkHeaderBar
//
// Windows with the ordinary title bar are decorated by the window manager.
//
// Sizes are the web view's, positions the visible frame's top-left corner
// (GTK leaves out the invisible shadow margins of client-side decorations in
// gtk_window_move and gtk_window_get_position).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/shell/gtk/GtkInternal.hpp"

namespace platform::shell::gtk {

namespace {

constexpr int kDefaultWidth = 800;
constexpr int kDefaultHeight = 600;

constexpr const char* kTransparentCss =
    "window.zephandor-transparent, window.zephandor-transparent decoration,"
    " window.zephandor-transparent > overlay { background-color: transparent; background-image: "
    "none; }"
    " headerbar.zephandor-transparent { background-color: transparent; background-image: none;"
    " box-shadow: none; border-color: transparent; }";

Error windowGone() {
    return shellError("the window is gone");
}

void installTransparentStyle(GdkScreen* screen) {
    static bool installed = false;
    if (installed || !screen)
        return;
    installed = true;
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kTransparentCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// A call's arguments inside the message that brought them. A GVariant may
// be read from any thread.
class MessageArguments final : public ArrivedArguments {
  public:
    MessageArguments(bool raw, std::shared_ptr<GVariant> value)
        : raw_(raw), value_(std::move(value)) {}
    bool raw() const override { return raw_; }
    std::size_t size() const override {
        // A string's serialised size counts its terminating NUL.
        const gsize size = g_variant_get_size(value_.get());
        return raw_ || size == 0 ? size : size - 1;
    }
    std::string_view read() const override {
        gsize length = 0;
        if (raw_) {
            const void* data = g_variant_get_fixed_array(value_.get(), &length, 1);
            return {static_cast<const char*>(data), data ? length : 0};
        }
        const char* text = g_variant_get_string(value_.get(), &length);
        return {text, length};
    }

  private:
    const bool raw_;
    const std::shared_ptr<GVariant> value_;
};

std::string decorationLayout(bool minimizable, bool maximizable, bool closable) {
    std::string buttons;
    auto add = [&](const char* name) {
        if (!buttons.empty())
            buttons += ",";
        buttons += name;
    };
    if (minimizable)
        add("minimize");
    if (maximizable)
        add("maximize");
    if (closable)
        add("close");
    return ":" + buttons;
}

}  // namespace

GtkShellWindow::GtkShellWindow(std::shared_ptr<GtkBackend::Impl> backend,
                               const WebviewWindowSpec& spec)
    : keepAlive_(std::move(backend)), backend_(*keepAlive_), label_(spec.label), url_(spec.url) {
    build(spec);
    backend_.windows.push_back(this);
}

GtkShellWindow::~GtkShellWindow() {
    // GTK and the backend's lists belong to the main thread; a window let go
    // of anywhere else (only ever at exit) is left as it is.
    if (std::this_thread::get_id() != backend_.mainThread.load())
        return;
    // The shell let go of the window without destroying it (it is ending):
    // the window goes quietly.
    if (window_) {
        transport_.reset();
        g_signal_handlers_disconnect_by_data(window_, this);
        if (titleBar_)
            g_signal_handlers_disconnect_by_data(titleBar_, this);
        gtk_widget_destroy(window_);
        window_ = nullptr;
    }
    auto& windows = backend_.windows;
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    auto& hidden = backend_.hiddenByApplication;
    hidden.erase(std::remove(hidden.begin(), hidden.end(), this), hidden.end());
}

int GtkShellWindow::scale() const {
    return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

void GtkShellWindow::build(const WebviewWindowSpec& spec) {
    resizable_ = spec.resizable;
    maximizable_ = spec.maximizable;
    minimizable_ = spec.minimizable;
    closable_ = spec.closable;
    decorated_ = spec.decorations;
    if (spec.minSize)
        minSize_ = *spec.minSize;
    maxSize_ = spec.maxSize;

    window_ = gtk_application_window_new(backend_.app.get());
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, spec.title.c_str());
    GdkScreen* screen = gtk_widget_get_screen(window_);

    // Transparency needs the RGBA visual before the window is realized; a
    // visual set later is not applied.
    if (spec.transparent) {
        installTransparentStyle(screen);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(window_), "zephandor-transparent");
    }

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, spec.clipboard);
    if (spec.userAgent)
        webkit_settings_set_user_agent(settings, spec.userAgent->c_str());
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         backend_.webContext(spec.incognito), "settings", settings,
                                         nullptr));
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (!spec.fileDropEnabled)
        gtk_drag_dest_unset(GTK_WIDGET(view_));
    gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(overlay), column);
    gtk_container_add(GTK_CONTAINER(window_), overlay);

    clientSide_ = spec.decorations && spec.titleBarStyle != TitleBarStyle::visible;
    if (!spec.decorations) {
        gtk_window_set_decorated(window, FALSE);
    } else if (clientSide_) {
        buildTitleBar(spec);
        gtk_box_pack_start(GTK_BOX(column), spacer_, FALSE, FALSE, 0);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), titleBar_);
    }
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show_all(overlay);
    if (spacer_ && spec.titleBarStyle == TitleBarStyle::overlay)
        gtk_widget_hide(spacer_);

    // GTK 3 has no minimizable or maximizable property: a dialog's type hint
    // is what window managers read as "neither" (the header bar and the
    // offered functions leave both out as well, see onRealize).
    if (!spec.minimizable && !spec.maximizable)
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_deletable(window, spec.closable);
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_skip_taskbar_hint(window, spec.skipTaskbar);
    gtk_window_set_skip_pager_hint(window, spec.skipTaskbar);
    gtk_window_set_keep_above(window, spec.alwaysOnTop);
    gtk_window_set_keep_below(window, spec.alwaysOnBottom);
    gtk_window_set_focus_on_map(window, spec.focus);
    if (spec.visibleOnAllWorkspaces)
        gtk_window_stick(window);
    if (spec.theme) {
        g_object_set(gtk_settings_get_for_screen(screen), "gtk-application-prefer-dark-theme",
                     *spec.theme == Theme::dark, nullptr);
    }
    if (!spec.iconRgba.empty() && spec.iconWidth > 0 && spec.iconHeight > 0 &&
        spec.iconRgba.size() == std::size_t{spec.iconWidth} * spec.iconHeight * 4) {
        g_autoptr(GBytes) bytes = g_bytes_new(spec.iconRgba.data(), spec.iconRgba.size());
        g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_bytes(
            bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.iconWidth),
            static_cast<int>(spec.iconHeight), static_cast<int>(spec.iconWidth * 4));
        gtk_window_set_icon(window, icon);
    }

    // The minimum is the web view's own; the window adds its title bar.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(std::ceil(minSize_.width)),
                                static_cast<int>(std::ceil(minSize_.height)));

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
    g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);

    PageTransport::Handlers handlers;
    handlers.call = [this](PageCall call, CallReply reply) {
        onCall(std::move(call), std::move(reply));
    };
    handlers.documentCreated = [this](DocumentId document, const std::string& origin, bool) {
        onDocumentCreated(document, origin);
    };
    handlers.documentGone = [this](DocumentId document) { onDocumentGone(document); };
    handlers.terminated = [this](WebKitWebProcessTerminationReason reason) {
        onTerminated(reason);
    };
    transport_ = std::make_unique<PageTransport>(view_, backend_.queue, std::move(handlers));

    webkit_web_view_load_uri(view_, spec.url.c_str());

    // The web engine starts the page's processes as the load begins: before
    // the title bar is measured and the window shown, which wait for Pango's
    // font set-up and the theme's icons.
    const auto [extraWidth, extraHeight] = chrome();
    if (maxSize_) {
        GdkGeometry geometry{};
        geometry.max_width = static_cast<int>(maxSize_->width) + extraWidth;
        geometry.max_height = static_cast<int>(maxSize_->height) + extraHeight;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
    }
    LogicalSize size = spec.size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});
    if (spec.resizable) {
        gtk_window_set_default_size(window, static_cast<int>(std::lround(size.width)) + extraWidth,
                                    static_cast<int>(std::lround(size.height)) + extraHeight);
    } else {
        // A window that cannot be resized ignores gtk_window_resize: it takes
        // the size its content asks for.
        gtk_widget_set_size_request(
            GTK_WIDGET(view_), static_cast<int>(std::lround(std::max(size.width, minSize_.width))),
            static_cast<int>(std::lround(std::max(size.height, minSize_.height))));
    }
    if (spec.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    } else if (spec.position) {
        gtk_window_move(window, static_cast<int>(std::lround(spec.position->x)),
                        static_cast<int>(std::lround(spec.position->y)));
    }
    if (spec.maximized)
        gtk_window_maximize(window);
    if (spec.fullscreen)
        gtk_window_fullscreen(window);
    if (spec.visible) {
        if (spec.focus) {
            gtk_window_present(window);
        } else {
            gtk_widget_show(window_);
        }
    }
}

void GtkShellWindow::buildTitleBar(const WebviewWindowSpec& spec) {
    // Client-side decorations need a title-bar widget before realize; ours
    // lives in the overlay, so the slot holds one that is never shown.
    GtkWidget* slot = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(slot, TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), slot);

    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), spec.hiddenTitle ? "" : spec.title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar),
                                         spec.closable || spec.minimizable || spec.maximizable);
    gtk_header_bar_set_decoration_layout(
        GTK_HEADER_BAR(bar),
        decorationLayout(spec.minimizable, spec.maximizable, spec.closable).c_str());
    if (spec.titleBarStyle != TitleBarStyle::visible)
        gtk_style_context_add_class(gtk_widget_get_style_context(bar), "zephandor-transparent");

    titleBar_ = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(titleBar_), FALSE);
    gtk_container_add(GTK_CONTAINER(titleBar_), bar);
    gtk_widget_set_valign(titleBar_, GTK_ALIGN_START);
    g_signal_connect(titleBar_, "button-press-event", G_CALLBACK(onTitleBarPress), this);

    spacer_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Ours goes at the end of this scope; the widgets keep the group.
    g_autoptr(GtkSizeGroup) group = gtk_size_group_new(GTK_SIZE_GROUP_VERTICAL);
    gtk_size_group_add_widget(group, spacer_);
    gtk_size_group_add_widget(group, titleBar_);
}

std::pair<int, int> GtkShellWindow::chrome() const {
    if (!window_)
        return {0, 0};
    GtkAllocation view;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
    if (gtk_widget_get_realized(window_) && view.width > 1 && view.height > 1) {
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
        return {std::max(0, width - view.width), std::max(0, height - view.height)};
    }
    // Not laid out yet: only the title bar's spacer sits beside the web view.
    if (spacer_ && gtk_widget_get_visible(spacer_) && titleBar_) {
        gtk_widget_show_all(titleBar_);
        int minimum = 0, natural = 0;
        gtk_widget_get_preferred_height(titleBar_, &minimum, &natural);
        return {0, natural};
    }
    return {0, 0};
}

// --- Reports to the shell --------------------------------------------------------

void GtkShellWindow::onCall(PageCall call, CallReply reply) {
    platform::shell::PageCall page;
    page.command = std::move(call.command);
    page.windowLabel = label_;
    page.webviewLabel = label_;
    page.origin = Origin::parse(call.origin);
    page.document = call.document;
    page.arrived = std::make_shared<MessageArguments>(call.raw, std::move(call.arguments));
    page.reply = [reply](bool ok, Json value) {
        std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (ok) {
            reply.resolve(std::move(text));
        } else {
            reply.reject(std::move(text));
        }
    };
    backend_.guarded([&] { backend_.host->pageCall(std::move(page)); });
}

void GtkShellWindow::onDocumentCreated(DocumentId document, const std::string& origin) {
    backend_.guarded(
        [&] { backend_.host->documentCreated(document, label_, Origin::parse(origin)); });
}

void GtkShellWindow::onDocumentGone(DocumentId document) {
    backend_.guarded([&] { backend_.host->documentGone(document); });
}

void GtkShellWindow::onTerminated(WebKitWebProcessTerminationReason reason) {
    PageEnd end = PageEnd::crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
        end = PageEnd::exceededMemoryLimit;
    else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        end = PageEnd::endedByShell;
    backend_.guarded([&] { backend_.host->pageEnded(label_, end); });
}

void GtkShellWindow::deliver(const std::vector<EventDelivery>& targets, const EventText& event) {
    if (transport_)
        transport_->sendEvent(event, targets);
}

void GtkShellWindow::onDestroyed() {
    if (!window_)
        return;
    window_ = nullptr;
    // Its documents end with the web view.
    if (auto transport = std::move(transport_))
        transport->forgetAll();
    auto& windows = backend_.windows;
    windows.erase(std::remove(windows.begin(), windows.end(), this), windows.end());
    backend_.guarded([&] { backend_.host->windowDestroyed(label_); });
}

gboolean GtkShellWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    bool close = false;
    self->backend_.guarded([&] { close = self->backend_.host->closeRequested(self->label_); });
    // The core may have destroyed the window from a listener meanwhile.
    if (close && self->window_)
        self->destroy();
    return TRUE;
}

void GtkShellWindow::onDestroy(GtkWidget*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->onDestroyed();
}

gboolean GtkShellWindow::onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    PhysicalPosition position = self->outerPosition();
    PhysicalSize size = self->innerSize();
    if (position != self->lastPosition_) {
        self->lastPosition_ = position;
        self->backend_.guarded([&] { self->backend_.host->windowMoved(self->label_, position); });
    }
    if (size != self->lastSize_ && self->window_) {
        self->lastSize_ = size;
        self->backend_.guarded([&] { self->backend_.host->windowResized(self->label_, size); });
    }
    return FALSE;
}

void GtkShellWindow::onActive(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->window_)
        return;
    const bool focused = gtk_window_is_active(GTK_WINDOW(self->window_));
    self->backend_.guarded([&] { self->backend_.host->windowFocused(self->label_, focused); });
}

void GtkShellWindow::onRealize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // What the window manager may offer: no minimize or maximize for windows
    // that have none (the header bar leaves out their buttons as well).
    int functions = GDK_FUNC_MOVE;
    if (self->resizable_)
        functions |= GDK_FUNC_RESIZE;
    if (self->minimizable_)
        functions |= GDK_FUNC_MINIMIZE;
    if (self->maximizable_)
        functions |= GDK_FUNC_MAXIMIZE;
    if (self->closable_)
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

gboolean GtkShellWindow::onTitleBarPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (!self->window_ || event->button != GDK_BUTTON_PRIMARY)
        return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
        if (self->maximizable_ && self->resizable_)
            (void)self->toggleMaximize();
        return TRUE;
    }
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
    return TRUE;
}

// --- Operations ---------------------------------------------------------------------

Result<void> GtkShellWindow::show() {
    if (!window_)
        return failure(windowGone());
    gtk_widget_show(window_);
    return {};
}

Result<void> GtkShellWindow::hide() {
    if (!window_)
        return failure(windowGone());
    gtk_widget_hide(window_);
    return {};
}

Result<void> GtkShellWindow::setFocus() {
    if (!window_)
        return failure(windowGone());
    gtk_window_present(GTK_WINDOW(window_));
    return {};
}

Result<void> GtkShellWindow::setSize(LogicalSize size) {
    if (!window_)
        return failure(windowGone());
    if (!(size.width > 0) || !(size.height > 0) || !std::isfinite(size.width) ||
        !std::isfinite(size.height) || size.width > 1e6 || size.height > 1e6)
        return failure(shellError("a window size must be positive and finite"));
    const int width = static_cast<int>(std::lround(std::max(size.width, minSize_.width)));
    const int height = static_cast<int>(std::lround(std::max(size.height, minSize_.height)));
    if (!resizable_) {
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        return {};
    }
    const auto [extraWidth, extraHeight] = chrome();
    gtk_window_resize(GTK_WINDOW(window_), width + extraWidth, height + extraHeight);
    return {};
}

Result<void> GtkShellWindow::setPosition(PhysicalPosition position) {
    if (!window_)
        return failure(windowGone());
    const double s = scale();
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(position.x / s)),
                    static_cast<int>(std::lround(position.y / s)));
    return {};
}

Result<void> GtkShellWindow::toggleMaximize() {
    if (!window_)
        return failure(windowGone());
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
        gtk_window_unmaximize(GTK_WINDOW(window_));
    } else {
        gtk_window_maximize(GTK_WINDOW(window_));
    }
    return {};
}

Result<void> GtkShellWindow::startDragging() {
    if (!window_)
        return failure(windowGone());
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (!gdkWindow || !gtk_widget_get_mapped(window_))
        return failure(shellError("the window is not shown"));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return failure(shellError("there is no pointer to drag the window with"));
    GdkModifierType state{};
    gdk_window_get_device_position(gdkWindow, pointer, nullptr, nullptr, &state);
    // A page asks for a drag from its mouse-down handler; once the button is
    // up again there is nothing left to drag.
    if (!(state & GDK_BUTTON1_MASK))
        return {};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
}

Result<void> GtkShellWindow::setFullSizeContent(bool on) {
    if (!window_)
        return failure(windowGone());
    if (!spacer_)
        return failure(shellError("the window has no title bar of its own to reach under"));
    gtk_widget_set_visible(spacer_, !on);
    return {};
}

Result<void> GtkShellWindow::applyHudMaterial() {
    if (!window_)
        return failure(windowGone());
    if (material_)
        return {};
    material_ = true;
    // Drawn before the window's children, so the transparent web view shows
    // it; the window itself paints no background of its own over it.
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(onDrawMaterial), this);
    gtk_widget_queue_draw(window_);
    return {};
}

gboolean GtkShellWindow::onDrawMaterial(GtkWidget* widget, cairo_t* cr, gpointer) {
    // A dark, translucent material where a compositor blends it with what
    // lies behind the window; plain dark where alpha would not show (no
    // compositor, or no RGBA visual), rather than black or garbage.
    GdkScreen* screen = gtk_widget_get_screen(widget);
    const bool blended = gdk_screen_is_composited(screen) &&
                         gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(screen);
    cairo_save(cr);
    // Only the content's area: client-side decorations keep invisible shadow
    // margins around it.
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(widget))) {
        GtkAllocation box;
        gtk_widget_get_allocation(content, &box);
        cairo_rectangle(cr, box.x, box.y, box.width, box.height);
        cairo_clip(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (blended) {
        cairo_set_source_rgba(cr, 0.11, 0.11, 0.12, 0.82);
    } else {
        cairo_set_source_rgb(cr, 0.11, 0.11, 0.12);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

PhysicalPosition GtkShellWindow::innerPosition() const {
    if (!window_)
        return {};
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (!gdkWindow)
        return outerPosition();
    int originX = 0, originY = 0, viewX = 0, viewY = 0;
    gdk_window_get_origin(gdkWindow, &originX, &originY);
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &viewX, &viewY);
    const int s = scale();
    return {(originX + viewX) * s, (originY + viewY) * s};
}

PhysicalPosition GtkShellWindow::outerPosition() const {
    if (!window_)
        return {};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int s = scale();
    return {x * s, y * s};
}

PhysicalSize GtkShellWindow::innerSize() const {
    if (!window_)
        return {};
    const int s = scale();
    if (!gtk_widget_get_realized(window_)) {
        int width = 0, height = 0;
        gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
        const auto [extraWidth, extraHeight] = chrome();
        if (!resizable_)
            gtk_widget_get_size_request(GTK_WIDGET(view_), &width, &height);
        else {
            width -= extraWidth;
            height -= extraHeight;
        }
        return {static_cast<std::uint32_t>(std::max(0, width * s)),
                static_cast<std::uint32_t>(std::max(0, height * s))};
    }
    GtkAllocation view;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &view);
    return {static_cast<std::uint32_t>(std::max(0, view.width * s)),
            static_cast<std::uint32_t>(std::max(0, view.height * s))};
}

PhysicalSize GtkShellWindow::outerSize() const {
    if (!window_)
        return {};
    const int s = scale();
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (gdkWindow && decorated_ && !clientSide_) {
        // Decorated by the window manager: its frame counts.
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdkWindow, &frame);
        return {static_cast<std::uint32_t>(std::max(0, frame.width * s)),
                static_cast<std::uint32_t>(std::max(0, frame.height * s))};
    }
    // Client-side: what gtk_window_get_size reports is the visible frame
    // without its invisible shadow margins.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {static_cast<std::uint32_t>(std::max(0, width * s)),
            static_cast<std::uint32_t>(std::max(0, height * s))};
}

double GtkShellWindow::scaleFactor() const {
    return scale();
}

std::optional<Monitor> GtkShellWindow::currentMonitor() const {
    if (!window_)
        return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdkWindow = gtk_widget_get_window(window_);
    if (gdkWindow && gtk_widget_get_mapped(window_))
        return monitorOf(gdk_display_get_monitor_at_window(display, gdkWindow));
    // A window never shown is on no monitor yet: it will appear on the primary one.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitorOf(monitor);
}

bool GtkShellWindow::isFocused() const {
    return window_ && gtk_window_is_active(GTK_WINDOW(window_));
}

bool GtkShellWindow::isFullscreen() const {
    GdkWindow* gdkWindow = window_ ? gtk_widget_get_window(window_) : nullptr;
    return gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_FULLSCREEN);
}

bool GtkShellWindow::isMaximized() const {
    return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}

bool GtkShellWindow::isMinimized() const {
    GdkWindow* gdkWindow = window_ ? gtk_widget_get_window(window_) : nullptr;
    return gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkShellWindow::isVisible() const {
    return window_ && gtk_widget_get_visible(window_);
}
bool GtkShellWindow::isResizable() const {
    return resizable_;
}
bool GtkShellWindow::isMaximizable() const {
    return maximizable_;
}
bool GtkShellWindow::isMinimizable() const {
    return minimizable_;
}
bool GtkShellWindow::isClosable() const {
    return closable_;
}
bool GtkShellWindow::isDecorated() const {
    return decorated_;
}

std::string GtkShellWindow::title() const {
    const char* text = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return text ? text : "";
}

Theme GtkShellWindow::theme() const {
    GtkSettings* settings = window_ ? gtk_settings_get_for_screen(gtk_widget_get_screen(window_))
                                    : gtk_settings_get_default();
    gboolean preferDark = FALSE;
    g_autofree char* name = nullptr;
    if (settings)
        g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name",
                     &name, nullptr);
    const bool dark = preferDark || (name && g_str_has_suffix(name, "-dark"));
    return dark ? Theme::dark : Theme::light;
}

Result<NativeWindow> GtkShellWindow::nativeWindow() const {
    if (!window_)
        return failure(windowGone());
    return NativeWindow{window_};
}

Result<NativeView> GtkShellWindow::nativeView() const {
    if (!window_)
        return failure(windowGone());
    return NativeView{view_};
}

Result<void> GtkShellWindow::reload() {
    if (!window_)
        return failure(windowGone());
    // A process that ended before its first page was committed leaves
    // nothing to reload: the page it was made with is loaded instead.
    WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view_);
    if (history && webkit_back_forward_list_get_current_item(history)) {
        webkit_web_view_reload(view_);
    } else {
        webkit_web_view_load_uri(view_, url_.c_str());
    }
    return {};
}

void GtkShellWindow::destroy() {
    if (!window_)
        return;
    gtk_widget_destroy(window_);
}

}  // namespace platform::shell::gtk
