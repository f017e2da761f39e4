#pragma once

// The headless backend: the same core without a display. Its main loop is a
// queue served by whichever thread calls run(); fake windows keep their
// geometry and flags; a fake page makes calls with any window label and
// origin and records what reaches it. For tests only.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell/Backend.hpp"

namespace platform::shell {

class HeadlessBackend : public Backend {
  public:
    struct Delivery {
        DocumentId document;
        std::uint64_t handler;
        Json event;
        EventText text;  // the emission's, shared by all of its deliveries
    };
    struct Reply {
        bool ok = false;
        Json value;
    };
    struct Record {
        std::vector<std::string> openedUris;
        std::vector<std::string> clipboard;
        std::vector<std::pair<std::string, std::vector<std::string>>> restarts;
        int hides = 0;
        int shows = 0;
        std::vector<std::string> created;    // labels, in creation order
        std::vector<std::string> destroyed;  // labels
        std::vector<WebviewWindowSpec> specs;
        std::vector<std::string> materials;  // labels, each time the material was applied
        std::vector<std::string>
            fullSizeContent;  // labels, each time the content was let under the title bar
        std::vector<std::string> reloads;  // labels, each time a page was loaded again
    };

    HeadlessBackend();
    ~HeadlessBackend() override;

    // Backend
    int run(BackendHost& host) override;
    void exit(int code) override;
    bool post(std::function<void()> work) override;
    bool isMainThread() const override;
    Result<std::unique_ptr<BackendWindow>> createWindow(const WebviewWindowSpec& spec) override;
    std::vector<Monitor> availableMonitors() const override;
    std::optional<Monitor> primaryMonitor() const override;
    Result<void> hideApplication() override;
    Result<void> showApplication() override;
    Result<void> restart(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) override;
    Result<void> writeClipboardText(const std::string& text) override;
    Result<void> openUri(const std::string& uri) override;
    void deliverEvent(std::vector<EventDelivery> targets, EventText event) override;

    // --- Scripting (any thread) ---

    void setMonitors(std::vector<Monitor> monitors);
    // Install the native layer's main-loop hook while run() serves the loop.
    void installDispatchHook(bool on) { installHook_ = on; }
    // The next createWindow fails with this text.
    void failNextCreate(std::string description);
    void failOpenUri(std::optional<std::string> description);
    // Restarting fails with this text (none: the loop ends as if replaced).
    void failRestart(std::optional<std::string> description);
    // Letting content under the title bar fails with this text (none: works).
    void failFullSizeContent(std::optional<std::string> description);
    // A cold start through a link: run() hands these over before the
    // configured windows exist.
    void launchWithUrls(std::vector<std::string> texts);

    // A document in `webviewLabel`'s web view, of `origin`. Created on the
    // main loop; returns once the core knows it.
    DocumentId openDocument(const std::string& webviewLabel, const Origin& origin);
    // The document is replaced by a new one (a reload or navigation to `origin`).
    DocumentId navigate(DocumentId document, const Origin& origin);
    void closeDocument(DocumentId document);
    // The web process of `webviewLabel`'s web view ends: its documents go,
    // then the core hears why. Returns once the core has taken the report.
    void endPage(const std::string& webviewLabel, PageEnd end);

    // A call from `document` (whose window label it carries, unless given).
    // The future holds none when the call was dropped unanswered.
    std::future<std::optional<Reply>> invoke(DocumentId document, const std::string& command,
                                             InvokeBody body,
                                             std::optional<std::string> windowLabel = std::nullopt);
    // A call whose arguments arrive unread, as a real page's do: the core
    // reads them from `arguments` only once it has accepted the call.
    std::future<std::optional<Reply>> invokeArrived(
        DocumentId document, const std::string& command,
        std::shared_ptr<const ArrivedArguments> arguments,
        std::optional<std::string> windowLabel = std::nullopt);
    // invoke() and wait (generously) for the answer; none if dropped.
    std::optional<Reply> call(DocumentId document, const std::string& command,
                              InvokeBody body = Json::object(),
                              std::optional<std::string> windowLabel = std::nullopt);

    // The user clicks a window's close button / hands over URLs / relaunches.
    void userCloses(const std::string& label);
    void handOverUrls(std::vector<std::string> texts);
    void relaunch();
    void userQuits(int code = 0);

    std::vector<Delivery> deliveries() const;
    // Waits until `count` deliveries were recorded (or a generous deadline).
    bool waitForDeliveries(std::size_t count) const;
    Record record() const;

    // Runs `work` on the main loop and waits for it.
    void onMain(std::function<void()> work);
    bool waitUntilRunning() const;

  private:
    class Window;
    void enqueue(std::function<void()> work);
    std::future<std::optional<Reply>> send(DocumentId document, const std::string& command,
                                           InvokeBody body,
                                           std::shared_ptr<const ArrivedArguments> arguments,
                                           std::optional<std::string> windowLabel);
    void destroyWindow(const std::string& label);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool ended_ = false;
    std::optional<int> exitCode_;
    std::thread::id mainThread_;
    BackendHost* host_ = nullptr;
    bool installHook_ = false;
    std::optional<std::vector<std::string>> launchUrls_;

    std::vector<Monitor> monitors_;
    std::optional<std::string> failCreate_;
    std::optional<std::string> failOpen_;
    std::optional<std::string> failRestart_;
    std::optional<std::string> failFullSize_;
    Record record_;
    std::vector<Delivery> deliveries_;
    // The fake page's own documents, as the web process keeps its frames'
    // in the real backend: the core is told of documents, never asked, so
    // the page knows which web view each is in and its origin, to stamp its
    // calls, to end them with their window, and to drop what reaches one
    // that is gone.
    struct Document {
        std::string webviewLabel;
        Origin origin;
    };
    std::map<DocumentId, Document> documents_;
    // Drops the documents of that web view and names them. REQUIRES: mutex_ held.
    std::vector<DocumentId> forgetDocumentsOf(const std::string& webviewLabel);
    std::map<std::string, Window*> windows_;
    DocumentId nextDocument_ = 1;
};

}  // namespace platform::shell
