#pragma once

// The shell's end of the page transport: receives the calls that frames make
// through window.__zephandorBridge, hands out one-shot replies, delivers
// events to listening frames, and says when a frame's document has gone.
// It is the one place that knows which of the web process's frame documents
// each of the shell's DocumentIds is.
//
// Thread contract: a PageTransport is made, used and destroyed on the GTK main
// thread. A CallReply may be answered (or dropped) from any thread; the answer
// is sent from the main thread, through the backend's MainLoopQueue, so that
// it reaches the page after whatever was posted to the loop before it.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/Backend.hpp"

namespace platform::shell::gtk {

class MainLoopQueue;

// One document of one frame. The web process never reuses a document id, so a
// FrameRef names a single page document; a reload or navigation gives a new one.
struct FrameRef {
    std::uint64_t frame = 0;
    std::uint64_t document = 0;
    friend bool operator==(const FrameRef&, const FrameRef&) = default;
};

struct PageCall {
    DocumentId document = 0;  // the calling one, current in its frame
    // The origin of the calling document as the web process saw it when the
    // document's window was made ("null" for an opaque origin).
    std::string origin;
    bool mainFrame = false;
    std::string command;
    // As the message brought them, unread and uncopied: a raw byte body
    // ("ay") or the JSON text of the arguments ("s").
    bool raw = false;
    std::shared_ptr<GVariant> arguments;
};

// Answers one call once. Copies share the call: the first answer wins and the
// rest are ignored. Dropping every copy unanswered rejects the call.
class CallReply {
  public:
    CallReply() = default;
    void resolve(std::string json) const;  // json: the answer's JSON text
    void reject(std::string json) const;   // json: the error's JSON text
    bool answered() const;

    // REQUIRES: main thread; takes a reference on `message`. The answer is
    // posted to `queue`; once the queue is closed or gone it is dropped.
    static CallReply forMessage(WebKitUserMessage* message, std::weak_ptr<MainLoopQueue> queue);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

class PageTransport {
  public:
    struct Handlers {
        std::function<void(PageCall, CallReply)> call;
        // A frame's new document, with an id never used before in this
        // process, before any call from it. `origin` as for PageCall.
        std::function<void(DocumentId, const std::string& origin, bool mainFrame)> documentCreated;
        // A document whose frame got a new document, went away, or whose web
        // process ended, or whose web view is going. Its listeners are gone.
        std::function<void(DocumentId)> documentGone;
        // The web view's web process ended; its documents were reported
        // gone just before.
        std::function<void(WebKitWebProcessTerminationReason)> terminated;
    };

    // Points `context` at the extension folder. REQUIRES: main thread, before
    // the context starts its first web process.
    static void setUpContext(WebKitWebContext* context, const std::string& extensionDirectory);

    // The extension folder of this build: beside the running program when it
    // is there, else the build tree's.
    static std::string defaultExtensionDirectory(const std::string& programDirectory);

    // Answers go to the page through `queue`, the loop's one ordered way in.
    PageTransport(WebKitWebView* view, std::shared_ptr<MainLoopQueue> queue, Handlers handlers);
    ~PageTransport();
    PageTransport(const PageTransport&) = delete;
    PageTransport& operator=(const PageTransport&) = delete;

    // Calls each target's handler with the JSON value `event`, in the
    // targets' order, in one message for all of them. Targets whose document
    // is not a current one of this web view are skipped. The message holds
    // `event` itself rather than a copy of its text.
    void sendEvent(const EventText& event, const std::vector<EventDelivery>& targets);

    // The web view is going: each of its documents is reported gone.
    void forgetAll();

  private:
    static gboolean onMessage(WebKitWebView*, WebKitUserMessage*, gpointer self);
    static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    void forget(std::uint64_t frame);
    // The current document `frame` names, if it is one.
    const DocumentId* current(const FrameRef& frame) const;

    WebKitWebView* view_;
    std::shared_ptr<MainLoopQueue> queue_;
    Handlers handlers_;
    struct Document {
        FrameRef frame;
        DocumentId id;
    };
    std::vector<Document> documents_;  // the current document of each live frame
    gulong messageHandler_ = 0;
    gulong terminatedHandler_ = 0;
};

}  // namespace platform::shell::gtk
