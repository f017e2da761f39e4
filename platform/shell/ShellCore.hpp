#pragma once

// The shell's core: what the handle, the windows and the dispatcher share.
// Private to platform/shell. It carries out the backend's reports through
// parts that each keep their own facts behind their own lock: the windows,
// the documents, the events, the calls (with the plugins) and the resources.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/CommandRouter.hpp"
#include "platform/shell/DocumentTable.hpp"
#include "platform/shell/EventBus.hpp"
#include "platform/shell/Guarded.hpp"
#include "platform/shell/PageReloads.hpp"
#include "platform/shell/ResourceTable.hpp"
#include "platform/shell/Shell.hpp"
#include "platform/shell/WindowRegistry.hpp"

namespace platform::shell {

class ShellCore : public BackendHost, public std::enable_shared_from_this<ShellCore> {
  public:
    // What the builder gathered.
    struct Parts {
        CommandHandler handler;
        std::vector<WindowEventListener> windowListeners;
        std::vector<std::unique_ptr<Plugin>> plugins;
        SetupHook setup;
        std::filesystem::path installLocation;
    };
    ShellCore(Context context, std::unique_ptr<Backend> backend, Parts parts);

    // BackendHost
    void started() override;
    void documentCreated(DocumentId document, const std::string& webviewLabel,
                         const Origin& origin) override;
    void documentGone(DocumentId document) override;
    void pageCall(PageCall call) override;
    void pageEnded(const std::string& webviewLabel, PageEnd end) override;
    bool closeRequested(const std::string& label) override;
    void windowFocused(const std::string& label, bool focused) override;
    void windowMoved(const std::string& label, PhysicalPosition position) override;
    void windowResized(const std::string& label, PhysicalSize size) override;
    void windowDestroyed(const std::string& label) override;
    void openedUrls(std::vector<std::string> texts) override;
    void reopen() override;
    bool exitRequested(int code) override;

    // Runs the loop on the calling thread until it ends; returns its exit code.
    int run(RunEventCallback callback);

    ShellHandle handle() { return ShellHandle(shared_from_this()); }
    const Context& context() const { return context_; }
    // Any thread.
    Backend& backend() const { return *backend_; }
    const std::filesystem::path& installLocation() const { return installLocation_; }
    // Any thread. True once the loop has ended (or failed).
    bool loopEnded() const { return loopEnded_; }
    LevelFilter logLevel() const { return logLevel_; }
    void setLogLevel(LevelFilter level) { logLevel_ = level; }

    DocumentTable& documents() { return documents_; }
    EventBus& events() { return events_; }
    ResourceTable& resources() { return resources_; }
    CommandRouter& router() { return router_; }

    // Windows.
    Result<ShellWindow> buildWindow(WebviewWindowSpec spec);
    std::optional<ShellWindow> findWindow(const std::string& label);
    std::vector<ShellWindow> allWindows();
    Result<void> destroyWindow(const WindowSlot& slot);
    Result<void> requestClose(const WindowSlot& slot);

    // Any thread. An error for a bad event name or once the loop has ended.
    Result<void> emit(const std::optional<std::string>& targetLabel, const std::string& event,
                      const Json& payload);
    Result<void> emitJsonText(const std::optional<std::string>& targetLabel,
                              const std::string& event, std::string_view payloadJson);

    void restartNow();
    // To the error reporter, or to standard error when none is set.
    void reportError(const std::string& message);
    void setErrorReporter(ErrorReporter reporter);

  private:
    // Whether `event` may be emitted now.
    Result<void> emittable(const std::string& event) const;
    ShellWindow windowOf(WindowSlot slot) {
        return ShellWindow(shared_from_this(), std::move(slot));
    }
    void runEvent(const RunEvent& event);
    Result<void> createNow(const WindowSlot& slot, const WebviewWindowSpec& spec);
    void windowEvent(const std::string& label, const WindowEvent& event);
    // Loads the window's page again from the main queue, after `wait`.
    void reloadPage(const WindowSlot& slot, PageReloads::Clock::duration wait);

    const Context context_;
    const std::unique_ptr<Backend> backend_;
    CommandRouter router_;
    const std::vector<WindowEventListener> windowListeners_;
    const SetupHook setup_;
    const std::filesystem::path installLocation_;
    // Set by run before the loop starts; read on the main thread.
    RunEventCallback runCallback_;

    std::atomic<LevelFilter> logLevel_{LevelFilter::off};
    std::atomic<bool> loopEnded_{false};
    std::atomic<bool> hasStarted_{false};

    WindowRegistry windows_;
    DocumentTable documents_;
    EventBus events_;
    Guarded<std::shared_ptr<const ErrorReporter>> errorReporter_;
    ResourceTable resources_;
    PageReloads pageReloads_;  // main thread
};

// Anything asked of the loop once it has ended.
Error loopGone();
// "Command NAME not found".
std::string commandNotFound(const std::string& command);
// Event names: letters, digits, '-', '/', ':' and '_'.
bool validEventName(const std::string& name);
bool validLabel(const std::string& label);

}  // namespace platform::shell
