#pragma once

// The shell's core: what the handle, the windows and the dispatcher share.
// Private to platform/shell.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <typeindex>

#include "platform/shell/Shell.hpp"

namespace platform::shell {

struct ShellWindow::Slot {
    enum class State { pending, live, destroyed };
    explicit Slot(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::atomic<State> state{State::pending};
    std::unique_ptr<BackendWindow> native;  // main thread only
};

class ShellCore : public BackendHost, public std::enable_shared_from_this<ShellCore> {
  public:
    ShellCore(Context context, std::unique_ptr<Backend> backend);

    // BackendHost
    void started() override;
    void documentCreated(DocumentId document, const std::string& webviewLabel,
                         const Origin& origin) override;
    void documentGone(DocumentId document) override;
    void pageCall(PageCall call) override;
    bool closeRequested(const std::string& label) override;
    void windowFocused(const std::string& label, bool focused) override;
    void windowMoved(const std::string& label, PhysicalPosition position) override;
    void windowResized(const std::string& label, PhysicalSize size) override;
    void windowDestroyed(const std::string& label) override;
    void openedUrls(std::vector<std::string> texts) override;
    void reopen() override;
    bool exitRequested(int code) override;

    ShellHandle handle() { return ShellHandle(shared_from_this()); }

    // Windows.
    Result<ShellWindow> buildWindow(WebviewWindowSpec spec);
    std::optional<ShellWindow> findWindow(const std::string& label);
    std::vector<ShellWindow> allWindows();
    Result<void> destroyWindow(const std::shared_ptr<ShellWindow::Slot>& slot);
    Result<void> requestClose(const std::shared_ptr<ShellWindow::Slot>& slot);
    ShellWindow windowOf(std::shared_ptr<ShellWindow::Slot> slot) {
        return ShellWindow(shared_from_this(), std::move(slot));
    }

    // Events.
    Result<void> emit(const std::optional<std::string>& targetLabel, const std::string& event,
                      const Json& payload);
    std::uint64_t listenPage(DocumentId document, const std::string& webviewLabel,
                             const std::string& event, std::uint64_t handler);
    bool unlistenPage(DocumentId document, std::uint64_t id);
    std::uint64_t listenNative(const std::string& event, std::function<void(const Json&)> handler);
    void unlistenNative(std::uint64_t id);

    // Resources that pages may release by id.
    std::uint64_t addResource(std::shared_ptr<void> resource);
    bool closeResource(std::uint64_t id);

    void restartNow();
    // To the error reporter, or to standard error when none is set.
    void reportError(const std::string& message);
    void setErrorReporter(ErrorReporter reporter);
    void runEvent(const RunEvent& event);
    // Routes an accepted call whose arguments are read. Main thread.
    void dispatch(Invoke& call);

    // Set at build.
    const Context context;
    const std::unique_ptr<Backend> backend;
    CommandHandler handler;
    std::vector<WindowEventListener> windowListeners;
    std::vector<std::unique_ptr<Plugin>> plugins;
    SetupHook setup;
    std::filesystem::path installLocation;
    // Set by run.
    RunEventCallback runCallback;

    std::atomic<LevelFilter> logLevel{LevelFilter::off};
    std::atomic<bool> loopEnded{false};
    std::atomic<bool> hasStarted{false};

    std::mutex stateMutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

  private:
    Result<void> createNow(const std::shared_ptr<ShellWindow::Slot>& slot,
                           const WebviewWindowSpec& spec);
    void forgetSlot(const std::shared_ptr<ShellWindow::Slot>& slot);
    void windowEvent(const std::string& label, const WindowEvent& event);
    bool handleCorePlugin(const std::string& plugin, const std::string& command, Invoke& call);

    std::mutex windowsMutex_;
    std::map<std::string, std::shared_ptr<ShellWindow::Slot>> windows_;

    struct Document {
        std::string webviewLabel;
        Origin origin;
        std::vector<Answerer> pending;
    };
    struct PageListener {
        DocumentId document;
        std::string webviewLabel;
        std::string event;
        std::uint64_t handler;
    };
    struct NativeListener {
        std::string event;
        std::shared_ptr<std::function<void(const Json&)>> handler;
    };
    std::mutex eventsMutex_;
    std::map<DocumentId, Document> documents_;
    std::map<std::uint64_t, PageListener> pageListeners_;  // by id: emission follows listen order
    std::map<std::uint64_t, NativeListener> nativeListeners_;
    std::uint64_t nextListener_ = 1;
    // Held across one emission's deliveries, so that every listener sees the
    // emissions of all threads in one order.
    std::recursive_mutex emitMutex_;

    std::vector<std::shared_ptr<BackendWindow>> graveyard_;  // main thread

    std::mutex reporterMutex_;
    std::shared_ptr<const ErrorReporter> errorReporter_;

    // Accepted calls of one window in the order they came, each waiting until
    // its arguments are read (large ones are read on a worker). Main thread.
    struct Arrival {
        Invoke call;
        std::shared_ptr<const ArrivedArguments> arrived;
        std::optional<std::string> unreadable;  // the rejection text
        bool ready = false;
        bool readOffLoop = false;
    };
    void readArguments(Arrival& arrival);
    void dispatchArrived(const std::string& windowLabel);
    std::map<std::string, std::deque<std::shared_ptr<Arrival>>> arrivals_;

    std::mutex resourcesMutex_;
    std::map<std::uint64_t, std::shared_ptr<void>> resources_;
    std::uint64_t nextResource_ = 1;

    friend class CorePlugins;
};

// "Command NAME not found".
std::string commandNotFound(const std::string& command);
// Event names: letters, digits, '-', '/', ':' and '_'.
bool validEventName(const std::string& name);
bool validLabel(const std::string& label);

}  // namespace platform::shell
