#pragma once

// The seam between the shell's toolkit-independent core and a toolkit
// backend: GTK 3 + WebKitGTK for the application, the headless backend for
// tests. The core checks every argument and every thread contract before a
// backend sees a call, so a backend only carries out what it is asked.
//
// The page's transport, as the core expects it: invoke(command, args) becomes
// one PageCall (a plain object as JSON, a Uint8Array/ArrayBuffer as Bytes) and
// its promise settles with the reply. listen(event, handler) keeps `handler`
// under a page-side number N, calls "plugin:event|listen" with
// {"event": event, "handler": N} and gets the listener id back; its unlisten
// function calls "plugin:event|unlisten" with {"event": event, "eventId": id}.
// deliverEvent({document, N}..., text of {"event", "payload"}) then calls handler N.
//
// Threads. "Main thread" is the thread that called Backend::run. Unless a
// member says "any thread", the core calls it on the main thread only, and a
// backend calls BackendHost on the main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/Types.hpp"

namespace platform::shell {

// One document in one frame of a web view. A reload, a navigation or a new
// iframe document gets a new id; ids are never reused within a process.
using DocumentId = std::uint64_t;

enum class TitleBarStyle {
    visible,      // the toolkit's ordinary title bar
    transparent,  // drawn transparent over the window background; content below it
    overlay,      // transparent and the content reaches under it
};

// Everything a window and its web view are created with. The core fills in
// every field; nothing is left to a backend's defaults.
struct WebviewWindowSpec {
    std::string label;  // window and web view share it
    std::string url;    // absolute URL to load
    std::string title;
    std::optional<LogicalSize> size;  // inner size; none = the backend's default
    std::optional<LogicalSize> minSize;
    std::optional<LogicalSize> maxSize;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool transparent = false;  // RGBA visual before realize, transparent web view background
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool alwaysOnBottom = false;
    bool alwaysOnTop = false;
    bool visibleOnAllWorkspaces = false;
    bool contentProtected = false;  // kept for the configuration's sake; no Linux backend reads it
    bool skipTaskbar = false;
    std::optional<Theme> theme;  // none = follow the desktop
    TitleBarStyle titleBarStyle = TitleBarStyle::visible;
    bool hiddenTitle = false;
    bool acceptFirstMouse = false;  // kept for the configuration's sake; no Linux backend reads it
    bool shadow = true;             // kept for the configuration's sake; no Linux backend reads it
    bool incognito = false;
    std::optional<std::string> userAgent;  // none = the engine's default
    bool fileDropEnabled = true;
    bool clipboard = false;  // page script may use the clipboard
    // 32 x 32 RGBA, 8 bits per channel, rows top to bottom.
    std::vector<std::uint8_t> iconRgba;
    std::uint32_t iconWidth = 0;
    std::uint32_t iconHeight = 0;
};

// Why a web view's page ended with its web process.
enum class PageEnd {
    crashed,              // the engine crashed, or something killed the process
    exceededMemoryLimit,  // the engine ended it for using too much memory
    endedByShell,         // we asked the engine to end it
};

// The toolkit's handles, for code that styles a window natively (a GtkWindow*
// and the WebKitWebView* in the GTK backend; opaque tokens in the headless one).
struct NativeWindow {
    void* handle = nullptr;
};
struct NativeView {
    void* handle = nullptr;
};

// One created window with its web view. Main thread only. The core never
// calls a BackendWindow after destroy().
class BackendWindow {
  public:
    virtual ~BackendWindow() = default;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> setFocus() = 0;
    virtual Result<void> setSize(LogicalSize size) = 0;               // web view's size
    virtual Result<void> setPosition(PhysicalPosition position) = 0;  // visible frame's top-left
    virtual Result<void> toggleMaximize() = 0;
    virtual Result<void> startDragging() = 0;
    // Lets the web view reach under the title bar (or back).
    virtual Result<void> setFullSizeContent(bool on) = 0;
    // Draws a translucent dark material ("HUD") behind the web view, which
    // then shows it through its own transparent background. Backends that
    // have no such material say so.
    virtual Result<void> applyHudMaterial() {
        return failure(shellError("this toolkit draws no window material"));
    }

    virtual PhysicalPosition innerPosition() const = 0;
    virtual PhysicalPosition outerPosition() const = 0;
    virtual PhysicalSize innerSize() const = 0;
    virtual PhysicalSize outerSize() const = 0;
    virtual double scaleFactor() const = 0;
    // The monitor the window is (mostly) on; none when the toolkit knows none.
    virtual std::optional<Monitor> currentMonitor() const = 0;
    virtual bool isFocused() const = 0;
    virtual bool isFullscreen() const = 0;
    virtual bool isMaximized() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isResizable() const = 0;
    virtual bool isMaximizable() const = 0;
    virtual bool isMinimizable() const = 0;
    virtual bool isClosable() const = 0;
    virtual bool isDecorated() const = 0;
    virtual std::string title() const = 0;
    virtual Theme theme() const = 0;

    virtual Result<NativeWindow> nativeWindow() const = 0;
    virtual Result<NativeView> nativeView() const = 0;

    // Loads the web view's page again, in a new web process when its last
    // one has ended.
    virtual Result<void> reload() = 0;

    // Removes the window and its web view for good. The backend then reports
    // BackendHost::windowDestroyed and documentGone for its documents.
    virtual void destroy() = 0;
};

// One page handler that an emission goes to.
struct EventDelivery {
    DocumentId document = 0;
    std::uint64_t handler = 0;
};

// One emission as pages receive it: the JSON text of {"event", "payload"},
// written once and shared by all of its deliveries, on any thread.
using EventText = std::shared_ptr<const std::string>;

// A reply to one page call. Callable from any thread, at most once (the core
// guarantees both). `ok` resolves the page's promise with `value`; otherwise
// it is rejected with `value` (a JSON string). The backend drops a reply whose
// document is gone by the time it would be delivered: never into a new page.
using ReplyFn = std::function<void(bool ok, Json value)>;

// A call's arguments as they arrived, not yet read. The core decides on the
// call and on their size first, so that a refused or oversized call costs no
// more than its arrival; it may read them on another thread.
class ArrivedArguments {
  public:
    virtual ~ArrivedArguments() = default;
    // A raw byte body, or the JSON text of an arguments value.
    virtual bool raw() const = 0;
    // Bytes of the body or of the text, known without reading them.
    virtual std::size_t size() const = 0;
    // The body or the text. Any thread; valid while this object lives.
    virtual std::string_view read() const = 0;
};

// One call from a page, as the backend received it.
struct PageCall {
    std::string command;
    InvokeBody body;
    // When set, the body is still to be read from here (`body` is unused).
    std::shared_ptr<const ArrivedArguments> arrived;
    std::string windowLabel;
    std::string webviewLabel;
    Origin origin;  // of the calling frame, fixed when its window object was made
    DocumentId document = 0;
    ReplyFn reply;
};

// What the core offers a backend: the backend reports to it.
class BackendHost {
  public:
    virtual ~BackendHost() = default;

    // The loop runs: the core creates the configured windows, calls the setup
    // hook and raises the run event "ready". Called once.
    virtual void started() = 0;

    // A document's window object was made (a load, a reload, a navigation, an
    // iframe). Any listeners of an earlier document of the same frame are the
    // backend's to end with documentGone first.
    virtual void documentCreated(DocumentId document, const std::string& webviewLabel,
                                 const Origin& origin) = 0;
    // The document is replaced or its frame or web view is gone: its listeners
    // end and its pending calls are dropped unanswered.
    virtual void documentGone(DocumentId document) = 0;

    virtual void pageCall(PageCall call) = 0;
    // The web process of the web view labelled `webviewLabel` ended: its
    // documents were reported gone, and the web view shows no page until it
    // is loaded again.
    virtual void pageEnded(const std::string& webviewLabel, PageEnd end) = 0;

    // The user asked to close the window. Returns true when the window may
    // close; the backend then destroys it. False: the close was cancelled.
    virtual bool closeRequested(const std::string& label) = 0;
    virtual void windowFocused(const std::string& label, bool focused) = 0;
    virtual void windowMoved(const std::string& label, PhysicalPosition position) = 0;
    virtual void windowResized(const std::string& label, PhysicalSize size) = 0;
    virtual void windowDestroyed(const std::string& label) = 0;

    // URL texts that the desktop handed over (a link, a later launch). The
    // core keeps those that parse and raises one run event for them, none when
    // none is left. May come before started() on a cold start through a link.
    virtual void openedUrls(std::vector<std::string> texts) = 0;
    // A later launch without URLs: show the application and focus "main".
    virtual void reopen() = 0;
    // The user asked to quit (Ctrl+Q). Returns true when the loop may end.
    virtual bool exitRequested(int code) = 0;
};

// A toolkit. One per process; made by the program's entry and handed to the
// shell's build.
class Backend {
  public:
    virtual ~Backend() = default;

    // Runs the main loop on the calling thread, which becomes the main thread,
    // until exit(). Returns the exit code.
    virtual int run(BackendHost& host) = 0;
    // Any thread. Ends the loop (run returns `code`).
    virtual void exit(int code) = 0;

    // Any thread. Queues `work` to run on the main loop, after everything
    // queued before it, and returns at once. False once the loop has ended
    // (the work is then dropped, never run).
    virtual bool post(std::function<void()> work) = 0;
    // Any thread.
    virtual bool isMainThread() const = 0;

    virtual Result<std::unique_ptr<BackendWindow>> createWindow(const WebviewWindowSpec& spec) = 0;

    virtual std::vector<Monitor> availableMonitors() const = 0;
    virtual std::optional<Monitor> primaryMonitor() const = 0;

    // Hide and show every window of the application (as the desktop hides an
    // application), keeping them.
    virtual Result<void> hideApplication() = 0;
    virtual Result<void> showApplication() = 0;

    // Lets go of the single-instance name, then replaces the process with
    // `program` started with `arguments` (argv[1...]). Returns only on failure.
    virtual Result<void> restart(const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) = 0;

    virtual Result<void> writeClipboardText(const std::string& text) = 0;

    // Opens a URL the core has already checked with the desktop's default
    // handler (never through a shell). Any thread.
    virtual Result<void> openUri(const std::string& uri) = 0;

    // Any thread. Delivers one emission to every handler of `targets`, in
    // that order. Calls come in emission order; the backend keeps that order
    // for every handler and drops deliveries to a document that is gone. What
    // it sends grows with the text and the frames it reaches, never with the
    // number of handlers: a frame gets the text once for all of its own.
    virtual void deliverEvent(std::vector<EventDelivery> targets, EventText event) = 0;
};

}  // namespace platform::shell
