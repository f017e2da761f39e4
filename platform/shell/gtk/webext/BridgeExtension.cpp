// The shell's web-process extension: gives every frame of every page its
// transport, window.__zephandorBridge, and carries its calls to the shell.
//
// Why in the web process: only here is the frame that makes a call known for
// certain. The origin a call carries is read from the frame's own new window
// object when WebKit announces it ("window-object-cleared"), before any script
// of that document has run, so a page cannot make its frame claim another
// origin. Calls travel as user messages, not as network loads, so a page's
// content-security policy has nothing to block.
//
// Everything here runs on the web process's main thread.

#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/shell/CallLimits.hpp"
#include "platform/shell/gtk/BridgeProtocol.hpp"
#include "platform/shell/gtk/GObjectPtr.hpp"
#include "platform/shell/gtk/webext/BridgeShim.hpp"

namespace protocol = platform::shell::gtk::protocol;
namespace shell = platform::shell;
using platform::shell::gtk::webext::kBridgeShim;

namespace {

// A value kept beyond the call that made it: a frame's dispatch, a call's
// promise functions.
using OwnedValue = platform::shell::gtk::GObjectPtr<JSCValue>;

// One document of one frame: where its events go, and who it is.
struct FrameState {
    guint64 document = 0;
    guint64 pageId = 0;
    OwnedValue dispatch;
    bool watched = false;  // a weak reference tells us when the frame goes
};

// What the native function behind `post` knows of its frame, fixed when the
// window object was made.
struct CallSite {
    guint64 pageId;
    guint64 frameId;
    guint64 document;
    std::string origin;
    bool mainFrame;
};

// One call waiting for the shell's answer.
struct PendingCall {
    guint64 frameId;
    guint64 document;
    OwnedValue resolve;
    OwnedValue reject;
};

WebKitWebExtension* gExtension = nullptr;
// Never destroyed, as the values it holds: the web process may end with frames
// alive, and a value must not be released after the engine that made it.
std::unordered_map<guint64, FrameState>& gFrames = *new std::unordered_map<guint64, FrameState>;
guint64 gDocumentNonce = 0;
guint32 gDocumentCounter = 0;

guint64 newDocumentId() {
    // The random upper half keeps ids of two web processes apart.
    return gDocumentNonce | ++gDocumentCounter;
}

bool isCurrent(guint64 frameId, guint64 document) {
    auto it = gFrames.find(frameId);
    return it != gFrames.end() && it->second.document == document;
}

void callWith(JSCValue* function, JSCValue* argument) {
    [[maybe_unused]] g_autoptr(JSCValue) result =
        jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    jsc_context_clear_exception(jsc_value_get_context(function));
}

void rejectWithText(JSCValue* reject, const char* text) {
    g_autoptr(JSCValue) error = jsc_value_new_string(jsc_value_get_context(reject), text);
    callWith(reject, error);
}

void sendToView(guint64 pageId, GVariant* parameters, const char* name) {
    g_autoptr(GVariant) owned = g_variant_ref_sink(parameters);
    WebKitWebPage* page = gExtension ? webkit_web_extension_get_page(gExtension, pageId) : nullptr;
    if (!page)
        return;
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, owned), nullptr,
                                         nullptr, nullptr);
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(WebKitUserMessage) reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    // An answer for a document that has gone (reload, navigation) is dropped:
    // the new document never sees it.
    if (isCurrent(call->frameId, call->document)) {
        if (!reply) {
            rejectWithText(call->reject.get(), error ? error->message : "the shell gave no answer");
        } else {
            GVariant* parameters = webkit_user_message_get_parameters(reply);
            if (!parameters ||
                !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kReplyFormat))) {
                rejectWithText(call->reject.get(), "the shell gave a malformed answer");
            } else {
                gboolean ok = FALSE;
                const char* json = nullptr;
                g_variant_get(parameters, protocol::kReplyRead, &ok, &json);
                JSCContext* context = jsc_value_get_context(call->resolve.get());
                g_autoptr(JSCValue) value = jsc_value_new_from_json(context, json);
                jsc_context_clear_exception(context);
                if (!value) {
                    rejectWithText(call->reject.get(), "the shell's answer is not JSON");
                } else {
                    callWith(ok ? call->resolve.get() : call->reject.get(), value);
                }
            }
        }
    }
}

void post(JSCValue* command, JSCValue* args, JSCValue* resolve, JSCValue* reject, gpointer data) {
    const auto* site = static_cast<const CallSite*>(data);
    JSCContext* context = jsc_value_get_context(command);
    if (!jsc_value_is_function(resolve) || !jsc_value_is_function(reject))
        return;
    if (!jsc_value_is_string(command)) {
        rejectWithText(reject, "invoke needs a command name");
        return;
    }
    if (!isCurrent(site->frameId, site->document)) {
        // A function kept from a document that is gone: nobody would see its answer.
        return;
    }
    WebKitWebPage* page = webkit_web_extension_get_page(gExtension, site->pageId);
    if (!page)
        return;

    // As bytes: a C string would end a name at its first NUL and make
    // another command of it.
    std::string name;
    g_autoptr(GBytes) text = jsc_value_to_string_as_bytes(command);
    if (text) {
        gsize length = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(text, &length));
        if (data)
            name.assign(data, length);
    }
    jsc_context_clear_exception(context);
    if (name.size() > shell::kMaxCommandNameBytes) {
        rejectWithText(reject, shell::commandNameTooLong(name).c_str());
        return;
    }

    bool raw = false;
    gconstpointer body = nullptr;  // a raw body's bytes
    std::size_t size = 0;          // of the body or of the JSON text
    g_autofree char* json = nullptr;
    if (jsc_value_is_typed_array(args) || jsc_value_is_array_buffer(args)) {
        raw = true;
        gsize length = 0;
        if (jsc_value_is_array_buffer(args)) {
            body = jsc_value_array_buffer_get_data(args, &length);
        } else if (jsc_value_typed_array_get_type(args) == JSC_TYPED_ARRAY_UINT8 ||
                   jsc_value_typed_array_get_type(args) == JSC_TYPED_ARRAY_UINT8_CLAMPED) {
            body = jsc_value_typed_array_get_data(args, &length);
        } else {
            rejectWithText(reject, "a raw body must be a Uint8Array or an ArrayBuffer");
            return;
        }
        size = length;
    } else {
        if (jsc_value_is_undefined(args)) {
            json = g_strdup("{}");
        } else {
            json = jsc_value_to_json(args, 0);
            jsc_context_clear_exception(context);
        }
        if (!json) {
            rejectWithText(reject, "the arguments cannot be written as JSON");
            return;
        }
        size = std::strlen(json);
    }
    if (size > shell::kMaxCallArgumentBytes) {
        rejectWithText(reject, shell::argumentsTooLarge(name).c_str());
        return;
    }
    // A call with JSON arguments carries an empty body.
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body ? body : "", raw ? size : 0, 1);

    GVariant* nameBytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, name.data(), name.size(), 1);
    GVariant* parameters = g_variant_new(
        protocol::kInvokeBuild, site->frameId, site->document, site->origin.c_str(),
        site->mainFrame, nameBytes, raw,
        g_variant_new_take_string(json ? g_steal_pointer(&json) : g_strdup("")), bytes);
    auto call = std::make_unique<PendingCall>(
        PendingCall{site->frameId, site->document, OwnedValue(JSC_VALUE(g_object_ref(resolve))),
                    OwnedValue(JSC_VALUE(g_object_ref(reject)))});
    // onReply owns the call from here.
    webkit_web_page_send_message_to_view(page,
                                         webkit_user_message_new(protocol::kInvoke, parameters),
                                         nullptr, onReply, call.release());
}

void onFrameGone(gpointer data, GObject*) {
    guint64 frameId = GPOINTER_TO_SIZE(data);
    auto it = gFrames.find(frameId);
    if (it == gFrames.end())
        return;
    guint64 pageId = it->second.pageId;
    it->second.dispatch.reset();
    gFrames.erase(it);
    sendToView(pageId, g_variant_new(protocol::kFrameGoneFormat, frameId), protocol::kFrameGone);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
    const guint64 frameId = webkit_frame_get_id(frame);
    const guint64 pageId = webkit_web_page_get_id(page);
    const bool mainFrame = webkit_frame_is_main_frame(frame);
    FrameState& state = gFrames[frameId];
    state.dispatch.reset();
    state.document = newDocumentId();
    state.pageId = pageId;
    if (!state.watched) {
        g_object_weak_ref(G_OBJECT(frame), onFrameGone, GSIZE_TO_POINTER(frameId));
        state.watched = true;
    }
    g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
    // No script of this document has run yet, so what the window says here is
    // the document's own origin (opaque ones read "null").
    std::string origin = "null";
    {
        g_autoptr(JSCValue) value = jsc_context_evaluate(context, "window.origin", -1);
        if (value && jsc_value_is_string(value)) {
            g_autofree char* text = jsc_value_to_string(value);
            origin = text;
        }
    }
    jsc_context_clear_exception(context);
    // The shell forgets the old document's listeners before any call of the
    // new one can reach it: both messages travel on the same channel.
    sendToView(pageId,
               g_variant_new(protocol::kDocumentFormat, frameId, state.document, origin.c_str(),
                             mainFrame),
               protocol::kDocument);

    auto* site = new CallSite{pageId, frameId, state.document, origin, mainFrame};
    g_autoptr(JSCValue) postFunction = jsc_value_new_function(
        context, nullptr, G_CALLBACK(post), site,
        [](gpointer p) { delete static_cast<CallSite*>(p); }, G_TYPE_NONE, 4, JSC_TYPE_VALUE,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    // The page side of the transport (bridge-shim.js), evaluated before the
    // document's own scripts. It keeps what it needs in its closure, so that
    // later changes to globals (JSON, Promise) by the page do not reach it.
    g_autoptr(JSCValue) installer =
        jsc_context_evaluate_with_source_uri(context, kBridgeShim, -1, "zephandor:bridge", 1);
    if (installer && jsc_value_is_function(installer)) {
        g_autoptr(JSCValue) dispatch =
            jsc_value_function_call(installer, JSC_TYPE_VALUE, postFunction, G_TYPE_UINT,
                                    static_cast<guint>(shell::kMaxCommandNameBytes), G_TYPE_NONE);
        if (dispatch && jsc_value_is_function(dispatch))
            state.dispatch.reset(g_steal_pointer(&dispatch));
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("zephandor bridge: cannot install the transport: %s",
                  jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
}

// The event's JSON text as a value of `function`'s context; none if it does not parse.
JSCValue* parse(JSCValue* function, const char* json) {
    JSCContext* context = jsc_value_get_context(function);
    JSCValue* value = jsc_value_new_from_json(context, json);
    jsc_context_clear_exception(context);
    return value;
}

gboolean onPageMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::kEvent) != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::kEventFormat)))
        return TRUE;
    const char* event = nullptr;
    g_autoptr(GVariantIter) targets = nullptr;
    g_variant_get(parameters, protocol::kEventRead, &event, &targets);
    // The targets by document, in the order the shell gave them.
    struct Listeners {
        guint64 frameId;
        guint64 document;
        std::vector<guint64> handlers;
    };
    std::vector<Listeners> documents;
    std::unordered_map<guint64, std::size_t> byDocument;
    guint64 frameId = 0, document = 0, handler = 0;
    while (
        g_variant_iter_next(targets, protocol::kEventTargetFormat, &frameId, &document, &handler)) {
        auto [at, added] = byDocument.try_emplace(document, documents.size());
        if (added)
            documents.push_back(Listeners{frameId, document, {}});
        if (documents[at->second].frameId == frameId)
            documents[at->second].handlers.push_back(handler);
    }

    for (const auto& listeners : documents) {
        g_autoptr(JSCValue) dispatch = nullptr;
        g_autoptr(JSCValue) parsed = nullptr;
        bool unchangeable = false;  // the payload is no object: the handlers may share it
        for (std::size_t i = 0; i < listeners.handlers.size(); ++i) {
            // A handler may navigate its frame and so replace its document.
            auto it = gFrames.find(listeners.frameId);
            if (it == gFrames.end() || it->second.document != listeners.document ||
                !it->second.dispatch)
                break;
            if (!dispatch) {
                // Our own reference: the frame's may go with its document.
                dispatch = JSC_VALUE(g_object_ref(it->second.dispatch.get()));
                parsed = parse(dispatch, event);
                if (!parsed)
                    break;
                g_autoptr(JSCValue) payload = jsc_value_is_object(parsed)
                                                  ? jsc_value_object_get_property(parsed, "payload")
                                                  : nullptr;
                unchangeable = payload && !jsc_value_is_object(payload);
            }
            // What one handler does to an object reaches no other: all but the
            // last get a parse of their own. A payload that cannot be changed
            // is parsed once for them all.
            const bool last = i + 1 == listeners.handlers.size();
            g_autoptr(JSCValue) value =
                last || unchangeable ? JSC_VALUE(g_object_ref(parsed)) : parse(dispatch, event);
            if (!value)
                break;
            JSCContext* context = jsc_value_get_context(dispatch);
            g_autoptr(JSCValue) id =
                jsc_value_new_number(context, static_cast<double>(listeners.handlers[i]));
            g_autoptr(JSCValue) shared = jsc_value_new_boolean(context, unchangeable && !last);
            [[maybe_unused]] g_autoptr(JSCValue) result =
                jsc_value_function_call(dispatch, JSC_TYPE_VALUE, id, JSC_TYPE_VALUE, value,
                                        JSC_TYPE_VALUE, shared, G_TYPE_NONE);
            jsc_context_clear_exception(context);
        }
    }
    return TRUE;
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* userData) {
    guint32 version = 0;
    auto* data = const_cast<GVariant*>(userData);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(protocol::kInitFormat))) {
        g_variant_get(data, protocol::kInitFormat, &version);
    }
    if (version != protocol::kVersion) {
        g_warning("zephandor bridge: the shell speaks version %u, this extension %u; not installed",
                  version, protocol::kVersion);
        return;
    }
    gExtension = extension;
    gDocumentNonce = static_cast<guint64>(g_random_int()) << 32;
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), nullptr);
}
