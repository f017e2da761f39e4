#pragma once

// URLs as the WHATWG URL Standard parses and serialises them: the basic URL
// parser (with an optional base URL), the serializer, the component getters
// of the URL API and the serialisation of a URL's origin.
//
// Input is UTF-8; ill-formed sequences are read as U+FFFD. Every string that
// comes back is UTF-8, and the serialisations are ASCII.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace platform::url {

// Why a text is not a URL, one case per failure of the parser.
enum class ParseError {
    missingSchemeNonRelativeUrl,  // no scheme, and no usable base URL
    hostMissing,                  // a special URL with an empty host, or credentials with no host
    portOutOfRange,
    portInvalid,
    domainToAscii,           // the host's IDNA processing failed
    domainInvalidCodePoint,  // a forbidden code point in a domain
    hostInvalidCodePoint,    // a forbidden code point in an opaque host
    ipv4Invalid,             // a host that ends in a number but is not an IPv4 address
    ipv6Invalid,             // a malformed [IPv6] host
};

// The standard's name for the validation error behind `error`, such as
// "host-missing"; the several IPv4 and IPv6 errors are "IPv4-invalid" and
// "IPv6-invalid" here.
std::string_view describe(ParseError error);

class Url {
  public:
    // The serialisation of the whole URL.
    std::string href() const;
    // The serialisation of the URL's origin: "scheme://host[:port]" for
    // http, https, ws, wss and ftp URLs (and blob URLs wrapping one of the
    // first two), "null" for an opaque origin.
    std::string origin() const;

    // The getters of the URL API.
    std::string protocol() const { return scheme_ + ":"; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    std::string hostname() const { return host_.value_or(""); }
    std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    // The scheme without its colon, lowercase.
    const std::string& scheme() const { return scheme_; }
    // True for ftp, file, http, https, ws and wss.
    bool isSpecial() const;
    bool hasOpaquePath() const { return opaquePath_; }
    bool hasHost() const { return host_.has_value(); }

    friend bool operator==(const Url&, const Url&) = default;

  private:
    friend class Parser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised; IPv6 addresses with brackets
    std::optional<std::uint16_t> port_;
    bool opaquePath_ = false;
    std::vector<std::string> path_;  // one element holding the whole path when opaque
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

tl::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// The standard's "domain to ASCII": UTS #46 ToASCII with CheckBidi and
// CheckJoiners, nontransitional; beStrict adds CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength.
tl::expected<std::string, ParseError> domainToAscii(std::string_view domain, bool beStrict = false);

}  // namespace platform::url
