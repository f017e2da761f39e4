#pragma once

// Payloads of the events the application emits to its web views.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::events {

// The payload of "meeting-join" and "meeting-ignore". The id is the web
// application's own, passed through as it came (the empty text included).
struct MeetingEventPayload {
    std::string id;
    bool join = false;

    // {"id":...,"join":...}: exactly these two members, in this order (the
    // JSON type keeps members sorted, and "id" sorts before "join").
    nlohmann::json toJson() const { return nlohmann::json{{"id", id}, {"join", join}}; }
    // The compact text, as the web views receive it.
    std::string dump() const {
        return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

// The payload of "open-urls": the URLs of one hand-over, in the order they
// came, each in its serialised form.
struct OpenURLsEventPayload {
    std::vector<std::string> urls;

    nlohmann::json toJson() const { return nlohmann::json{{"urls", urls}}; }
    // {"urls":[...]}, compact.
    std::string dump() const {
        return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

}  // namespace app_lib::events
