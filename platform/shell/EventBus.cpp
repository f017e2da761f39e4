/*
 * Holds page and native listeners in one table ordered by id, and turns each emission into a
 * single backend delivery for the matching page listeners plus direct calls to the matching native
 * ones. Emissions are serialized by a recursive mutex. The listeners' lock is held only while the
 * matches are collected. Target filtering then asks the document table under that table's own
 * lock. The payload's text and its parsed value are each produced lazily, only when a listener of
 * that kind matched.
 */
#include "platform/shell/EventBus.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace platform::shell {

namespace {

// The text of {"event", "payload"}, written from the payload's own text, once
// per emission however many handlers listen.
EventText eventText(const std::string& event, std::string_view body) {
    // Dumping the name as a JSON value gives it its quotes and escapes, so any name yields a valid
    // JSON string.
    const std::string name = Json(event).dump();
    auto text = std::make_shared<std::string>();
    // The fixed text is {"event": (9 characters), ,"payload": (11) and the closing brace (1), 21
    // in all, so the reserve covers it.
    text->reserve(name.size() + body.size() + 22);
    text->append("{\"event\":").append(name).append(",\"payload\":").append(body).push_back('}');
    return text;
}

}  // namespace

template <class Body, class Value>
void EventBus::emitWith(const std::optional<std::string>& target, const std::string& event,
                        Body body, Value value) {
    // Taken before the listeners are collected, so the matched set and the delivery order follow
    // one serial order across threads. Being recursive, it lets a native handler on this thread
    // emit again.
    std::lock_guard emitLock(emitMutex_);
    std::vector<EventDelivery> deliveries;
    std::vector<std::shared_ptr<std::function<void(const Json&)>>> natives;
    listeners_.withLocked([&](const Listeners& listeners) {
        for (const auto& [id, listener] : listeners.page) {
            if (listener.event != event)
                continue;
            deliveries.push_back(EventDelivery{listener.document, listener.handler});
        }
        // A targeted emission never reaches native listeners.
        if (!target) {
            for (const auto& [id, listener] : listeners.native)
                if (listener.event == event)
                    natives.push_back(listener.handler);
        }
    });
    // Outside the listeners' lock: the documents have their own.
    if (target)
        documents_.keepOnlyIn(*target, deliveries);
    // The text is built only if some page delivery survives filtering; a targeted emission with no
    // document in that view never calls body().
    if (!deliveries.empty())
        backend_.deliverEvent(std::move(deliveries), eventText(event, body()));
    if (natives.empty())
        return;
    // The page deliveries have already gone out before the payload value is asked for.
    const Json& payload = value();
    // Called without the listeners' lock, so a handler may listen or unlisten. The shared_ptr
    // keeps each handler alive even if it is unlistened mid-loop.
    for (const auto& native : natives)
        (*native)(payload);
}

void EventBus::emit(const std::optional<std::string>& target, const std::string& event,
                    const Json& payload) {
    // Compact text (indent -1); with the replace handler, invalid UTF-8 in strings is replaced
    // instead of throwing.
    emitWith(
        target, event, [&] { return payload.dump(-1, ' ', false, Json::error_handler_t::replace); },
        [&]() -> const Json& { return payload; });
}

void EventBus::emitJsonText(const std::optional<std::string>& target, const std::string& event,
                            std::string_view payloadJson) {
    // Parsed only for a native listener: the pages take the text as it is.
    std::optional<Json> parsed;
    emitWith(
        target, event, [&] { return payloadJson; },
        [&]() -> const Json& { return parsed.emplace(Json::parse(payloadJson)); });
}

std::uint64_t EventBus::listenPage(DocumentId document, const std::string& event,
                                   std::uint64_t handler) {
    return listeners_.withLocked([&](Listeners& listeners) {
        // Page and native listeners draw ids from one counter, so an id names exactly one
        // listener, and the maps keyed by id keep listen order.
        std::uint64_t id = listeners.next++;
        listeners.page.emplace(id, PageListener{document, event, handler});
        return id;
    });
}

bool EventBus::unlistenPage(DocumentId document, std::uint64_t id) {
    return listeners_.withLocked([&](Listeners& listeners) {
        auto it = listeners.page.find(id);
        // A document may remove only its own listeners; another document's id or a native
        // listener's id gives false.
        if (it == listeners.page.end() || it->second.document != document)
            return false;
        listeners.page.erase(it);
        return true;
    });
}

std::uint64_t EventBus::listenNative(const std::string& event,
                                     std::function<void(const Json&)> handler) {
    auto shared = std::make_shared<std::function<void(const Json&)>>(std::move(handler));
    return listeners_.withLocked([&](Listeners& listeners) {
        std::uint64_t id = listeners.next++;
        listeners.native.emplace(id, NativeListener{event, std::move(shared)});
        return id;
    });
}

void EventBus::unlistenNative(std::uint64_t id) {
    listeners_.withLocked([&](Listeners& listeners) { listeners.native.erase(id); });
}

void EventBus::documentGone(DocumentId document) {
    listeners_.withLocked([&](Listeners& listeners) {
        // Only page listeners end with the document; native listeners are untouched.
        std::erase_if(listeners.page,
                      [&](const auto& entry) { return entry.second.document == document; });
    });
}

}  // namespace platform::shell
