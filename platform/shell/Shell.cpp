#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/folders/UserFolders.hpp"
#include "platform/panic/Panic.hpp"
#include "platform/shell/CallLimits.hpp"
#include "platform/shell/Runtime.hpp"
#include "platform/shell/ShellCore.hpp"
#include "platform/shell/Url.hpp"

namespace platform::shell {

std::string commandNotFound(const std::string& command) {
    return "Command " + command + " not found";
}

namespace {

// Arguments up to this size are read on the loop: well under a millisecond.
constexpr std::size_t kArgumentsReadOnLoopBytes = std::size_t{256} << 10;
// Deeper JSON than this from a page is refused before the recursive reader sees it.
constexpr int kMaxJsonDepth = 256;

// The text was written by the web engine, so it is well formed; only its
// nesting is bounded here.
bool jsonNestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
}

Error loopGone() {
    return shellError("the event loop has ended");
}

WebviewWindowSpec specFromConfig(const WindowConfig& w, const Context& context) {
    WebviewWindowSpec s;
    s.label = w.label;
    s.url = context.resolveAppUrl(w.url);
    s.title = w.title;
    s.size = LogicalSize{w.width, w.height};
    if (w.minWidth || w.minHeight)
        s.minSize = LogicalSize{w.minWidth.value_or(0), w.minHeight.value_or(0)};
    if (w.maxWidth || w.maxHeight)
        s.maxSize = LogicalSize{w.maxWidth.value_or(1e9), w.maxHeight.value_or(1e9)};
    if (w.x && w.y)
        s.position = LogicalPosition{*w.x, *w.y};
    s.center = w.center;
    s.resizable = w.resizable;
    s.maximizable = w.maximizable;
    s.minimizable = w.minimizable;
    s.closable = w.closable;
    s.fullscreen = w.fullscreen;
    s.focus = w.focus;
    s.transparent = w.transparent;
    s.maximized = w.maximized;
    s.visible = w.visible;
    s.decorations = w.decorations;
    s.alwaysOnBottom = w.alwaysOnBottom;
    s.alwaysOnTop = w.alwaysOnTop;
    s.visibleOnAllWorkspaces = w.visibleOnAllWorkspaces;
    s.contentProtected = w.contentProtected;
    s.skipTaskbar = w.skipTaskbar;
    s.theme = w.theme;
    s.titleBarStyle = w.titleBarStyle;
    s.hiddenTitle = w.hiddenTitle;
    s.acceptFirstMouse = w.acceptFirstMouse;
    s.shadow = w.shadow;
    s.incognito = w.incognito;
    s.userAgent = w.userAgent;
    s.fileDropEnabled = w.fileDropEnabled;
    s.clipboard = false;
    return s;
}

void applyIcon(WebviewWindowSpec& spec, const Context& context) {
    if (!spec.iconRgba.empty())
        return;
    spec.iconRgba = context.defaultWindowIcon.rgba;
    spec.iconWidth = context.defaultWindowIcon.width;
    spec.iconHeight = context.defaultWindowIcon.height;
}

std::filesystem::path currentExecutable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace

bool validEventName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), isNameChar);
}

bool validLabel(const std::string& label) {
    return validEventName(label);
}

Result<void> Plugin::setup(ShellHandle&) {
    return {};
}

// --- ShellCore -----------------------------------------------------------------

ShellCore::ShellCore(Context c, std::unique_ptr<Backend> b)
    : context(std::move(c)), backend(std::move(b)) {}

void ShellCore::runEvent(const RunEvent& event) {
    if (runCallback)
        runCallback(handle(), event);
}

void ShellCore::started() {
    if (hasStarted.exchange(true))
        return;
    for (const auto& window : context.config.app.windows) {
        auto built = buildWindow(specFromConfig(window, context));
        if (!built)
            reportError("The window \"" + window.label +
                        "\" could not be created: " + built.error().description);
    }
    if (setup) {
        auto h = handle();
        auto result = setup(h);
        // The backend's boundary catches the panic, quits the loop and has
        // run() pass it on to the process entry.
        if (!result)
            platform::panic::panic("Failed to setup app: " + result.error().localizedDescription());
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    runEvent(ready);
}

void ShellCore::documentCreated(DocumentId document, const std::string& webviewLabel,
                                const Origin& origin) {
    std::lock_guard lock(eventsMutex_);
    documents_[document] = Document{webviewLabel, origin, {}};
}

void ShellCore::documentGone(DocumentId document) {
    std::vector<Answerer> pending;
    {
        std::lock_guard lock(eventsMutex_);
        auto it = documents_.find(document);
        if (it != documents_.end()) {
            pending = std::move(it->second.pending);
            documents_.erase(it);
        }
        std::erase_if(pageListeners_,
                      [&](const auto& entry) { return entry.second.document == document; });
    }
    for (auto& answerer : pending)
        answerer.drop();
}

void ShellCore::pageCall(PageCall page) {
    // The decision comes first and costs the same for a call of any size: a
    // refused call is answered before its arguments are read.
    Answerer answerer(std::move(page.reply));
    if (page.command.size() > kMaxCommandNameBytes) {
        answerer.reject(commandNameTooLong(page.command));
        return;
    }
    auto decision =
        context.acl.check(page.command, page.windowLabel, page.webviewLabel, page.origin);
    if (!decision.allowed) {
        answerer.reject(decision.refusal);
        return;
    }
    std::size_t size = 0;
    if (page.arrived) {
        size = page.arrived->size();
    } else if (const auto* bytes = std::get_if<Bytes>(&page.body)) {
        size = bytes->size();
    }
    if (size > kMaxCallArgumentBytes) {
        answerer.reject(argumentsTooLarge(page.command));
        return;
    }

    auto arrival = std::make_shared<Arrival>();
    Invoke& call = arrival->call;
    call.command = std::move(page.command);
    call.body = std::move(page.body);
    call.windowLabel = std::move(page.windowLabel);
    call.webviewLabel = std::move(page.webviewLabel);
    call.origin = std::move(page.origin);
    call.document = page.document;
    call.answerer = std::move(answerer);
    arrival->arrived = std::move(page.arrived);
    {
        std::lock_guard lock(eventsMutex_);
        auto& doc = documents_[call.document];
        if (doc.webviewLabel.empty()) {
            doc.webviewLabel = call.webviewLabel;
            doc.origin = call.origin;
        }
        std::erase_if(doc.pending, [](const Answerer& a) { return a.answered(); });
        doc.pending.push_back(call.answerer);
    }
    const std::string label = call.windowLabel;
    arrivals_[label].push_back(arrival);
    if (!arrival->arrived || size <= kArgumentsReadOnLoopBytes) {
        readArguments(*arrival);
        arrival->ready = true;
    } else {
        // Reading this much would hold the loop for longer than a frame: a
        // worker reads it, and the window's later calls wait behind it so
        // that they still run in the order they came.
        arrival->readOffLoop = true;
        auto self = shared_from_this();
        AsyncRuntime::shared().spawn([self, arrival, label] {
            self->readArguments(*arrival);
            // The loop has ended: the call goes unanswered with it.
            (void)self->backend->post([self, arrival, label] {
                arrival->ready = true;
                self->dispatchArrived(label);
            });
        });
    }
    dispatchArrived(label);
}

void ShellCore::readArguments(Arrival& arrival) {
    auto arrived = std::exchange(arrival.arrived, nullptr);
    if (!arrived)
        return;
    std::string_view data = arrived->read();
    if (arrived->raw()) {
        arrival.call.body = Bytes(data.begin(), data.end());
        return;
    }
    if (jsonNestedTooDeeply(data)) {
        arrival.unreadable =
            "the arguments of command " + arrival.call.command + " are nested too deeply";
        return;
    }
    Json value = Json::parse(data, nullptr, false);
    if (value.is_discarded()) {
        arrival.unreadable = "the arguments of command " + arrival.call.command + " are not JSON";
        return;
    }
    arrival.call.body = std::move(value);
}

void ShellCore::dispatchArrived(const std::string& windowLabel) {
    auto it = arrivals_.find(windowLabel);
    while (it != arrivals_.end() && !it->second.empty() && it->second.front()->ready) {
        auto arrival = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            arrivals_.erase(it);
        Invoke& call = arrival->call;
        // Its document went while the call waited.
        if (!call.answerer.answered()) {
            if (arrival->unreadable) {
                call.answerer.reject(*arrival->unreadable);
            } else {
                // Only now: a call still waiting must not keep the core alive.
                call.core = shared_from_this();
                dispatch(call);
            }
        }
        if (arrival->readOffLoop) {
            // Freeing a large value would hold the loop about as long as reading it.
            AsyncRuntime::shared().spawn([body = std::make_shared<InvokeBody>(
                                              std::move(call.body))]() mutable { body.reset(); });
        }
        // A handler may have made calls of this window arrive meanwhile.
        it = arrivals_.find(windowLabel);
    }
}

void ShellCore::dispatch(Invoke& call) {
    // A handler that throws is a failure of the program, not of the call: the
    // exception travels to the backend's boundary, which ends the loop.
    {
        if (call.command.rfind("plugin:", 0) == 0) {
            auto bar = call.command.find('|');
            if (bar == std::string::npos) {
                call.answerer.reject(commandNotFound(call.command));
                return;
            }
            std::string plugin = call.command.substr(7, bar - 7);
            std::string command = call.command.substr(bar + 1);
            if (handleCorePlugin(plugin, command, call))
                return;
            for (auto& p : plugins) {
                if (p->name() != plugin)
                    continue;
                if (!p->handle(command, call))
                    call.answerer.reject(commandNotFound(call.command));
                return;
            }
            call.answerer.reject(commandNotFound(call.command));
            return;
        }
        if (!handler || !handler(call))
            call.answerer.reject(commandNotFound(call.command));
    }
}

void ShellCore::windowEvent(const std::string& label, const WindowEvent& event) {
    if (auto window = findWindow(label)) {
        for (auto& listener : windowListeners)
            listener(*window, event);
    }
    RunEvent run;
    run.kind = RunEvent::Kind::windowEvent;
    run.label = label;
    run.windowEvent = event;
    runEvent(run);
}

bool ShellCore::closeRequested(const std::string& label) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::closeRequested;
    windowEvent(label, event);
    return !event.closeRequest.prevented();
}

void ShellCore::windowFocused(const std::string& label, bool focused) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::focused;
    event.focused = focused;
    windowEvent(label, event);
}

void ShellCore::windowMoved(const std::string& label, PhysicalPosition position) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::moved;
    event.position = position;
    windowEvent(label, event);
}

void ShellCore::windowResized(const std::string& label, PhysicalSize size) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::resized;
    event.size = size;
    windowEvent(label, event);
}

void ShellCore::windowDestroyed(const std::string& label) {
    std::shared_ptr<ShellWindow::Slot> slot;
    {
        std::lock_guard lock(windowsMutex_);
        auto it = windows_.find(label);
        if (it == windows_.end())
            return;
        slot = it->second;
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    for (auto& listener : windowListeners)
        listener(windowOf(slot), event);
    forgetSlot(slot);
    RunEvent run;
    run.kind = RunEvent::Kind::windowEvent;
    run.label = label;
    run.windowEvent = event;
    runEvent(run);
}

void ShellCore::forgetSlot(const std::shared_ptr<ShellWindow::Slot>& slot) {
    slot->state = ShellWindow::Slot::State::destroyed;
    {
        std::lock_guard lock(windowsMutex_);
        auto it = windows_.find(slot->label);
        if (it != windows_.end() && it->second == slot)
            windows_.erase(it);
    }
    // The backend may be inside one of the window's members right now (a
    // close it carries out itself): the object goes later, from the loop.
    if (slot->native) {
        std::shared_ptr<BackendWindow> gone(std::move(slot->native));
        // The loop is ending: the object stays until the core goes.
        if (!backend->post([gone] {}))
            graveyard_.push_back(gone);
    }
}

void ShellCore::openedUrls(std::vector<std::string> texts) {
    RunEvent event;
    event.kind = RunEvent::Kind::openedUrls;
    for (const auto& text : texts)
        if (auto url = Url::parse(text))
            event.urls.push_back(url->href());
    // A hand-over with nothing that parses brings no link.
    if (event.urls.empty())
        return;
    runEvent(event);
}

void ShellCore::reopen() {
    (void)backend->showApplication();
    if (auto main = findWindow("main"); main && main->exists()) {
        (void)main->show();
        (void)main->setFocus();
    }
    RunEvent event;
    event.kind = RunEvent::Kind::reopen;
    runEvent(event);
}

bool ShellCore::exitRequested(int code) {
    RunEvent event;
    event.kind = RunEvent::Kind::exitRequested;
    event.exitCode = code;
    runEvent(event);
    return !event.exitRequest.prevented();
}

// --- Windows -------------------------------------------------------------------

Result<ShellWindow> ShellCore::buildWindow(WebviewWindowSpec spec) {
    if (!validLabel(spec.label))
        return failure(
            shellError("window labels may only hold letters, digits, '-', '/', ':' and '_': \"" +
                       spec.label + "\""));
    if (loopEnded)
        return failure(loopGone());
    applyIcon(spec, context);
    auto slot = std::make_shared<ShellWindow::Slot>(spec.label);
    {
        std::lock_guard lock(windowsMutex_);
        if (windows_.count(spec.label))
            return failure(shellError("a window labelled \"" + spec.label + "\" already exists"));
        windows_.emplace(spec.label, slot);
    }
    if (backend->isMainThread() && hasStarted) {
        auto created = createNow(slot, spec);
        if (!created)
            return failure(created.error());
        return windowOf(slot);
    }
    auto self = shared_from_this();
    // The caller has its window already; a failure of the creation itself
    // has no one else to go to. A window destroyed before it was made is no
    // failure.
    auto create = [self, slot, spec] {
        if (slot->state != ShellWindow::Slot::State::pending)
            return;
        if (auto created = self->createNow(slot, spec); !created)
            self->reportError("Creating the window \"" + spec.label +
                              "\" failed: " + created.error().description);
    };
    if (!backend->post(std::move(create))) {
        forgetSlot(slot);
        return failure(loopGone());
    }
    return windowOf(slot);
}

Result<void> ShellCore::createNow(const std::shared_ptr<ShellWindow::Slot>& slot,
                                  const WebviewWindowSpec& spec) {
    if (slot->state != ShellWindow::Slot::State::pending)
        return failure(shellError("the window is gone"));
    auto created = backend->createWindow(spec);
    if (!created) {
        forgetSlot(slot);
        return failure(created.error());
    }
    slot->native = std::move(*created);
    slot->state = ShellWindow::Slot::State::live;
    return {};
}

std::optional<ShellWindow> ShellCore::findWindow(const std::string& label) {
    std::lock_guard lock(windowsMutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return std::nullopt;
    return ShellWindow(shared_from_this(), it->second);
}

std::vector<ShellWindow> ShellCore::allWindows() {
    std::lock_guard lock(windowsMutex_);
    std::vector<ShellWindow> out;
    for (auto& [label, slot] : windows_)
        out.push_back(ShellWindow(shared_from_this(), slot));
    return out;
}

Result<void> ShellCore::destroyWindow(const std::shared_ptr<ShellWindow::Slot>& slot) {
    auto self = shared_from_this();
    bool posted = backend->post([self, slot] {
        if (slot->state == ShellWindow::Slot::State::destroyed)
            return;
        if (!slot->native) {
            self->forgetSlot(slot);
            return;
        }
        // Keep the object alive across its own destroy(); forgetSlot defers
        // deleting it.
        slot->native->destroy();
        if (slot->state != ShellWindow::Slot::State::destroyed)
            self->windowDestroyed(slot->label);
    });
    if (!posted)
        return failure(loopGone());
    return {};
}

Result<void> ShellCore::requestClose(const std::shared_ptr<ShellWindow::Slot>& slot) {
    auto self = shared_from_this();
    bool posted = backend->post([self, slot] {
        if (slot->state != ShellWindow::Slot::State::live)
            return;
        if (self->closeRequested(slot->label))
            (void)self->destroyWindow(slot);
    });
    if (!posted)
        return failure(loopGone());
    return {};
}

// --- Events --------------------------------------------------------------------

namespace {

// The text of {"event", "payload"}, written from the payload itself rather
// than from a copy of it, once per emission however many handlers listen.
EventText eventText(const std::string& event, const Json& payload) {
    const std::string name = Json(event).dump();
    const std::string body = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto text = std::make_shared<std::string>();
    text->reserve(name.size() + body.size() + 22);
    text->append("{\"event\":").append(name).append(",\"payload\":").append(body).push_back('}');
    return text;
}

}  // namespace

Result<void> ShellCore::emit(const std::optional<std::string>& target, const std::string& event,
                             const Json& payload) {
    if (!validEventName(event))
        return failure(
            shellError("event names may only hold letters, digits, '-', '/', ':' and '_': " +
                       Json(event).dump(-1, ' ', false, Json::error_handler_t::replace)));
    if (loopEnded)
        return failure(loopGone());
    std::lock_guard emitLock(emitMutex_);
    std::vector<EventDelivery> deliveries;
    std::vector<std::shared_ptr<std::function<void(const Json&)>>> natives;
    {
        std::lock_guard lock(eventsMutex_);
        for (const auto& [id, listener] : pageListeners_) {
            if (listener.event != event)
                continue;
            if (target && listener.webviewLabel != *target)
                continue;
            deliveries.push_back(EventDelivery{listener.document, listener.handler});
        }
        if (!target) {
            for (const auto& [id, listener] : nativeListeners_)
                if (listener.event == event)
                    natives.push_back(listener.handler);
        }
    }
    if (!deliveries.empty())
        backend->deliverEvent(std::move(deliveries), eventText(event, payload));
    for (const auto& native : natives)
        (*native)(payload);
    return {};
}

std::uint64_t ShellCore::listenPage(DocumentId document, const std::string& webviewLabel,
                                    const std::string& event, std::uint64_t handler) {
    std::lock_guard lock(eventsMutex_);
    std::uint64_t id = nextListener_++;
    pageListeners_.emplace(id, PageListener{document, webviewLabel, event, handler});
    return id;
}

bool ShellCore::unlistenPage(DocumentId document, std::uint64_t id) {
    std::lock_guard lock(eventsMutex_);
    auto it = pageListeners_.find(id);
    if (it == pageListeners_.end() || it->second.document != document)
        return false;
    pageListeners_.erase(it);
    return true;
}

std::uint64_t ShellCore::listenNative(const std::string& event,
                                      std::function<void(const Json&)> handler) {
    std::lock_guard lock(eventsMutex_);
    std::uint64_t id = nextListener_++;
    nativeListeners_.emplace(
        id, NativeListener{event,
                           std::make_shared<std::function<void(const Json&)>>(std::move(handler))});
    return id;
}

void ShellCore::unlistenNative(std::uint64_t id) {
    std::lock_guard lock(eventsMutex_);
    nativeListeners_.erase(id);
}

std::uint64_t ShellCore::addResource(std::shared_ptr<void> resource) {
    std::lock_guard lock(resourcesMutex_);
    std::uint64_t id = nextResource_++;
    resources_.emplace(id, std::move(resource));
    return id;
}

bool ShellCore::closeResource(std::uint64_t id) {
    std::shared_ptr<void> gone;
    std::lock_guard lock(resourcesMutex_);
    auto it = resources_.find(id);
    if (it == resources_.end())
        return false;
    gone = std::move(it->second);
    resources_.erase(it);
    return true;
}

void ShellCore::restartNow() {
    auto result = backend->restart(installLocation, {});
    if (!result)
        reportError("Restarting " + installLocation.string() +
                    " failed: " + result.error().description);
}

void ShellCore::reportError(const std::string& message) {
    std::shared_ptr<const ErrorReporter> reporter;
    {
        std::lock_guard lock(reporterMutex_);
        reporter = errorReporter_;
    }
    // Called outside the lock: a reporter may itself fail and report.
    if (reporter)
        (*reporter)(message);
    else
        std::fprintf(stderr, "shell: %s\n", message.c_str());
}

void ShellCore::setErrorReporter(ErrorReporter reporter) {
    std::lock_guard lock(reporterMutex_);
    errorReporter_ =
        reporter ? std::make_shared<const ErrorReporter>(std::move(reporter)) : nullptr;
}

// --- ShellHandle -----------------------------------------------------------------

Result<void> ShellHandle::emit(const std::string& event, const Json& payload) const {
    return core_->emit(std::nullopt, event, payload);
}

Result<void> ShellHandle::emitTo(const std::string& label, const std::string& event,
                                 const Json& payload) const {
    return core_->emit(label, event, payload);
}

std::uint64_t ShellHandle::listen(const std::string& event,
                                  std::function<void(const Json&)> handler) const {
    return core_->listenNative(event, std::move(handler));
}

void ShellHandle::unlisten(std::uint64_t id) const {
    core_->unlistenNative(id);
}

std::optional<ShellWindow> ShellHandle::getWindow(const std::string& label) const {
    return core_->findWindow(label);
}

std::vector<ShellWindow> ShellHandle::windows() const {
    return core_->allWindows();
}

Result<void> ShellHandle::runOnMainThread(std::function<void()> work) const {
    if (core_->loopEnded || !core_->backend->post(std::move(work)))
        return failure(loopGone());
    return {};
}

Result<void> ShellHandle::hide() const {
    if (!core_->backend->isMainThread()) {
        auto b = core_;
        return runOnMainThread([b] { (void)b->backend->hideApplication(); });
    }
    return core_->backend->hideApplication();
}

Result<void> ShellHandle::show() const {
    if (!core_->backend->isMainThread()) {
        auto b = core_;
        return runOnMainThread([b] { (void)b->backend->showApplication(); });
    }
    return core_->backend->showApplication();
}

void ShellHandle::restart() const {
    if (core_->backend->isMainThread()) {
        core_->restartNow();
        return;
    }
    auto core = core_;
    (void)runOnMainThread([core] { core->restartNow(); });
}

void ShellHandle::exit(int code) const {
    auto core = core_;
    auto ask = [core, code] {
        if (core->exitRequested(code))
            core->backend->exit(code);
    };
    if (core_->backend->isMainThread())
        ask();
    else
        (void)runOnMainThread(ask);
}

bool ShellHandle::manageErased(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(core_->stateMutex);
    return core_->states.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> ShellHandle::stateErased(std::type_index type) const {
    std::lock_guard lock(core_->stateMutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

const Context& ShellHandle::context() const {
    return core_->context;
}
const Config& ShellHandle::config() const {
    return core_->context.config;
}
const PackageInfo& ShellHandle::packageInfo() const {
    return core_->context.package;
}
std::string ShellHandle::productName() const {
    return core_->context.config.productName;
}

Json ShellHandle::updaterSettings() const {
    auto it = core_->context.config.plugins.find("updater");
    return it == core_->context.config.plugins.end() ? Json() : it->second;
}

std::filesystem::path userStateHome() {
    return folders::userFolder(folders::UserFolder::state, folders::absoluteHome);
}

std::filesystem::path ShellHandle::logDirectory() const {
    std::filesystem::path base = userStateHome();
    if (base.empty())
        base = "/.local/state";
    return base / core_->context.config.identifier / "logs";
}

std::filesystem::path ShellHandle::installLocation() const {
    return core_->installLocation;
}

LevelFilter ShellHandle::logLevel() const {
    return core_->logLevel.load();
}
void ShellHandle::setLogLevel(LevelFilter level) const {
    core_->logLevel = level;
}
bool ShellHandle::logEnabled(LevelFilter level) const {
    return level != LevelFilter::off &&
           static_cast<int>(level) <= static_cast<int>(core_->logLevel.load());
}

void ShellHandle::setErrorReporter(ErrorReporter reporter) const {
    core_->setErrorReporter(std::move(reporter));
}

AsyncRuntime& ShellHandle::runtime() const {
    return AsyncRuntime::shared();
}
bool ShellHandle::isMainThread() const {
    return core_->backend->isMainThread();
}
Backend& ShellHandle::backend() const {
    return *core_->backend;
}
std::uint64_t ShellHandle::addResource(std::shared_ptr<void> resource) const {
    return core_->addResource(std::move(resource));
}

// --- Invoke ---------------------------------------------------------------------

ShellHandle Invoke::handle() const {
    return ShellHandle(core);
}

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

template <class F>
auto ShellWindow::onMain(const char* what, F&& f) const {
    using R = decltype(f(*slot_->native));
    if (!core_->backend->isMainThread())
        return R(failure(shellError(std::string(what) + " must be called on the main thread")));
    if (slot_->state != Slot::State::live || !slot_->native)
        return R(failure(shellError("the window \"" + slot_->label + "\" does not exist")));
    return R(f(*slot_->native));
}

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
    if (!(size.width > 0 && size.height > 0 && size.width < 1e6 && size.height < 1e6))
        return failure(shellError("a window size must be positive and finite"));
    return onMain("ShellWindow::setSize", [&](BackendWindow& w) { return w.setSize(size); });
}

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

Result<ShellWindow> WebviewWindowBuilder::build() {
    if (!handle_)
        return failure(shellError("no shell to build the window in"));
    WebviewWindowSpec spec = spec_;
    spec.url = handle_.core_->context.resolveAppUrl(url_);
    return handle_.core_->buildWindow(std::move(spec));
}

// --- Builder and application -----------------------------------------------------

std::string BuildError::debug() const {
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

ShellBuilder::ShellBuilder() : handler_([](Invoke&) { return false; }) {}

ShellBuilder& ShellBuilder::invokeHandler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::onWindowEvent(WindowEventListener listener) {
    windowListeners_.push_back(std::move(listener));
    return *this;
}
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
    auto core = std::make_shared<ShellCore>(std::move(context), std::move(backend));
    core->handler = std::move(handler_);
    core->windowListeners = std::move(windowListeners_);
    core->setup = std::move(setup_);
    core->installLocation = installLocation_ ? *installLocation_ : currentExecutable();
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
    core->plugins = std::move(plugins_);
    ShellHandle handle(core);
    for (auto& plugin : core->plugins) {
        auto result = plugin->setup(handle);
        if (!result)
            return tl::unexpected(BuildError{BuildError::Kind::pluginSetup, plugin->name(),
                                             result.error().localizedDescription()});
    }
    return ShellApp(core);
}

int ShellApp::run(RunEventCallback callback) {
    core_->runCallback = std::move(callback);
    int code = 0;
    try {
        code = core_->backend->run(*core_);
    } catch (...) {
        // A panic caught at the loop's boundary goes on to the process entry.
        core_->loopEnded = true;
        throw;
    }
    core_->loopEnded = true;
    RunEvent exit;
    exit.kind = RunEvent::Kind::exit;
    exit.exitCode = code;
    core_->runEvent(exit);
    return code;
}

}  // namespace platform::shell
