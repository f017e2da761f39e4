#pragma once

// Absolute URLs as the shell needs them: URLs handed over by the desktop,
// the opener's targets, and application paths resolved against the front
// end. A thin view of platform/url, which parses and serialises by the URL
// Standard; every text given here must carry its scheme (no base URL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/Types.hpp"
#include "platform/url/Url.hpp"

namespace platform::shell {

class Url {
  public:
    static std::optional<Url> parse(std::string_view input);
    // `relative` against this URL (an application path such as
    // "/prompts/upcoming" or "index.html"; also an absolute URL).
    std::optional<Url> join(std::string_view relative) const;

    const std::string& scheme() const { return url_.scheme(); }
    const std::string& username() const { return url_.username(); }
    const std::string& password() const { return url_.password(); }
    // Serialised host; none for URLs without one (mailto:, tel:).
    std::optional<std::string> host() const;
    std::optional<std::uint16_t> port() const;
    std::string path() const { return url_.pathname(); }
    // Without their leading "?" and "#"; none when the URL has none.
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;
    bool special() const { return url_.isSpecial(); }

    // The standard's serialisation.
    std::string href() const { return url_.href(); }
    // The tuple origin of http(s), ws(s) and ftp URLs; opaque otherwise.
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

  private:
    explicit Url(platform::url::Url url) : url_(std::move(url)) {}
    platform::url::Url url_;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> defaultPort(std::string_view scheme);

}  // namespace platform::shell
