#pragma once

// Absolute URLs, parsed and serialised by the rules of the URL Standard
// (no base URL: every text must carry its scheme). The shell uses them for
// URLs handed over by the desktop, for the opener's targets and for resolving
// application paths against the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/Types.hpp"

namespace platform::shell {

class Url {
public:
    static std::optional<Url> parse(std::string_view input);
    // `relative` against this URL (an application path such as
    // "/prompts/upcoming" or "index.html"; also an absolute URL).
    std::optional<Url> join(std::string_view relative) const;

    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Serialised host; none for URLs without one (mailto:, tel:).
    const std::optional<std::string>& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }
    std::string path() const;
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool special() const;

    // The standard's serialisation.
    std::string href() const;
    // The tuple origin of http(s), ws(s) and ftp URLs; opaque otherwise.
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

private:
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaquePath_ = false;
    std::string opaque_;                // when opaquePath_
    std::vector<std::string> segments_;  // otherwise
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;

    friend struct UrlParser;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> defaultPort(std::string_view scheme);

}  // namespace platform::shell
