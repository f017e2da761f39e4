/*
 * Wraps platform::url's parser as Url values that are either whole or absent, and derives the
 * shell's views of a URL from it. Parse and join give no value on a failed parse. Query and
 * fragment check whether the href ends in "?" or "#" to tell an empty part from none. origin
 * reparses the library's serialized origin into an Origin tuple.
 */
#include "platform/shell/Url.hpp"

namespace platform::shell {

std::optional<Url> Url::parse(std::string_view input) {
    auto parsed = platform::url::parse(input);
    if (!parsed)
        return std::nullopt;
    return Url(std::move(*parsed));
}

std::optional<Url> Url::join(std::string_view relative) const {
    auto parsed = platform::url::parse(relative, &url_);
    if (!parsed)
        return std::nullopt;
    return Url(std::move(*parsed));
}

std::optional<std::string> Url::host() const {
    if (!url_.hasHost())
        return std::nullopt;
    return url_.hostname();
}

std::optional<std::uint16_t> Url::port() const {
    std::string text = url_.port();
    if (text.empty())
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(text));
}

// The getters give "" both for none and for an empty query or fragment
// ("?", "#"); the serialisation tells them apart.
std::optional<std::string> Url::fragment() const {
    std::string hash = url_.hash();
    // substr(1) drops the leading '#': "#top" gives "top".
    if (!hash.empty())
        return hash.substr(1);
    std::string href = url_.href();
    if (!href.empty() && href.back() == '#')
        return std::string();
    return std::nullopt;
}

std::optional<std::string> Url::query() const {
    std::string search = url_.search();
    if (!search.empty())
        return search.substr(1);
    std::string href = url_.href();
    if (auto hash = fragment())
        href.resize(href.size() - hash->size() - 1);
    if (!href.empty() && href.back() == '?')
        return std::string();
    return std::nullopt;
}

Origin Url::origin() const {
    std::string serialized = url_.origin();
    if (serialized == "null")
        return Origin::opaqueOrigin();
    auto tuple = platform::url::parse(serialized);
    if (!tuple)
        return Origin::opaqueOrigin();
    std::uint16_t port =
        tuple->port().empty() ? 0 : static_cast<std::uint16_t>(std::stoul(tuple->port()));
    return Origin::tuple(tuple->scheme(), tuple->hostname(), port);
}

// Origin::tuple stores port 0 when the port matches this value, so ("https", 443) and ("https", 0)
// compare equal.
std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

}  // namespace platform::shell
