#include "platform/shell/gtk/PageTransport.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/shell/CallLimits.hpp"
#include "platform/shell/gtk/BridgeProtocol.hpp"
#include "platform/shell/gtk/GtkInternal.hpp"

namespace platform::shell::gtk {

namespace {

// Every transport of the process draws from here, so an id is never used
// twice. Main thread.
DocumentId newDocumentId() {
    static DocumentId last = 0;
    return ++last;
}

}  // namespace

struct CallReply::State {
    WebKitUserMessage* message = nullptr;  // owned; released on the main thread
    std::weak_ptr<MainLoopQueue> queue;
    std::atomic<bool> answered{false};

    // Any thread. The message is let go of on the main thread, as the reply
    // is sent. When the loop has ended nothing sends it any more, and the
    // message stays with the process rather than be released off the loop.
    void send(bool ok, std::string json) {
        WebKitUserMessage* held = g_steal_pointer(&message);
        auto loop = queue.lock();
        if (!loop)
            return;
        (void)loop->post([held, ok, json = std::move(json)] {
            g_autoptr(WebKitUserMessage) owned = held;
            webkit_user_message_send_reply(
                owned,
                webkit_user_message_new(protocol::kInvoke,
                                        g_variant_new(protocol::kReplyFormat, ok, json.c_str())));
        });
    }

    void answer(bool ok, std::string json) {
        if (!answered.exchange(true))
            send(ok, std::move(json));
    }

    ~State() {
        // Nobody answered: the page must not wait for ever.
        if (!answered.exchange(true))
            send(false, "\"the call was not answered\"");
    }
};

CallReply CallReply::forMessage(WebKitUserMessage* message, std::weak_ptr<MainLoopQueue> queue) {
    CallReply reply;
    reply.state_ = std::make_shared<State>();
    reply.state_->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
    reply.state_->queue = std::move(queue);
    return reply;
}

void CallReply::resolve(std::string json) const {
    if (state_)
        state_->answer(true, std::move(json));
}

void CallReply::reject(std::string json) const {
    if (state_)
        state_->answer(false, std::move(json));
}

bool CallReply::answered() const {
    return !state_ || state_->answered.load();
}

void PageTransport::setUpContext(WebKitWebContext* context, const std::string& extensionDirectory) {
    struct Setup {
        std::string directory;
    };
    auto* setup = new Setup{extensionDirectory};
    g_signal_connect_data(
        context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer data) {
            const auto* s = static_cast<const Setup*>(data);
            webkit_web_context_set_web_extensions_directory(ctx, s->directory.c_str());
            webkit_web_context_set_web_extensions_initialization_user_data(
                ctx, g_variant_new(protocol::kInitFormat, protocol::kVersion));
        }),
        setup, [](gpointer data, GClosure*) { delete static_cast<Setup*>(data); }, GConnectFlags{});
}

std::string PageTransport::defaultExtensionDirectory(const std::string& programDirectory) {
    std::string beside = programDirectory + "/webext";
    if (g_file_test((beside + "/" ZP_WEB_EXTENSION_FILE).c_str(), G_FILE_TEST_IS_REGULAR))
        return beside;
    return ZP_WEB_EXTENSION_BUILD_DIR;
}

PageTransport::PageTransport(WebKitWebView* view, std::shared_ptr<MainLoopQueue> queue,
                             Handlers handlers)
    : view_(view), queue_(std::move(queue)), handlers_(std::move(handlers)) {
    messageHandler_ = g_signal_connect(view_, "user-message-received", G_CALLBACK(onMessage), this);
    terminatedHandler_ =
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onTerminated), this);
}

PageTransport::~PageTransport() {
    g_signal_handler_disconnect(view_, messageHandler_);
    g_signal_handler_disconnect(view_, terminatedHandler_);
}

const DocumentId* PageTransport::current(const FrameRef& frame) const {
    auto it = std::find_if(documents_.begin(), documents_.end(),
                           [&](const Document& d) { return d.frame == frame; });
    return it == documents_.end() ? nullptr : &it->id;
}

void PageTransport::forget(std::uint64_t frame) {
    auto it = std::find_if(documents_.begin(), documents_.end(),
                           [&](const Document& d) { return d.frame.frame == frame; });
    if (it == documents_.end())
        return;
    const DocumentId gone = it->id;
    documents_.erase(it);
    if (handlers_.documentGone)
        handlers_.documentGone(gone);
}

void PageTransport::forgetAll() {
    auto gone = std::exchange(documents_, {});
    if (handlers_.documentGone) {
        for (const auto& document : gone)
            handlers_.documentGone(document.id);
    }
}

void PageTransport::onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer data) {
    auto* self = static_cast<PageTransport*>(data);
    self->forgetAll();
    if (self->handlers_.terminated)
        self->handlers_.terminated(reason);
}

gboolean PageTransport::onMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<PageTransport*>(data);
    const char* name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto is = [&](const char* format) {
        return parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(format));
    };

    if (g_strcmp0(name, protocol::kDocument) == 0) {
        if (!is(protocol::kDocumentFormat))
            return TRUE;
        FrameRef frame;
        const char* origin = nullptr;
        gboolean mainFrame = FALSE;
        g_variant_get(parameters, protocol::kDocumentRead, &frame.frame, &frame.document, &origin,
                      &mainFrame);
        // A new main document takes every frame of the old one with it.
        if (mainFrame) {
            self->forgetAll();
        } else {
            self->forget(frame.frame);
        }
        const DocumentId id = newDocumentId();
        self->documents_.push_back(Document{frame, id});
        if (self->handlers_.documentCreated)
            self->handlers_.documentCreated(id, origin, mainFrame);
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kFrameGone) == 0) {
        if (!is(protocol::kFrameGoneFormat))
            return TRUE;
        guint64 frame = 0;
        g_variant_get(parameters, protocol::kFrameGoneFormat, &frame);
        self->forget(frame);
        return TRUE;
    }
    if (g_strcmp0(name, protocol::kInvoke) != 0)
        return FALSE;

    CallReply reply = CallReply::forMessage(message, self->queue_);
    if (!is(protocol::kInvokeFormat)) {
        reply.reject("\"malformed call\"");
        return TRUE;
    }
    PageCall call;
    FrameRef from;
    const char* origin = nullptr;
    gboolean mainFrame = FALSE, raw = FALSE;
    g_autoptr(GVariant) command = nullptr;
    g_autoptr(GVariant) json = nullptr;
    g_autoptr(GVariant) bytes = nullptr;
    g_variant_get(parameters, protocol::kInvokeRead, &from.frame, &from.document, &origin,
                  &mainFrame, &command, &raw, &json, &bytes);
    call.origin = origin;
    call.mainFrame = mainFrame;
    // Bytes, not a C string: a name that holds a NUL stays whole. The
    // extension never sends a longer name than the limit; one byte past it
    // is enough for the core to refuse it.
    gsize length = 0;
    const auto* commandData =
        static_cast<const char*>(g_variant_get_fixed_array(command, &length, 1));
    call.command.assign(commandData ? commandData : "",
                        std::min<gsize>(length, kMaxCommandNameBytes + 1));
    call.raw = raw;
    // Shared with whoever answers the call, on any thread: the last holder lets it go.
    call.arguments =
        std::shared_ptr<GVariant>(g_steal_pointer((raw ? &bytes : &json)), g_variant_unref);
    // A call from a document that has gone is never answered into its frame's
    // new document; the web process drops whatever we say.
    const DocumentId* document = self->current(from);
    if (!document) {
        reply.reject("\"the calling document has gone\"");
        return TRUE;
    }
    call.document = *document;
    if (!self->handlers_.call) {
        reply.reject("\"no command handler\"");
        return TRUE;
    }
    self->handlers_.call(std::move(call), std::move(reply));
    return TRUE;
}

void PageTransport::sendEvent(const EventText& event, const std::vector<EventDelivery>& targets) {
    g_auto(GVariantBuilder) builder{};
    g_variant_builder_init(&builder, G_VARIANT_TYPE(protocol::kEventTargetsFormat));
    bool any = false;
    for (const auto& target : targets) {
        auto document = std::find_if(documents_.begin(), documents_.end(),
                                     [&](const Document& d) { return d.id == target.document; });
        if (document == documents_.end())
            continue;
        g_variant_builder_add(&builder, protocol::kEventTargetFormat, document->frame.frame,
                              document->frame.document, target.handler);
        any = true;
    }
    if (!any)
        return;
    // The string value over the emission's own text, its terminating NUL
    // included, which lives as long as the message needs it.
    auto* held = new EventText(event);
    GBytes* bytes = g_bytes_new_with_free_func(
        (*held)->c_str(), (*held)->size() + 1,
        [](gpointer text) { delete static_cast<EventText*>(text); }, held);
    GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
    g_bytes_unref(bytes);
    GVariant* parameters =
        g_variant_new(protocol::kEventBuild, text, g_variant_builder_end(&builder));
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(protocol::kEvent, parameters), nullptr, nullptr, nullptr);
}

}  // namespace platform::shell::gtk
