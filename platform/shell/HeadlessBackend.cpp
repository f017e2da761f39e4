/*
 * Runs a backend with nothing on screen. run() drains a work queue on the calling thread; windows
 * only keep state in fields; each outward action is appended to a record that can be read back
 * later. Driver methods called from another thread (openDocument, invoke, userCloses and the like)
 * post work to that loop, and the loop calls back into the host. One mutex guards the queue,
 * documents, windows, record and failure switches, and changed_ wakes both the loop and every
 * waiter. Calls that go through onMain need run() already looping, or they wait out the deadline.
 */
#include "platform/shell/HeadlessBackend.hpp"

#include <chrono>
#include <cmath>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/panic/Panic.hpp"

namespace platform::shell {

namespace {
// Bounds waitUntilRunning, onMain, waitForDeliveries and call, which give up after 20 seconds
// instead of blocking forever.
constexpr auto kDeadline = std::chrono::seconds(20);
}

// Keeps geometry and flags in plain fields with no lock of its own; only the methods that record
// or may fail through the backend take the backend's mutex.
class HeadlessBackend::Window : public BackendWindow {
  public:
    Window(HeadlessBackend& backend, const WebviewWindowSpec& spec,
           const std::vector<Monitor>& monitors)
        : backend_(backend), spec_(spec) {
        // The scale comes from the first monitor at creation and is not changed by a later
        // setMonitors; at scale 2, a spec position of (10, 20) becomes (20, 40).
        scale_ = monitors.empty() ? 1.0 : monitors.front().scaleFactor;
        LogicalSize size = spec.size.value_or(LogicalSize{800, 600});
        // For example, a default 800x600 with a minSize of 1024x700 becomes 1024x700.
        logical_ = clampSize(size);
        if (spec.position)
            position_ = {static_cast<std::int32_t>(spec.position->x * scale_),
                         static_cast<std::int32_t>(spec.position->y * scale_)};
        visible_ = spec.visible;
        // A hidden window never starts focused, even when focus is requested.
        focused_ = spec.visible && spec.focus;
        maximized_ = spec.maximized;
    }

    Result<void> show() override {
        visible_ = true;
        return {};
    }
    Result<void> hide() override {
        visible_ = false;
        return {};
    }
    Result<void> setFocus() override {
        focused_ = true;
        return {};
    }
    Result<void> setSize(LogicalSize size) override {
        // A window that may not be resized keeps its size only against the
        // user; the program may still size it.
        logical_ = clampSize(size);
        return {};
    }
    Result<void> setPosition(PhysicalPosition position) override {
        position_ = position;
        return {};
    }
    Result<void> toggleMaximize() override {
        maximized_ = !maximized_;
        return {};
    }
    Result<void> startDragging() override {
        ++drags_;
        return {};
    }
    Result<void> setFullSizeContent(bool on) override {
        std::lock_guard lock(backend_.mutex_);
        // The failure switch stays set until failFullSizeContent(nullopt), and a failing call
        // leaves fullSize_ as it was.
        if (backend_.failFullSize_)
            return failure(shellError(*backend_.failFullSize_));
        fullSize_ = on;
        // Only turning it on is recorded.
        if (on)
            backend_.record_.fullSizeContent.push_back(spec_.label);
        return {};
    }
    Result<void> applyHudMaterial() override {
        std::lock_guard lock(backend_.mutex_);
        backend_.record_.materials.push_back(spec_.label);
        return {};
    }
    PhysicalPosition innerPosition() const override { return position_; }
    PhysicalPosition outerPosition() const override { return position_; }
    PhysicalSize innerSize() const override {
        // Rounded to nearest: a logical width of 801 at scale 1.5 gives 1201.5, which becomes
        // 1202.
        return {static_cast<std::uint32_t>(std::lround(logical_.width * scale_)),
                static_cast<std::uint32_t>(std::lround(logical_.height * scale_))};
    }
    PhysicalSize outerSize() const override { return innerSize(); }
    double scaleFactor() const override { return scale_; }
    std::optional<Monitor> currentMonitor() const override {
        // Takes the backend's mutex, so this must not be called while that mutex is held.
        auto monitors = backend_.availableMonitors();
        for (const auto& m : monitors) {
            // Half-open bounds: against a monitor at (0, 0) sized 1920x1080, position (1920, 0)
            // lies outside it, so the first monitor is returned as the fallback.
            if (position_.x >= m.position.x && position_.y >= m.position.y &&
                position_.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
                position_.y < m.position.y + static_cast<std::int64_t>(m.size.height))
                return m;
        }
        if (monitors.empty())
            return std::nullopt;
        return monitors.front();
    }
    bool isFocused() const override { return focused_; }
    bool isFullscreen() const override { return spec_.fullscreen; }
    bool isMaximized() const override { return maximized_; }
    bool isMinimized() const override { return false; }
    bool isVisible() const override { return visible_; }
    bool isResizable() const override { return spec_.resizable; }
    bool isMaximizable() const override { return spec_.maximizable; }
    bool isMinimizable() const override { return spec_.minimizable; }
    bool isClosable() const override { return spec_.closable; }
    bool isDecorated() const override { return spec_.decorations; }
    std::string title() const override { return spec_.title; }
    Theme theme() const override { return spec_.theme.value_or(Theme::light); }
    Result<NativeWindow> nativeWindow() const override {
        // The window's own address serves as both handles; the const_cast is needed only because
        // the accessor is const.
        return NativeWindow{const_cast<Window*>(this)};
    }
    Result<NativeView> nativeView() const override { return NativeView{const_cast<Window*>(this)}; }
    Result<void> reload() override {
        std::lock_guard lock(backend_.mutex_);
        backend_.record_.reloads.push_back(spec_.label);
        return {};
    }
    // Goes through the backend, which forgets the window and its documents and tells the host; the
    // object itself stays with whoever owns the pointer from createWindow.
    void destroy() override { backend_.destroyWindow(spec_.label); }

    int drags_ = 0;
    bool fullSize_ = false;

  private:
    LogicalSize clampSize(LogicalSize size) const {
        if (spec_.minSize) {
            size.width = std::max(size.width, spec_.minSize->width);
            size.height = std::max(size.height, spec_.minSize->height);
        }
        if (spec_.maxSize) {
            size.width = std::min(size.width, spec_.maxSize->width);
            size.height = std::min(size.height, spec_.maxSize->height);
        }
        return size;
    }

    HeadlessBackend& backend_;
    WebviewWindowSpec spec_;
    double scale_ = 1;
    LogicalSize logical_;
    PhysicalPosition position_;
    bool visible_ = true;
    bool focused_ = false;
    bool maximized_ = false;
};

HeadlessBackend::HeadlessBackend() {
    // One 1920x1080 monitor at scale 1 at the origin, until setMonitors replaces it.
    monitors_.push_back(Monitor{"headless-0", {0, 0}, {1920, 1080}, 1.0});
}

HeadlessBackend::~HeadlessBackend() = default;

int HeadlessBackend::run(BackendHost& host) {
    {
        std::lock_guard lock(mutex_);
        // isMainThread compares against this id only while running_ is set.
        mainThread_ = std::this_thread::get_id();
        host_ = &host;
        running_ = true;
    }
    // Wakes waitUntilRunning.
    changed_.notify_all();
    // While the loop runs, work sent through the dispatch main-loop hook goes into this queue; the
    // hook is removed again after the loop ends.
    if (installHook_)
        platform::dispatch::installMainLoopHook(
            [this](std::function<void()> work) { post(std::move(work)); });
    // The same boundary as the real loop's: a panic or exception ends the
    // loop, and run() throws it after the loop's state was put away.
    std::exception_ptr failure;
    auto guarded = [&](auto&& work) {
        try {
            work();
        } catch (...) {
            failure = platform::panic::capture(std::current_exception());
        }
    };
    // URLs given at launch reach the host before started(), and a failure in either step skips the
    // loop entirely.
    if (launchUrls_)
        guarded([&] { host.openedUrls(*launchUrls_); });
    if (!failure)
        guarded([&] { host.started(); });
    int code = 0;
    while (!failure) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            // Sleeps until work is queued or an exit code is set.
            changed_.wait(lock, [&] { return !queue_.empty() || exitCode_; });
            if (exitCode_ && queue_.empty()) {
                code = *exitCode_;
                break;
            }
            if (exitCode_) {
                // The loop ends now: what is still queued is dropped, never run.
                code = *exitCode_;
                queue_.clear();
                break;
            }
            // Moved out and run after the mutex is released, so the work may itself post, exit or
            // lock.
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        guarded(work);
    }
    if (installHook_)
        platform::dispatch::installMainLoopHook(nullptr);
    {
        std::lock_guard lock(mutex_);
        // ended_ makes later posts fail; running_ false makes isMainThread false.
        ended_ = true;
        running_ = false;
        // Dropping queued work destroys onMain promises and send's pending replies, so their
        // waiters end at once, with no answer.
        if (failure)
            queue_.clear();
    }
    changed_.notify_all();
    if (failure)
        std::rethrow_exception(failure);
    return code;
}

void HeadlessBackend::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        // Only the first exit code counts.
        if (!exitCode_)
            exitCode_ = code;
    }
    changed_.notify_all();
}

bool HeadlessBackend::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // Once exit was asked for or the loop ended, the work is destroyed unrun and false is
        // returned.
        if (ended_ || exitCode_)
            return false;
        queue_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
}

void HeadlessBackend::enqueue(std::function<void()> work) {
    (void)post(std::move(work));
}

bool HeadlessBackend::isMainThread() const {
    std::lock_guard lock(mutex_);
    // False before run() starts and after it ends.
    return running_ && std::this_thread::get_id() == mainThread_;
}

Result<std::unique_ptr<BackendWindow>> HeadlessBackend::createWindow(
    const WebviewWindowSpec& spec) {
    std::lock_guard lock(mutex_);
    // One-shot: the switch is cleared, so the next create succeeds.
    if (failCreate_) {
        auto description = *failCreate_;
        failCreate_.reset();
        return failure(shellError(description));
    }
    auto window = std::make_unique<Window>(*this, spec, monitors_);
    // The map holds a non-owning pointer; the caller owns the window, and destroyWindow erases the
    // entry.
    windows_[spec.label] = window.get();
    record_.created.push_back(spec.label);
    record_.specs.push_back(spec);
    return std::unique_ptr<BackendWindow>(std::move(window));
}

// Caller must hold mutex_; it erases and returns every document whose web view has this label.
std::vector<DocumentId> HeadlessBackend::forgetDocumentsOf(const std::string& webviewLabel) {
    std::vector<DocumentId> gone;
    for (auto it = documents_.begin(); it != documents_.end();) {
        if (it->second.webviewLabel == webviewLabel) {
            gone.push_back(it->first);
            it = documents_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

void HeadlessBackend::destroyWindow(const std::string& labelOfWindow) {
    // A copy: the window that owns the text may be gone before this returns.
    const std::string label = labelOfWindow;
    std::vector<DocumentId> gone;
    {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
        record_.destroyed.push_back(label);
        // Documents are forgotten under the lock, but the host is called outside it, so the host
        // may call back into the backend.
        gone = forgetDocumentsOf(label);
    }
    // Each document's end is reported before the window's.
    for (auto document : gone)
        host_->documentGone(document);
    host_->windowDestroyed(label);
}

std::vector<Monitor> HeadlessBackend::availableMonitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<Monitor> HeadlessBackend::primaryMonitor() const {
    std::lock_guard lock(mutex_);
    if (monitors_.empty())
        return std::nullopt;
    return monitors_.front();
}

Result<void> HeadlessBackend::hideApplication() {
    std::lock_guard lock(mutex_);
    ++record_.hides;
    // Window::show and hide take no lock, so calling them under the backend's mutex is fine.
    for (auto& [label, window] : windows_)
        (void)window->hide();
    return {};
}

Result<void> HeadlessBackend::showApplication() {
    std::lock_guard lock(mutex_);
    ++record_.shows;
    for (auto& [label, window] : windows_)
        (void)window->show();
    return {};
}

Result<void> HeadlessBackend::restart(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) {
    {
        std::lock_guard lock(mutex_);
        // Recorded even when the restart then fails.
        record_.restarts.emplace_back(program.string(), arguments);
        if (failRestart_)
            return failure(shellError(*failRestart_));
    }
    // The process would be replaced here: the loop ends instead.
    exit(0);
    return {};
}

Result<void> HeadlessBackend::writeClipboardText(const std::string& text) {
    std::lock_guard lock(mutex_);
    record_.clipboard.push_back(text);
    return {};
}

Result<void> HeadlessBackend::openUri(const std::string& uri) {
    std::lock_guard lock(mutex_);
    if (failOpen_)
        return failure(shellError(*failOpen_));
    record_.openedUris.push_back(uri);
    return {};
}

void HeadlessBackend::deliverEvent(std::vector<EventDelivery> targets, EventText event) {
    // Read once per emission, as a page reads it once per frame.
    const Json parsed = Json::parse(*event);
    {
        std::lock_guard lock(mutex_);
        for (const auto& target : targets) {
            // Targets whose document the backend no longer has are skipped.
            if (!documents_.count(target.document))
                continue;
            deliveries_.push_back(Delivery{target.document, target.handler, parsed, event});
        }
    }
    // Wakes waitForDeliveries.
    changed_.notify_all();
}

void HeadlessBackend::setMonitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void HeadlessBackend::failNextCreate(std::string description) {
    std::lock_guard lock(mutex_);
    failCreate_ = std::move(description);
}

void HeadlessBackend::launchWithUrls(std::vector<std::string> texts) {
    std::lock_guard lock(mutex_);
    launchUrls_ = std::move(texts);
}

void HeadlessBackend::failOpenUri(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failOpen_ = std::move(description);
}

void HeadlessBackend::failRestart(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failRestart_ = std::move(description);
}

void HeadlessBackend::failFullSizeContent(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    failFullSize_ = std::move(description);
}

bool HeadlessBackend::waitUntilRunning() const {
    std::unique_lock lock(mutex_);
    // True once the loop has started, even if it has ended since.
    return changed_.wait_for(lock, kDeadline, [&] { return running_ || ended_; });
}

void HeadlessBackend::onMain(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // The promise lives only in the queued work: work the loop drops breaks
    // it, which ends the wait at once.
    (void)post([work = std::move(work), done = std::move(done)] {
        work();
        done->set_value();
    });
    // The status is ignored: this returns after the work ran, after it was dropped, or after the
    // deadline. Called on the loop's own thread, it holds the loop for the whole deadline.
    future.wait_for(kDeadline);
}

DocumentId HeadlessBackend::openDocument(const std::string& webviewLabel, const Origin& origin) {
    DocumentId id;
    {
        std::lock_guard lock(mutex_);
        // Allocated at call time under the lock; the document itself exists only once the loop has
        // run the work below.
        id = nextDocument_++;
    }
    onMain([this, id, webviewLabel, origin] {
        {
            std::lock_guard lock(mutex_);
            // Stored before the host hears of it, so a call sent right after finds the document's
            // label and origin.
            documents_[id] = Document{webviewLabel, origin};
        }
        host_->documentCreated(id, webviewLabel, origin);
    });
    return id;
}

DocumentId HeadlessBackend::navigate(DocumentId document, const Origin& origin) {
    std::string label;
    {
        std::lock_guard lock(mutex_);
        auto it = documents_.find(document);
        // An unknown document leaves the label empty, so the new document opens under an empty
        // label.
        if (it != documents_.end())
            label = it->second.webviewLabel;
    }
    // The old document is gone before the new one is made, and the new one gets a fresh id.
    closeDocument(document);
    return openDocument(label, origin);
}

void HeadlessBackend::closeDocument(DocumentId document) {
    onMain([this, document] {
        {
            std::lock_guard lock(mutex_);
            documents_.erase(document);
        }
        // The host is told even when the id was unknown.
        host_->documentGone(document);
    });
}

void HeadlessBackend::endPage(const std::string& webviewLabel, PageEnd end) {
    onMain([this, webviewLabel, end] {
        std::vector<DocumentId> gone;
        {
            std::lock_guard lock(mutex_);
            gone = forgetDocumentsOf(webviewLabel);
        }
        // Every document in the view is reported gone before pageEnded.
        for (auto document : gone)
            host_->documentGone(document);
        host_->pageEnded(webviewLabel, end);
    });
}

std::future<std::optional<HeadlessBackend::Reply>> HeadlessBackend::invoke(
    DocumentId document, const std::string& command, InvokeBody body,
    std::optional<std::string> windowLabel) {
    return send(document, command, std::move(body), nullptr, std::move(windowLabel));
}

std::future<std::optional<HeadlessBackend::Reply>> HeadlessBackend::invokeArrived(
    DocumentId document, const std::string& command,
    std::shared_ptr<const ArrivedArguments> arguments, std::optional<std::string> windowLabel) {
    // An arrived call carries its arguments separately, with a null JSON body.
    return send(document, command, Json(), std::move(arguments), std::move(windowLabel));
}

std::future<std::optional<HeadlessBackend::Reply>> HeadlessBackend::send(
    DocumentId document, const std::string& command, InvokeBody body,
    std::shared_ptr<const ArrivedArguments> arguments, std::optional<std::string> windowLabel) {
    // Settles the page's promise once: with the answer, or with none when
    // the reply is dropped (its last copy goes without being called).
    struct Pending {
        std::promise<std::optional<Reply>> promise;
        bool settled = false;
        void settle(std::optional<Reply> reply) {
            // The first reply wins; later ones are ignored.
            if (settled)
                return;
            settled = true;
            promise.set_value(std::move(reply));
        }
        // Runs when the last copy of the reply function goes, so a reply that is never called
        // still ends the wait, with no answer.
        ~Pending() { settle(std::nullopt); }
    };
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    std::string webview;
    {
        std::lock_guard lock(mutex_);
        auto it = documents_.find(document);
        // An unknown document gets an empty web view label.
        webview = it == documents_.end() ? "" : it->second.webviewLabel;
    }
    PageCall call;
    call.command = command;
    call.body = std::move(body);
    call.arrived = std::move(arguments);
    // An explicit windowLabel overrides both the window and the web view label; otherwise both are
    // the document's view.
    call.windowLabel = windowLabel.value_or(webview);
    call.webviewLabel = windowLabel.value_or(webview);
    call.document = document;
    // One mutex per call serializes concurrent invocations of its reply, so the settled check and
    // set do not race.
    auto state = std::make_shared<std::mutex>();
    call.reply = [this, pending, document, state](bool ok, Json value) {
        std::lock_guard lock(*state);
        bool alive;
        {
            std::lock_guard backendLock(mutex_);
            // A reply that arrives after its document went settles with no answer, the same as a
            // dropped one.
            alive = documents_.count(document) > 0;
        }
        if (alive)
            pending->settle(Reply{ok, std::move(value)});
        else
            pending->settle(std::nullopt);
    };
    // The core fixes the origin per document; the call carries the one the
    // document was made with.
    auto shared = std::make_shared<PageCall>(std::move(call));
    // Goes through enqueue, so after exit the work and its reply are dropped and the future
    // resolves to nullopt.
    enqueue([this, shared, document] {
        PageCall c = std::move(*shared);
        {
            std::lock_guard lock(mutex_);
            auto it = documents_.find(document);
            // The origin is read on the loop at delivery time, not at send; an unknown document
            // gets the opaque origin.
            c.origin = it == documents_.end() ? Origin::opaqueOrigin() : it->second.origin;
        }
        host_->pageCall(std::move(c));
    });
    return future;
}

std::optional<HeadlessBackend::Reply> HeadlessBackend::call(
    DocumentId document, const std::string& command, InvokeBody body,
    std::optional<std::string> windowLabel) {
    auto future = invoke(document, command, std::move(body), std::move(windowLabel));
    // A timeout also gives nullopt, the same as a dropped reply.
    if (future.wait_for(kDeadline) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

void HeadlessBackend::userCloses(const std::string& label) {
    enqueue([this, label] {
        Window* window = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            // Closing a window that is already gone does nothing.
            if (it == windows_.end())
                return;
            window = it->second;
        }
        // Destroyed only if the host agrees; destroy reports the documents gone and then the
        // window destroyed.
        if (host_->closeRequested(label))
            window->destroy();
    });
}

void HeadlessBackend::handOverUrls(std::vector<std::string> texts) {
    enqueue([this, texts = std::move(texts)] { host_->openedUrls(texts); });
}

void HeadlessBackend::relaunch() {
    enqueue([this] { host_->reopen(); });
}

void HeadlessBackend::userQuits(int code) {
    enqueue([this, code] {
        // Exits only if the host agrees.
        if (host_->exitRequested(code))
            exit(code);
    });
}

std::vector<HeadlessBackend::Delivery> HeadlessBackend::deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

bool HeadlessBackend::waitForDeliveries(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // Counts every delivery since the start, not only new ones.
    return changed_.wait_for(lock, kDeadline, [&] { return deliveries_.size() >= count; });
}

HeadlessBackend::Record HeadlessBackend::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

}  // namespace platform::shell
