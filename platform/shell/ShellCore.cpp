/*
 * Implements the core behind a shell: the backend reports loop start, documents, page calls and
 * window changes to it, and it turns them into window events for the listeners and run events for
 * the run callback. run() hands control to the backend; started() then builds the configured
 * windows, runs the setup hook and sends ready, and once the backend returns, loopEnded_ makes
 * later builds and emits fail. Each window is a shared Slot that moves from pending to live to
 * destroyed and is created either at once on the main thread or through a closure posted to the
 * backend's main queue. Failures nobody awaits go to the error reporter, or to standard error.
 */
#include "platform/shell/ShellCore.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/panic/Panic.hpp"
#include "platform/shell/Url.hpp"

namespace platform::shell {

// The rejection text when no plugin or handler answers; "plugin:app|x" gives "Command plugin:app|x
// not found".
std::string commandNotFound(const std::string& command) {
    return "Command " + command + " not found";
}

namespace {

// ASCII only: each byte of a multi-byte UTF-8 character fails, as do spaces and '.'.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
}

// Copies a configured window into a creation spec, its url resolved through the context.
WebviewWindowSpec specFromConfig(const WindowConfig& w, const Context& context) {
    WebviewWindowSpec s;
    s.label = w.label;
    s.url = context.resolveAppUrl(w.url);
    s.title = w.title;
    s.size = LogicalSize{w.width, w.height};
    // A missing min side becomes 0: minWidth 300 alone gives 300×0.
    if (w.minWidth || w.minHeight)
        s.minSize = LogicalSize{w.minWidth.value_or(0), w.minHeight.value_or(0)};
    // A missing max side becomes 1e9, in effect no limit: maxHeight 800 alone gives 1e9×800.
    if (w.maxWidth || w.maxHeight)
        s.maxSize = LogicalSize{w.maxWidth.value_or(1e9), w.maxHeight.value_or(1e9)};
    // One coordinate alone is ignored; the spec then keeps no position.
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
    // Clipboard access is off for every configured window, whatever the config holds.
    s.clipboard = false;
    return s;
}

// What became of the web process, as the end of a sentence about it.
const char* describe(PageEnd end) {
    switch (end) {
        case PageEnd::crashed:
            return "crashed";
        case PageEnd::exceededMemoryLimit:
            return "went over its memory limit";
        case PageEnd::endedByShell:
            return "was ended by the shell";
    }
    // Reached only for a value outside the three named ends.
    return "ended";
}

std::string ordinal(int n) {
    // 1 gives "1st", 22 gives "22nd"; 12 and 113 have last two digits in 11..13 and get "12th",
    // "113th".
    const int lastTwo = n % 100, last = n % 10;
    const char* suffix = "th";
    if (lastTwo < 11 || lastTwo > 13)
        suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

void applyIcon(WebviewWindowSpec& spec, const Context& context) {
    // A spec that brings its own icon keeps it; only an empty RGBA buffer takes the context's
    // default icon with its size.
    if (!spec.iconRgba.empty())
        return;
    spec.iconRgba = context.defaultWindowIcon.rgba;
    spec.iconWidth = context.defaultWindowIcon.width;
    spec.iconHeight = context.defaultWindowIcon.height;
}

}  // namespace

Error loopGone() {
    return shellError("the event loop has ended");
}

bool validEventName(const std::string& name) {
    // An empty name is invalid.
    return !name.empty() && std::all_of(name.begin(), name.end(), isNameChar);
}

bool validLabel(const std::string& label) {
    // Labels follow exactly the event-name rules.
    return validEventName(label);
}

ShellCore::ShellCore(Context context, std::unique_ptr<Backend> backend, Parts parts)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      router_(*this, std::move(parts.handler), std::move(parts.plugins)),
      windowListeners_(std::move(parts.windowListeners)),
      setup_(std::move(parts.setup)),
      installLocation_(std::move(parts.installLocation)),
      windows_(*backend_),
      events_(*backend_, documents_) {}

int ShellCore::run(RunEventCallback callback) {
    // Stored before the backend runs so events raised during the loop reach the callback.
    runCallback_ = std::move(callback);
    int code = 0;
    try {
        code = backend_->run(*this);
    } catch (...) {
        // A panic caught at the loop's boundary goes on to the process entry.
        loopEnded_ = true;
        throw;
    }
    loopEnded_ = true;
    RunEvent exit;
    exit.kind = RunEvent::Kind::exit;
    exit.exitCode = code;
    runEvent(exit);
    return code;
}

void ShellCore::runEvent(const RunEvent& event) {
    if (runCallback_)
        runCallback_(handle(), event);
}

// --- BackendHost -----------------------------------------------------------------

void ShellCore::started() {
    // exchange makes a second start report a no-op, so configured windows and setup run once.
    if (hasStarted_.exchange(true))
        return;
    for (const auto& window : context_.config.app.windows) {
        auto built = buildWindow(specFromConfig(window, context_));
        // A failing configured window is reported and the others are still built; setup runs
        // regardless.
        if (!built)
            reportError("The window \"" + window.label +
                        "\" could not be created: " + built.error().description);
    }
    // Runs after the configured windows exist so the hook can find them; ready comes only after it
    // succeeds.
    if (setup_) {
        auto h = handle();
        auto result = setup_(h);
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
                                const Origin&) {
    documents_.created(document, webviewLabel);
}

void ShellCore::documentGone(DocumentId document) {
    // The answerers of calls still pending for the document are dropped after the event side has
    // forgotten it.
    auto pending = documents_.gone(document);
    events_.documentGone(document);
    for (auto& answerer : pending)
        answerer.drop();
}

void ShellCore::pageCall(PageCall page) {
    router_.arrive(std::move(page));
}

void ShellCore::pageEnded(const std::string& label, PageEnd end) {
    auto slot = windows_.find(label);
    // Unknown, pending or destroyed windows are ignored: only a live page is reloaded.
    if (!slot || slot->state != ShellWindow::Slot::State::live)
        return;
    // The wait grows with repeated ends of the same label; zero means reload at once.
    const auto next = pageReloads_.ended(label, PageReloads::Clock::now());
    // No caller hears of it, and a window that shows nothing (or a recording
    // that went on without its page) must be explainable from the log.
    std::string line = "The web process of the window \"" + label + "\" " + describe(end);
    if (next.wait == PageReloads::Clock::duration::zero()) {
        line += "; its page is loaded again";
    } else {
        // Truncated to whole seconds: a 1500 ms wait reads "1 s"; with a third end the line reads
        // "..., the 3rd time within a minute; its page is loaded again in 1 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(next.wait).count();
        line += ", the " + ordinal(next.endsWithinSpan) +
                " time within a minute; its page is loaded again in " + std::to_string(seconds) +
                " s";
    }
    reportError(line);
    WindowEvent event;
    event.kind = WindowEvent::Kind::pageEnded;
    event.pageEnd = end;
    // Listeners and the run callback hear of the end before the reload is scheduled.
    windowEvent(label, event);
    reloadPage(slot, next.wait);
}

void ShellCore::reloadPage(const WindowSlot& slot, PageReloads::Clock::duration wait) {
    // Weak: a wait may outlast the shell, which then loads nothing.
    std::weak_ptr<ShellCore> weak = shared_from_this();
    // From the main queue, never from inside the backend's report: the
    // engine is still putting the ended process away there.
    auto reload = [weak, slot] {
        auto self = weak.lock();
        // Checked when the reload runs, since the window may have been destroyed or the shell gone
        // in between.
        if (!self || slot->state != ShellWindow::Slot::State::live || !slot->native)
            return;
        if (auto loaded = slot->native->reload(); !loaded)
            self->reportError("Loading the page of the window \"" + slot->label +
                              "\" again failed: " + loaded.error().description);
    };
    if (wait == PageReloads::Clock::duration::zero()) {
        (void)backend_->post(std::move(reload));
        return;
    }
    // A wait goes through the shared runtime's timer and then to the main queue; both hops hold
    // only the weak pointer.
    AsyncRuntime::shared().spawnAfter(wait, [weak, reload = std::move(reload)]() mutable {
        if (auto self = weak.lock())
            (void)self->backend_->post(std::move(reload));
    });
}

void ShellCore::windowEvent(const std::string& label, const WindowEvent& event) {
    // Native listeners need the window still known; the run callback hears every event regardless.
    if (auto window = findWindow(label)) {
        for (const auto& listener : windowListeners_)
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
    // CloseRequestApi keeps its flag in a shared_ptr, so copying the event into the RunEvent keeps
    // one flag; any listener or the run callback may cancel.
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
    auto slot = windows_.find(label);
    if (!slot)
        return;
    WindowEvent event;
    event.kind = WindowEvent::Kind::destroyed;
    // Listeners get the window before its slot is forgotten, while it can still be looked up; the
    // run callback hears after.
    for (const auto& listener : windowListeners_)
        listener(windowOf(slot), event);
    windows_.forget(slot);
    RunEvent run;
    run.kind = RunEvent::Kind::windowEvent;
    run.label = label;
    run.windowEvent = event;
    runEvent(run);
}

void ShellCore::openedUrls(std::vector<std::string> texts) {
    RunEvent event;
    event.kind = RunEvent::Kind::openedUrls;
    // Texts that fail to parse are dropped; the rest are passed on in serialised form.
    for (const auto& text : texts)
        if (auto url = Url::parse(text))
            event.urls.push_back(url->href());
    // A hand-over with nothing that parses brings no link.
    if (event.urls.empty())
        return;
    runEvent(event);
}

void ShellCore::reopen() {
    (void)backend_->showApplication();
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
    // Like close, the exit flag is shared with the event; any listener's preventExit keeps the
    // loop running.
    return !event.exitRequest.prevented();
}

// --- Windows -------------------------------------------------------------------

Result<ShellWindow> ShellCore::buildWindow(WebviewWindowSpec spec) {
    // The label is checked before the loop state, so an invalid label gives the label error even
    // after the loop ended.
    if (!validLabel(spec.label))
        return failure(
            shellError("window labels may only hold letters, digits, '-', '/', ':' and '_': \"" +
                       spec.label + "\""));
    if (loopEnded_)
        return failure(loopGone());
    applyIcon(spec, context_);
    auto slot = std::make_shared<ShellWindow::Slot>(spec.label);
    // Reserving the slot first makes a second build of the same label fail even while the first
    // creation is still queued.
    if (!windows_.add(slot))
        return failure(shellError("a window labelled \"" + spec.label + "\" already exists"));
    // On the main thread after start the window is made now and a failure returned; on other
    // threads, or before start, creation is posted.
    if (backend_->isMainThread() && hasStarted_) {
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
        // A window destroyed before its turn came is skipped silently.
        if (slot->state != ShellWindow::Slot::State::pending)
            return;
        if (auto created = self->createNow(slot, spec); !created)
            self->reportError("Creating the window \"" + spec.label +
                              "\" failed: " + created.error().description);
    };
    if (!backend_->post(std::move(create))) {
        // Forgetting the slot frees its label when the loop no longer takes work.
        windows_.forget(slot);
        return failure(loopGone());
    }
    return windowOf(slot);
}

Result<void> ShellCore::createNow(const WindowSlot& slot, const WebviewWindowSpec& spec) {
    if (slot->state != ShellWindow::Slot::State::pending)
        return failure(shellError("the window is gone"));
    auto created = backend_->createWindow(spec);
    if (!created) {
        // A failed creation frees the label so a later build can use it.
        windows_.forget(slot);
        return failure(created.error());
    }
    slot->native = std::move(*created);
    slot->state = ShellWindow::Slot::State::live;
    return {};
}

std::optional<ShellWindow> ShellCore::findWindow(const std::string& label) {
    auto slot = windows_.find(label);
    if (!slot)
        return std::nullopt;
    return windowOf(std::move(slot));
}

std::vector<ShellWindow> ShellCore::allWindows() {
    std::vector<ShellWindow> out;
    for (auto& slot : windows_.all())
        out.push_back(windowOf(std::move(slot)));
    return out;
}

Result<void> ShellCore::destroyWindow(const WindowSlot& slot) {
    auto self = shared_from_this();
    // Runs on the main queue after earlier posts, including a queued creation.
    bool posted = backend_->post([self, slot] {
        if (slot->state == ShellWindow::Slot::State::destroyed)
            return;
        // A window never made natively is only forgotten; no destroyed event is sent.
        if (!slot->native) {
            self->windows_.forget(slot);
            return;
        }
        // Keep the object alive across its own destroy(); forget defers
        // deleting it.
        slot->native->destroy();
        // Sent here only if the native destroy has not already led to the slot being marked
        // destroyed, so the event fires once.
        if (slot->state != ShellWindow::Slot::State::destroyed)
            self->windowDestroyed(slot->label);
    });
    if (!posted)
        return failure(loopGone());
    return {};
}

Result<void> ShellCore::requestClose(const WindowSlot& slot) {
    auto self = shared_from_this();
    // Only a live window is asked; without a cancel the destroy is posted as a further step.
    bool posted = backend_->post([self, slot] {
        if (slot->state != ShellWindow::Slot::State::live)
            return;
        if (self->closeRequested(slot->label))
            (void)self->destroyWindow(slot);
    });
    if (!posted)
        return failure(loopGone());
    return {};
}

// --- Events, restart, errors ---------------------------------------------------

Result<void> ShellCore::emittable(const std::string& event) const {
    // The name is checked before the loop state, matching buildWindow's order.
    if (!validEventName(event))
        return failure(
            shellError("event names may only hold letters, digits, '-', '/', ':' and '_': " +
                       Json(event).dump(-1, ' ', false, Json::error_handler_t::replace)));
    if (loopEnded_)
        return failure(loopGone());
    return {};
}

Result<void> ShellCore::emit(const std::optional<std::string>& target, const std::string& event,
                             const Json& payload) {
    auto checked = emittable(event);
    // The payload is delivered only when the name and loop state pass; the caller gets the same
    // result.
    if (checked)
        events_.emit(target, event, payload);
    return checked;
}

Result<void> ShellCore::emitJsonText(const std::optional<std::string>& target,
                                     const std::string& event, std::string_view payloadJson) {
    auto checked = emittable(event);
    if (checked)
        events_.emitJsonText(target, event, payloadJson);
    return checked;
}

void ShellCore::restartNow() {
    // A failure leaves the program running and is reported with the location it tried.
    auto result = backend_->restart(installLocation_, {});
    if (!result)
        reportError("Restarting " + installLocation_.string() +
                    " failed: " + result.error().description);
}

void ShellCore::reportError(const std::string& message) {
    // Only the shared pointer is copied under the lock, so a slow reporter never holds it.
    auto reporter = errorReporter_.withLocked([](const auto& reporter) { return reporter; });
    // Called outside the lock: a reporter may itself fail and report.
    if (reporter)
        (*reporter)(message);
    else
        std::fprintf(stderr, "shell: %s\n", message.c_str());
}

void ShellCore::setErrorReporter(ErrorReporter reporter) {
    // An empty reporter is stored as null, so messages go to standard error again.
    auto shared = reporter ? std::make_shared<const ErrorReporter>(std::move(reporter)) : nullptr;
    errorReporter_.withLocked([&](auto& current) { current = std::move(shared); });
}

}  // namespace platform::shell
