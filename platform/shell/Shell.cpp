/*
 * Thin front ends over one shared ShellCore: ShellHandle, Invoke, ShellWindow,
 * WebviewWindowBuilder, ShellBuilder and ShellApp each hold a shared pointer to the core and
 * forward their work to it. Handle operations that must touch the desktop run directly on the main
 * thread, or are posted there through runOnMainThread from any other thread. A ShellWindow pairs
 * the core with a shared window slot, and every native call goes through onMain, which checks the
 * thread and that the slot is still live. ShellBuilder validates the context and the plugin names,
 * moves its parts into a new core, then runs each plugin's setup, so the first failure ends the
 * build.
 */
#include <algorithm>

#include "platform/folders/UserFolders.hpp"
#include "platform/shell/Runtime.hpp"
#include "platform/shell/ShellCore.hpp"

namespace platform::shell {

namespace {

// Reads the /proc/self/exe link; if that fails, the empty path becomes the install location when
// the builder was given none.
std::filesystem::path currentExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace

// Does nothing and succeeds, so a plugin with nothing to prepare need not override it.
Result<void> Plugin::setup(ShellHandle&) {
    return {};
}

// --- ShellHandle -----------------------------------------------------------------

Result<void> ShellHandle::emit(const std::string& event, const Json& payload) const {
    // Passes no label, unlike emitTo, which passes the target's label to the same core call.
    return core_->emit(std::nullopt, event, payload);
}

Result<void> ShellHandle::emitJsonText(const std::string& event,
                                       std::string_view payloadJson) const {
    return core_->emitJsonText(std::nullopt, event, payloadJson);
}

Result<void> ShellHandle::emitTo(const std::string& label, const std::string& event,
                                 const Json& payload) const {
    return core_->emit(label, event, payload);
}

std::uint64_t ShellHandle::listen(const std::string& event,
                                  std::function<void(const Json&)> handler) const {
    return core_->events().listenNative(event, std::move(handler));
}

void ShellHandle::unlisten(std::uint64_t id) const {
    core_->events().unlistenNative(id);
}

std::optional<ShellWindow> ShellHandle::getWindow(const std::string& label) const {
    return core_->findWindow(label);
}

std::vector<ShellWindow> ShellHandle::windows() const {
    return core_->allWindows();
}

// Success means only that the work was queued, not that it ran; it fails with loopGone once the
// loop has ended or when the backend refuses the post.
Result<void> ShellHandle::runOnMainThread(std::function<void()> work) const {
    if (core_->loopEnded() || !core_->backend().post(std::move(work)))
        return failure(loopGone());
    return {};
}

// On the main thread the backend's result comes back directly; from another thread the posted
// call's result is discarded, so the caller learns only whether posting worked, and the copied
// core pointer keeps the core alive until the work runs.
Result<void> ShellHandle::hide() const {
    if (!core_->backend().isMainThread()) {
        auto b = core_;
        return runOnMainThread([b] { (void)b->backend().hideApplication(); });
    }
    return core_->backend().hideApplication();
}

Result<void> ShellHandle::show() const {
    if (!core_->backend().isMainThread()) {
        auto b = core_;
        return runOnMainThread([b] { (void)b->backend().showApplication(); });
    }
    return core_->backend().showApplication();
}

// From another thread a failure to post is ignored, so the call may silently do nothing once the
// loop has ended.
void ShellHandle::restart() const {
    if (core_->backend().isMainThread()) {
        core_->restartNow();
        return;
    }
    auto core = core_;
    (void)runOnMainThread([core] { core->restartNow(); });
}

// The core's exitRequested decides whether the backend really exits with this code; the check and
// the exit both run on the main thread.
void ShellHandle::exit(int code) const {
    auto core = core_;
    auto ask = [core, code] {
        if (core->exitRequested(code))
            core->backend().exit(code);
    };
    if (core_->backend().isMainThread())
        ask();
    else
        (void)runOnMainThread(ask);
}

// State is keyed by type_index, so each type holds one entry; the router's answer is passed back
// unchanged.
bool ShellHandle::manageErased(std::type_index type, std::shared_ptr<void> state) const {
    return core_->router().manage(type, std::move(state));
}

std::shared_ptr<void> ShellHandle::stateErased(std::type_index type) const {
    return core_->router().state(type);
}

const Context& ShellHandle::context() const {
    return core_->context();
}
const Config& ShellHandle::config() const {
    return core_->context().config;
}
const PackageInfo& ShellHandle::packageInfo() const {
    return core_->context().package;
}
std::string ShellHandle::productName() const {
    return core_->context().config.productName;
}

// Gives a null Json when the config has no "updater" entry under plugins.
Json ShellHandle::updaterSettings() const {
    auto it = core_->context().config.plugins.find("updater");
    return it == core_->context().config.plugins.end() ? Json() : it->second;
}

std::filesystem::path userStateHome() {
    return folders::userFolder(folders::UserFolder::state, folders::absoluteHome);
}

// Falls back to "/.local/state" when no user state folder is known; with a state folder
// /home/u/.local/state and identifier "app.id" the result is /home/u/.local/state/app.id/logs.
std::filesystem::path ShellHandle::logDirectory() const {
    std::filesystem::path base = userStateHome();
    if (base.empty())
        base = "/.local/state";
    return base / core_->context().config.identifier / "logs";
}

std::filesystem::path ShellHandle::installLocation() const {
    return core_->installLocation();
}

LevelFilter ShellHandle::logLevel() const {
    return core_->logLevel();
}
void ShellHandle::setLogLevel(LevelFilter level) const {
    core_->setLogLevel(level);
}
// A level passes when its enumerator value is no greater than the current filter's; off never
// passes, even when the filter itself is off.
bool ShellHandle::logEnabled(LevelFilter level) const {
    return level != LevelFilter::off &&
           static_cast<int>(level) <= static_cast<int>(core_->logLevel());
}

void ShellHandle::setErrorReporter(ErrorReporter reporter) const {
    core_->setErrorReporter(std::move(reporter));
}

AsyncRuntime& ShellHandle::runtime() const {
    return AsyncRuntime::shared();
}
bool ShellHandle::isMainThread() const {
    return core_->backend().isMainThread();
}
Backend& ShellHandle::backend() const {
    return core_->backend();
}
std::uint64_t ShellHandle::addResource(std::shared_ptr<void> resource) const {
    return core_->resources().add(std::move(resource));
}

// --- Invoke ---------------------------------------------------------------------

ShellHandle Invoke::handle() const {
    return ShellHandle(core);
}

// Fails unless there is a core and a window with this invoke's label that still exists.
Result<ShellWindow> Invoke::webviewWindow() const {
    if (core) {
        if (auto window = core->findWindow(windowLabel); window && window->exists())
            return *window;
    }
    return failure(shellError("current webview is not a WebviewWindow"));
}

// --- ShellWindow -----------------------------------------------------------------

ShellWindow::ShellWindow(std::shared_ptr<ShellCore> core, std::shared_ptr<Slot> slot)
    : core_(std::move(core)), slot_(std::move(slot)) {}

const std::string& ShellWindow::label() const {
    return slot_->label;
}
ShellHandle ShellWindow::handle() const {
    return ShellHandle(core_);
}
bool ShellWindow::exists() const {
    return slot_->state == Slot::State::live;
}
Result<void> ShellWindow::destroy() const {
    return core_->destroyWindow(slot_);
}
Result<void> ShellWindow::close() const {
    return core_->requestClose(slot_);
}

// R is deduced from what f returns; the thread check comes before the liveness check, and both
// errors name the operation through `what`.
template <class F>
auto ShellWindow::onMain(const char* what, F&& f) const {
    using R = decltype(f(*slot_->native));
    if (!core_->backend().isMainThread())
        return R(failure(shellError(std::string(what) + " must be called on the main thread")));
    if (slot_->state != Slot::State::live || !slot_->native)
        return R(failure(shellError("the window \"" + slot_->label + "\" does not exist")));
    return R(f(*slot_->native));
}

// Each use defines a method with no arguments that runs one backend window call through onMain,
// naming itself "ShellWindow::<name>" in errors.
#define ZP_WINDOW_OP(name, type, expr)                                         \
    Result<type> ShellWindow::name() const {                                   \
        return onMain("ShellWindow::" #name,                                   \
                      [&](BackendWindow& w) -> Result<type> { return expr; }); \
    }

ZP_WINDOW_OP(currentMonitor, std::optional<Monitor>, w.currentMonitor())
ZP_WINDOW_OP(show, void, w.show())
ZP_WINDOW_OP(hide, void, w.hide())
ZP_WINDOW_OP(setFocus, void, w.setFocus())
ZP_WINDOW_OP(toggleMaximize, void, w.toggleMaximize())
ZP_WINDOW_OP(startDragging, void, w.startDragging())
ZP_WINDOW_OP(nativeWindow, NativeWindow, w.nativeWindow())
ZP_WINDOW_OP(nativeView, NativeView, w.nativeView())
ZP_WINDOW_OP(applyHudMaterial, void, w.applyHudMaterial())
ZP_WINDOW_OP(innerPosition, PhysicalPosition, w.innerPosition())
ZP_WINDOW_OP(outerPosition, PhysicalPosition, w.outerPosition())
ZP_WINDOW_OP(innerSize, PhysicalSize, w.innerSize())
ZP_WINDOW_OP(outerSize, PhysicalSize, w.outerSize())
ZP_WINDOW_OP(scaleFactor, double, w.scaleFactor())
ZP_WINDOW_OP(isFocused, bool, w.isFocused())
ZP_WINDOW_OP(isFullscreen, bool, w.isFullscreen())
ZP_WINDOW_OP(isMaximized, bool, w.isMaximized())
ZP_WINDOW_OP(isMinimized, bool, w.isMinimized())
ZP_WINDOW_OP(isVisible, bool, w.isVisible())
ZP_WINDOW_OP(isResizable, bool, w.isResizable())
ZP_WINDOW_OP(isMaximizable, bool, w.isMaximizable())
ZP_WINDOW_OP(isMinimizable, bool, w.isMinimizable())
ZP_WINDOW_OP(isClosable, bool, w.isClosable())
ZP_WINDOW_OP(isDecorated, bool, w.isDecorated())
ZP_WINDOW_OP(title, std::string, w.title())
ZP_WINDOW_OP(theme, Theme, w.theme())
#undef ZP_WINDOW_OP

Result<void> ShellWindow::setSize(LogicalSize size) const {
    // Written as a negation so that NaN, for which every comparison is false, is rejected; the 1e6
    // bound also rejects infinity.
    if (!(size.width > 0 && size.height > 0 && size.width < 1e6 && size.height < 1e6))
        return failure(shellError("a window size must be positive and finite"));
    return onMain("ShellWindow::setSize", [&](BackendWindow& w) { return w.setSize(size); });
}

// Divides by the window's scale factor to get a logical size, treating a zero, negative or NaN
// scale as 1: 1600×1200 at scale 2 becomes 800×600. The zero check sits inside onMain, so thread
// and liveness are checked first.
Result<void> ShellWindow::setPhysicalSize(PhysicalSize size) const {
    return onMain("ShellWindow::setPhysicalSize", [&](BackendWindow& w) -> Result<void> {
        double scale = w.scaleFactor();
        if (!(scale > 0))
            scale = 1;
        if (size.width == 0 || size.height == 0)
            return failure(shellError("a window size must be positive"));
        return w.setSize(LogicalSize{size.width / scale, size.height / scale});
    });
}

Result<void> ShellWindow::setPosition(PhysicalPosition position) const {
    return onMain("ShellWindow::setPosition",
                  [&](BackendWindow& w) { return w.setPosition(position); });
}

// Multiplies by the scale factor and checks the int32 range before casting, since converting an
// out-of-range or NaN double to an integer is undefined; (100.5, 50) at scale 1.5 gives 150.75 and
// 75, truncated to (150, 75).
Result<void> ShellWindow::setLogicalPosition(LogicalPosition position) const {
    return onMain("ShellWindow::setLogicalPosition", [&](BackendWindow& w) -> Result<void> {
        double scale = w.scaleFactor();
        if (!(scale > 0))
            scale = 1;
        double x = position.x * scale, y = position.y * scale;
        if (!(x > -2147483648.0 && x < 2147483647.0 && y > -2147483648.0 && y < 2147483647.0))
            return failure(
                shellError("a window position must be finite and within the desktop's range"));
        return w.setPosition(
            PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
    });
}

Result<void> ShellWindow::setFullSizeContent(bool on) const {
    return onMain("ShellWindow::setFullSizeContent",
                  [&](BackendWindow& w) { return w.setFullSizeContent(on); });
}

// --- WebviewWindowBuilder ---------------------------------------------------------

WebviewWindowBuilder::WebviewWindowBuilder(ShellHandle handle, std::string label, std::string url)
    : handle_(std::move(handle)), url_(std::move(url)) {
    // Only the label goes into the spec now; the URL is kept apart and resolved at build.
    spec_.label = std::move(label);
    // A window built in code starts from the shell's defaults, not from "main".
    spec_.size = std::nullopt;
}

#define ZP_BUILDER_FLAG(method, field)                               \
    WebviewWindowBuilder& WebviewWindowBuilder::method(bool value) { \
        spec_.field = value;                                         \
        return *this;                                                \
    }
ZP_BUILDER_FLAG(center, center)
ZP_BUILDER_FLAG(resizable, resizable)
ZP_BUILDER_FLAG(maximizable, maximizable)
ZP_BUILDER_FLAG(minimizable, minimizable)
ZP_BUILDER_FLAG(closable, closable)
ZP_BUILDER_FLAG(fullscreen, fullscreen)
ZP_BUILDER_FLAG(focused, focus)
ZP_BUILDER_FLAG(transparent, transparent)
ZP_BUILDER_FLAG(maximized, maximized)
ZP_BUILDER_FLAG(visible, visible)
ZP_BUILDER_FLAG(decorations, decorations)
ZP_BUILDER_FLAG(alwaysOnBottom, alwaysOnBottom)
ZP_BUILDER_FLAG(alwaysOnTop, alwaysOnTop)
ZP_BUILDER_FLAG(visibleOnAllWorkspaces, visibleOnAllWorkspaces)
ZP_BUILDER_FLAG(contentProtected, contentProtected)
ZP_BUILDER_FLAG(skipTaskbar, skipTaskbar)
ZP_BUILDER_FLAG(hiddenTitle, hiddenTitle)
ZP_BUILDER_FLAG(acceptFirstMouse, acceptFirstMouse)
ZP_BUILDER_FLAG(shadow, shadow)
ZP_BUILDER_FLAG(incognito, incognito)
ZP_BUILDER_FLAG(fileDropEnabled, fileDropEnabled)
ZP_BUILDER_FLAG(clipboard, clipboard)
#undef ZP_BUILDER_FLAG

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string value) {
    spec_.title = std::move(value);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::innerSize(double width, double height) {
    spec_.size = LogicalSize{width, height};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::minInnerSize(double width, double height) {
    spec_.minSize = LogicalSize{width, height};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::maxInnerSize(double width, double height) {
    spec_.maxSize = LogicalSize{width, height};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::position(double x, double y) {
    spec_.position = LogicalPosition{x, y};
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::theme(std::optional<Theme> value) {
    spec_.theme = value;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::titleBarStyle(TitleBarStyle value) {
    spec_.titleBarStyle = value;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::userAgent(std::string value) {
    spec_.userAgent = std::move(value);
    return *this;
}

// Works on a copy of the spec, so the builder's own settings stay as they were; the URL is
// resolved against the app context only here, and a builder with an empty handle fails.
Result<ShellWindow> WebviewWindowBuilder::build() {
    if (!handle_)
        return failure(shellError("no shell to build the window in"));
    WebviewWindowSpec spec = spec_;
    spec.url = handle_.core_->context().resolveAppUrl(url_);
    return handle_.core_->buildWindow(std::move(spec));
}

// --- Builder and application -----------------------------------------------------

std::string BuildError::debug() const {
    // Produces text such as PluginSetup { plugin: "log", message: "..." }, leaving out the plugin
    // part when the name is empty. Quoting goes through Json dump with the replace error handler,
    // so bad UTF-8 is replaced rather than throwing.
    const char* kindName = kind == Kind::pluginSetup       ? "PluginSetup"
                           : kind == Kind::duplicatePlugin ? "DuplicatePlugin"
                                                           : "InvalidContext";
    std::string out = std::string(kindName) + " { ";
    auto quote = [](const std::string& text) {
        return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    if (!plugin.empty())
        out += "plugin: " + quote(plugin) + ", ";
    out += "message: " + quote(message) + " }";
    return out;
}

// Until invokeHandler is called, every invoke gets false from the handler.
ShellBuilder::ShellBuilder() : handler_([](Invoke&) { return false; }) {}

ShellBuilder& ShellBuilder::invokeHandler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::onWindowEvent(WindowEventListener listener) {
    windowListeners_.push_back(std::move(listener));
    return *this;
}
// Plugins keep the order they were added in; duplicate names are caught only at build.
ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
ShellBuilder& ShellBuilder::installLocation(std::filesystem::path program) {
    installLocation_ = std::move(program);
    return *this;
}

// Checks run in order: backend, identifier, window labels, plugin names; only then is the core
// made. Handler, listeners, plugins and hook are moved out, so a second build would run without
// them.
tl::expected<ShellApp, BuildError> ShellBuilder::build(Context context,
                                                       std::unique_ptr<Backend> backend) {
    if (!backend)
        return tl::unexpected(BuildError{BuildError::Kind::invalidContext, "", "no backend"});
    if (context.config.identifier.empty())
        return tl::unexpected(
            BuildError{BuildError::Kind::invalidContext, "", "the identifier is empty"});
    for (const auto& w : context.config.app.windows)
        if (!validLabel(w.label))
            return tl::unexpected(
                BuildError{BuildError::Kind::invalidContext, "", "bad window label " + w.label});
    // These names are reserved for the core. Each plugin is compared with them and with every
    // earlier plugin, so adding two "log" plugins fails on the second with DuplicatePlugin "log".
    static const char* const kCoreNames[] = {"app", "event", "path", "resources", "window"};
    for (std::size_t i = 0; i < plugins_.size(); ++i) {
        std::string name = plugins_[i]->name();
        bool duplicate =
            std::find(std::begin(kCoreNames), std::end(kCoreNames), name) != std::end(kCoreNames);
        for (std::size_t j = 0; j < i; ++j)
            duplicate = duplicate || plugins_[j]->name() == name;
        if (duplicate)
            return tl::unexpected(BuildError{BuildError::Kind::duplicatePlugin, name,
                                             "a plugin of this name exists"});
    }
    ShellCore::Parts parts;
    parts.handler = std::move(handler_);
    parts.windowListeners = std::move(windowListeners_);
    parts.plugins = std::move(plugins_);
    parts.setup = std::move(setup_);
    // An explicit installLocation wins; otherwise the running executable's path is used, which may
    // be empty.
    parts.installLocation = installLocation_ ? *installLocation_ : currentExecutable();
    auto core =
        std::make_shared<ShellCore>(std::move(context), std::move(backend), std::move(parts));
    ShellHandle handle(core);
    // Setup runs in the router's plugin order with a handle on the finished core; the first
    // failure returns its plugin's name and localized description, and plugins after it are never
    // set up.
    for (const auto& plugin : core->router().plugins()) {
        auto result = plugin->setup(handle);
        if (!result)
            return tl::unexpected(BuildError{BuildError::Kind::pluginSetup, plugin->name(),
                                             result.error().localizedDescription()});
    }
    return ShellApp(core);
}

// Hands control to the core's run loop and returns whatever that returns.
int ShellApp::run(RunEventCallback callback) {
    return core_->run(std::move(callback));
}

}  // namespace platform::shell
