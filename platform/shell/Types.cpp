#include "platform/shell/Types.hpp"

#include "platform/shell/Url.hpp"

namespace platform::shell {

Error shellError(std::string description) {
    Error error;
    error.domain = "platform.shell";
    error.code = 1;
    error.description = std::move(description);
    return error;
}

Origin Origin::tuple(std::string scheme, std::string host, std::uint16_t port) {
    Origin origin;
    origin.scheme = std::move(scheme);
    origin.host = std::move(host);
    origin.port = port;
    origin.opaque = false;
    if (auto fallback = defaultPort(origin.scheme); fallback && *fallback == port)
        origin.port = 0;
    return origin;
}

Origin Origin::parse(std::string_view serialized) {
    if (serialized == "null")
        return opaqueOrigin();
    auto url = Url::parse(serialized);
    // An origin is exactly scheme, host and port: a path other than the empty
    // one, a query, a fragment or user information make it no origin at all.
    if (!url || url->path() != "/" || url->query() || url->fragment() || !url->username().empty() ||
        !url->password().empty())
        return opaqueOrigin();
    Origin origin = url->origin();
    if (origin.opaque)
        return origin;
    // "https://host/" is not the serialised form either; only "https://host".
    if (serialized.size() > 0 && serialized.back() == '/')
        return opaqueOrigin();
    return origin;
}

std::string Origin::serialize() const {
    if (opaque)
        return "null";
    std::string out = scheme + "://" + host;
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

}  // namespace platform::shell
