#pragma once

// The desktop shell as the application's code sees it: the builder, the
// built application, its handle, its windows, and the web-view window
// builder. Toolkit-independent; a Backend (Backend.hpp) does the toolkit work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Context.hpp"
#include "platform/shell/Invoke.hpp"
#include "platform/shell/Runtime.hpp"
#include "platform/shell/Types.hpp"

namespace platform::shell {

class ShellCore;
class ShellHandle;
class ShellWindow;

// The shell's own version, reported by "plugin:app|harbor_version".
inline constexpr const char* kShellVersion = "1.0.0";

// The level filter of the shell's log. Off until the log plugin is set up.
enum class LevelFilter { off, error, warn, info, debug, trace };

// Takes the shell's own failures that no caller is there to hear: a
// configured or queued window that cannot be created, a restart that fails,
// a web process that ended under a window.
// One sentence each, on the thread that met the failure (the main thread).
using ErrorReporter = std::function<void(const std::string& message)>;

// --- Window events -----------------------------------------------------

// The close request's own cancel: a listener that calls preventClose() keeps
// the window (it is neither closed nor destroyed).
class CloseRequestApi {
  public:
    void preventClose() const { *prevented_ = true; }
    bool prevented() const { return *prevented_; }

  private:
    std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

struct WindowEvent {
    enum class Kind {
        closeRequested,
        destroyed,
        focused,
        moved,
        resized,
        // The window's page has gone with its web process; the shell loads it
        // again (at once, or after a wait when it keeps ending).
        pageEnded,
    };
    Kind kind = Kind::closeRequested;
    CloseRequestApi closeRequest;        // closeRequested
    bool focused = false;                // focused
    PhysicalPosition position;           // moved
    PhysicalSize size;                   // resized
    PageEnd pageEnd = PageEnd::crashed;  // pageEnded
};

// --- Run events ----------------------------------------------------------

class ExitRequestApi {
  public:
    void preventExit() const { *prevented_ = true; }
    bool prevented() const { return *prevented_; }

  private:
    std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

struct RunEvent {
    enum class Kind {
        ready,          // the loop runs, the configured windows exist, setup is done
        openedUrls,     // `urls`: one event per hand-over, the URL texts that parse (never none)
        reopen,         // a later launch without URLs
        windowEvent,    // `label`, `windowEvent`
        exitRequested,  // `exitCode`, `exitRequest`
        exit,           // the loop is about to end
    };
    Kind kind = Kind::ready;
    std::vector<std::string> urls;  // serialised by the URL Standard
    std::string label;
    WindowEvent windowEvent;
    int exitCode = 0;
    ExitRequestApi exitRequest;
};

// --- Plugins ----------------------------------------------------------------

// A plugin named NAME receives the allowed calls "plugin:NAME|cmd".
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called once during the build, in the order the plugins were added.
    virtual Result<void> setup(ShellHandle& handle);
    // Answers the call and returns true, or returns false for a command the
    // plugin does not have (the shell then rejects it as not found).
    virtual bool handle(const std::string& command, Invoke& call) = 0;
};

// --- The handle -------------------------------------------------------------

// Copyable, usable from any thread.
// The user's state folder by the XDG base-directory rules ($XDG_STATE_HOME
// when absolute, else ~/.local/state); empty when neither can be found. Any
// thread, before the shell is built too.
std::filesystem::path userStateHome();

class ShellHandle {
  public:
    ShellHandle() = default;
    explicit ShellHandle(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}

    // Emits {event, payload} to every web view's listeners and every native
    // listener; the error text says why it could not (the shell has ended).
    Result<void> emit(const std::string& event, const Json& payload) const;
    // The same for a payload its sender has already written as JSON text, for
    // one too large to be worth building as a Json first (an audio update's
    // bytes). REQUIRES: `payloadJson` is one JSON value in UTF-8, such as
    // Json::dump writes; the pages receive it as it is, native listeners parsed.
    Result<void> emitJsonText(const std::string& event, std::string_view payloadJson) const;
    // To the listeners of the web views labelled `label` only.
    Result<void> emitTo(const std::string& label, const std::string& event,
                        const Json& payload) const;

    // A native listener for an event; returns its id for unlisten.
    std::uint64_t listen(const std::string& event,
                         std::function<void(const Json& payload)> handler) const;
    void unlisten(std::uint64_t id) const;

    std::optional<ShellWindow> getWindow(const std::string& label) const;
    std::vector<ShellWindow> windows() const;

    // Queues `work` on the main thread after everything queued before it
    // (window creations and destructions included) and returns at once. An
    // error once the loop has ended.
    Result<void> runOnMainThread(std::function<void()> work) const;

    Result<void> hide() const;
    Result<void> show() const;
    // Quits and starts the program at the install location anew; from another
    // thread it is queued to the main thread. Does not return on the main
    // thread when it succeeds.
    void restart() const;
    // Ends the loop with `code` (after the exit-requested run event).
    void exit(int code) const;

    // Plugins' state, by type: the first manage of a type wins.
    template <class T>
    bool manage(std::shared_ptr<T> state) const {
        return manageErased(std::type_index(typeid(T)), std::move(state));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(stateErased(std::type_index(typeid(T))));
    }

    const Context& context() const;
    const Config& config() const;
    const PackageInfo& packageInfo() const;
    std::string productName() const;
    // The "updater" plugin's settings as configured (null when none).
    Json updaterSettings() const;
    // $XDG_STATE_HOME/<identifier>/logs (not created here).
    std::filesystem::path logDirectory() const;
    // The program's location, fixed when the shell was built.
    std::filesystem::path installLocation() const;

    LevelFilter logLevel() const;
    void setLogLevel(LevelFilter level) const;
    // Whether a record of `level` (not off) would pass.
    bool logEnabled(LevelFilter level) const;
    // Where the shell's own failures go from now on; until one is set, and
    // after an empty one, to standard error. Any thread.
    void setErrorReporter(ErrorReporter reporter) const;

    AsyncRuntime& runtime() const;

    // Resources that pages may release by id ("plugin:resources|close").
    std::uint64_t addResource(std::shared_ptr<void> resource) const;

    bool isMainThread() const;
    Backend& backend() const;
    explicit operator bool() const { return core_ != nullptr; }

  private:
    bool manageErased(std::type_index type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> stateErased(std::type_index type) const;
    std::shared_ptr<ShellCore> core_;
    friend class ShellWindow;
    friend class WebviewWindowBuilder;
};

// --- Windows -------------------------------------------------------------------

// A web-view window, by label. Copyable. Operations that must run on the main
// thread fail without changing anything when called on another thread; so do
// all operations once the window is destroyed.
class ShellWindow {
  public:
    const std::string& label() const;
    ShellHandle handle() const;

    // Any thread: queued to the main thread, returns at once.
    Result<void> destroy() const;
    // Any thread: as if the user clicked the close button (listeners may cancel).
    Result<void> close() const;

    // Main thread only.
    Result<std::optional<Monitor>> currentMonitor() const;
    Result<void> setSize(LogicalSize size) const;
    Result<void> setPhysicalSize(PhysicalSize size) const;
    Result<void> setPosition(PhysicalPosition position) const;
    Result<void> setLogicalPosition(LogicalPosition position) const;
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> setFocus() const;
    Result<void> toggleMaximize() const;
    Result<void> startDragging() const;
    Result<void> setFullSizeContent(bool on) const;
    Result<void> applyHudMaterial() const;
    Result<NativeWindow> nativeWindow() const;
    Result<NativeView> nativeView() const;

    Result<PhysicalPosition> innerPosition() const;
    Result<PhysicalPosition> outerPosition() const;
    Result<PhysicalSize> innerSize() const;
    Result<PhysicalSize> outerSize() const;
    Result<double> scaleFactor() const;
    Result<bool> isFocused() const;
    Result<bool> isFullscreen() const;
    Result<bool> isMaximized() const;
    Result<bool> isMinimized() const;
    Result<bool> isVisible() const;
    Result<bool> isResizable() const;
    Result<bool> isMaximizable() const;
    Result<bool> isMinimizable() const;
    Result<bool> isClosable() const;
    Result<bool> isDecorated() const;
    Result<std::string> title() const;
    Result<Theme> theme() const;

    // Any thread. False until the main thread has created it, and after destroy.
    bool exists() const;

    struct Slot;

  private:
    friend class ShellCore;
    friend class ShellHandle;
    friend class WebviewWindowBuilder;
    ShellWindow(std::shared_ptr<ShellCore> core, std::shared_ptr<Slot> slot);
    template <class F>
    auto onMain(const char* what, F&& f) const;
    std::shared_ptr<ShellCore> core_;
    std::shared_ptr<Slot> slot_;
};

// Builds a web-view window from any thread. build() gives the window or an
// error at once; from another thread the real creation is queued to the main
// thread (closures posted afterwards run after it). A label that exists is an
// error.
class WebviewWindowBuilder {
  public:
    // `url`: an application path ("/prompts/upcoming") resolved against the
    // front end, or an absolute URL.
    WebviewWindowBuilder(ShellHandle handle, std::string label, std::string url);

    WebviewWindowBuilder& title(std::string value);
    WebviewWindowBuilder& innerSize(double width, double height);
    WebviewWindowBuilder& minInnerSize(double width, double height);
    WebviewWindowBuilder& maxInnerSize(double width, double height);
    WebviewWindowBuilder& position(double x, double y);
    WebviewWindowBuilder& center(bool value);
    WebviewWindowBuilder& resizable(bool value);
    WebviewWindowBuilder& maximizable(bool value);
    WebviewWindowBuilder& minimizable(bool value);
    WebviewWindowBuilder& closable(bool value);
    WebviewWindowBuilder& fullscreen(bool value);
    WebviewWindowBuilder& focused(bool value);
    WebviewWindowBuilder& transparent(bool value);
    WebviewWindowBuilder& maximized(bool value);
    WebviewWindowBuilder& visible(bool value);
    WebviewWindowBuilder& decorations(bool value);
    WebviewWindowBuilder& alwaysOnBottom(bool value);
    WebviewWindowBuilder& alwaysOnTop(bool value);
    WebviewWindowBuilder& visibleOnAllWorkspaces(bool value);
    WebviewWindowBuilder& contentProtected(bool value);
    WebviewWindowBuilder& skipTaskbar(bool value);
    WebviewWindowBuilder& theme(std::optional<Theme> value);
    WebviewWindowBuilder& titleBarStyle(TitleBarStyle value);
    WebviewWindowBuilder& hiddenTitle(bool value);
    WebviewWindowBuilder& acceptFirstMouse(bool value);
    WebviewWindowBuilder& shadow(bool value);
    WebviewWindowBuilder& incognito(bool value);
    WebviewWindowBuilder& userAgent(std::string value);
    WebviewWindowBuilder& fileDropEnabled(bool value);
    WebviewWindowBuilder& clipboard(bool value);

    Result<ShellWindow> build();

    const WebviewWindowSpec& spec() const { return spec_; }

  private:
    ShellHandle handle_;
    WebviewWindowSpec spec_;
    std::string url_;
};

// --- Builder and application ------------------------------------------------

// Why the build failed; `debug()` is its diagnostic form.
struct BuildError {
    enum class Kind { pluginSetup, duplicatePlugin, invalidContext };
    Kind kind = Kind::invalidContext;
    std::string plugin;
    std::string message;
    std::string debug() const;
};

// Handles a non-plugin call that the access check let through: answers it and
// returns true, or returns false to have it rejected as "Command NAME not found".
using CommandHandler = std::function<bool(Invoke& call)>;
using WindowEventListener =
    std::function<void(const ShellWindow& window, const WindowEvent& event)>;
// Returns an error to end the program with "Failed to setup app: " and it.
using SetupHook = std::function<Result<void>(ShellHandle& handle)>;
using RunEventCallback = std::function<void(const ShellHandle& handle, const RunEvent& event)>;

class ShellApp;

class ShellBuilder {
  public:
    // The shell's defaults: a command handler that declines every call.
    ShellBuilder();

    ShellBuilder& invokeHandler(CommandHandler handler);
    ShellBuilder& onWindowEvent(WindowEventListener listener);
    ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
    ShellBuilder& setup(SetupHook hook);
    // Where restart starts the program; default: this process's executable
    // as found when build() runs.
    ShellBuilder& installLocation(std::filesystem::path program);

    // Sets up the plugins in order. The backend does no toolkit work yet.
    tl::expected<ShellApp, BuildError> build(Context context, std::unique_ptr<Backend> backend);

  private:
    CommandHandler handler_;
    std::vector<WindowEventListener> windowListeners_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    SetupHook setup_;
    std::optional<std::filesystem::path> installLocation_;
};

// The built application.
class ShellApp {
  public:
    ShellHandle handle() const { return ShellHandle(core_); }

    // Runs the loop on the calling thread (the main thread from now on) until
    // the application quits; returns the exit code. The setup hook runs once
    // the loop is ready and the configured windows exist; a failing hook ends
    // the program with "Failed to setup app: " and its error (exit status 101
    // through the panic path: here a std::runtime_error thrown out of run()).
    int run(RunEventCallback callback = {});

  private:
    friend class ShellBuilder;
    explicit ShellApp(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
    std::shared_ptr<ShellCore> core_;
};

}  // namespace platform::shell
