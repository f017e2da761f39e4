#pragma once

// What the GTK backend's parts share. Not for use outside platform/shell/gtk.
// Everything here is touched on the GTK main thread only, except where a
// member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/Backend.hpp"
#include "platform/shell/gtk/GObjectPtr.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"
#include "platform/shell/gtk/PageTransport.hpp"

namespace platform::shell::gtk {

class GtkShellWindow;

// Window creation, destruction and posted closures run in one order on the
// main loop. Any thread may post; the work runs on the main thread.
class MainLoopQueue {
  public:
    MainLoopQueue() = default;
    ~MainLoopQueue();
    MainLoopQueue(const MainLoopQueue&) = delete;
    MainLoopQueue& operator=(const MainLoopQueue&) = delete;

    bool post(std::function<void()> work);
    // The loop has ended: later posts fail, and what is still queued is
    // dropped without running.
    void close();

  private:
    static gboolean drain(gpointer self);
    std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    guint source_ = 0;  // the idle source while one is scheduled
    bool closed_ = false;
};

struct GtkBackend::Impl {
    GtkBackendOptions options;
    BackendHost* host = nullptr;
    GObjectPtr<GtkApplication> app;
    std::atomic<std::thread::id> mainThread;
    bool started = false;
    std::optional<int> exitCode;
    // An exception out of the shell's code inside a GTK callback: it must
    // not unwind through GLib, so it ends the loop and run() rethrows it.
    std::exception_ptr failure;

    // Shared with the replies to page calls, which may outlive the backend.
    std::shared_ptr<MainLoopQueue> queue = std::make_shared<MainLoopQueue>();

    WebKitWebContext* context = nullptr;    // the persistent one, made on first use
    WebKitWebContext* ephemeral = nullptr;  // for incognito windows, made on first use

    std::vector<GtkShellWindow*> windows;  // live windows, in creation order
    std::vector<GtkShellWindow*> hiddenByApplication;

    WebKitWebContext* webContext(bool incognito);
    // Runs a call into the shell's code from a GTK callback.
    void guarded(const std::function<void()>& work);
    void quit(int code);
};

std::optional<Monitor> monitorOf(GdkMonitor* monitor);

class GtkShellWindow final : public BackendWindow {
  public:
    GtkShellWindow(std::shared_ptr<GtkBackend::Impl> backend, const WebviewWindowSpec& spec);
    ~GtkShellWindow() override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> setFocus() override;
    Result<void> setSize(LogicalSize size) override;
    Result<void> setPosition(PhysicalPosition position) override;
    Result<void> toggleMaximize() override;
    Result<void> startDragging() override;
    Result<void> setFullSizeContent(bool on) override;
    Result<void> applyHudMaterial() override;

    PhysicalPosition innerPosition() const override;
    PhysicalPosition outerPosition() const override;
    PhysicalSize innerSize() const override;
    PhysicalSize outerSize() const override;
    double scaleFactor() const override;
    std::optional<Monitor> currentMonitor() const override;
    bool isFocused() const override;
    bool isFullscreen() const override;
    bool isMaximized() const override;
    bool isMinimized() const override;
    bool isVisible() const override;
    bool isResizable() const override;
    bool isMaximizable() const override;
    bool isMinimizable() const override;
    bool isClosable() const override;
    bool isDecorated() const override;
    std::string title() const override;
    Theme theme() const override;
    Result<NativeWindow> nativeWindow() const override;
    Result<NativeView> nativeView() const override;
    Result<void> reload() override;
    void destroy() override;

    const std::string& label() const { return label_; }
    bool alive() const { return window_ != nullptr; }
    // Sends those of `targets` that are documents of this window's web view.
    void deliver(const std::vector<EventDelivery>& targets, const EventText& event);

  private:
    void build(const WebviewWindowSpec& spec);
    void buildTitleBar(const WebviewWindowSpec& spec);
    // Window size minus web view size, in logical pixels: what the title bar
    // (when the content sits below it) adds.
    std::pair<int, int> chrome() const;
    int scale() const;
    void onCall(PageCall call, CallReply reply);
    void onDocumentCreated(DocumentId document, const std::string& origin);
    void onDocumentGone(DocumentId document);
    void onTerminated(WebKitWebProcessTerminationReason reason);
    void onDestroyed();

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void onDestroy(GtkWidget*, gpointer self);
    static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void onActive(GObject*, GParamSpec*, gpointer self);
    static void onRealize(GtkWidget*, gpointer self);
    static gboolean onTitleBarPress(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean onDrawMaterial(GtkWidget*, cairo_t*, gpointer self);

    std::shared_ptr<GtkBackend::Impl> keepAlive_;
    GtkBackend::Impl& backend_;
    std::string label_;
    std::string url_;              // the page it was made with
    GtkWidget* window_ = nullptr;  // null once destroyed
    WebKitWebView* view_ = nullptr;
    GtkWidget* titleBar_ = nullptr;  // the header bar's event box, when there is one
    GtkWidget* spacer_ = nullptr;    // keeps the web view below the title bar
    // The only record of the web view's documents.
    std::unique_ptr<PageTransport> transport_;

    bool resizable_ = true;
    bool maximizable_ = true;
    bool minimizable_ = true;
    bool closable_ = true;
    bool decorated_ = true;
    bool clientSide_ = false;  // the title bar is ours (client-side decorations)
    bool material_ = false;    // the HUD material is drawn behind the content
    LogicalSize minSize_{0, 0};
    std::optional<LogicalSize> maxSize_;
    PhysicalPosition lastPosition_{INT32_MIN, INT32_MIN};
    PhysicalSize lastSize_{0, 0};
};

}  // namespace platform::shell::gtk
