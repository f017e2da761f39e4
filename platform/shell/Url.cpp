#include "platform/shell/Url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace platform::shell {

namespace {

bool isAsciiAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiHex(unsigned char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hexValue(unsigned char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

enum class EncodeSet { c0, fragment, query, specialQuery, path, userinfo };

bool inSet(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    if (set == EncodeSet::c0) return false;
    if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (set == EncodeSet::query) return query;
    if (set == EncodeSet::specialQuery) return query || c == '\'';
    bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (set == EncodeSet::path) return path;
    return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

void percentEncode(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (inSet(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() &&
            isAsciiHex(static_cast<unsigned char>(text[i + 1])) &&
            isAsciiHex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hexValue(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isForbiddenHostCodePoint(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool isForbiddenDomainCodePoint(unsigned char c) {
    return isForbiddenHostCodePoint(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// --- IPv4 ------------------------------------------------------------------------

std::optional<std::uint64_t> parseIpv4Number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (unsigned char c : part) {
        int digit;
        if (radix == 16 && isAsciiHex(c)) digit = hexValue(c);
        else if (radix == 10 && isAsciiDigit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xffffffffULL * 256) value = 0xffffffffULL * 256;  // beyond any valid address
    }
    return value;
}

std::vector<std::string_view> splitDots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

bool endsInANumber(std::string_view domain) {
    auto parts = splitDots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return isAsciiDigit(c); }))
        return true;
    return parseIpv4Number(last).has_value();
}

std::optional<std::string> parseIpv4(std::string_view text) {
    auto parts = splitDots(text);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parseIpv4Number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xff);
        if (i) out += '.';
    }
    return out;
}

// --- IPv6 ------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parseIpv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != -1) {
        if (pieceIndex == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && at(p) != -1 && isAsciiHex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + hexValue(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (pieceIndex > 6) return std::nullopt;
            int numbersSeen = 0;
            while (at(p) != -1) {
                int ipv4Piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !isAsciiDigit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && isAsciiDigit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4Piece == -1) ipv4Piece = number;
                    else if (ipv4Piece == 0) return std::nullopt;
                    else ipv4Piece = ipv4Piece * 10 + number;
                    if (ipv4Piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(pieceIndex)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(pieceIndex)] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(pieceIndex)] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(pieceIndex)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serializeIpv6(const std::array<std::uint16_t, 8>& address) {
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == bestStart) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = address[static_cast<std::size_t>(i)];
        std::string piece;
        do {
            piece.insert(piece.begin(), kHex[v & 15]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- Hosts -----------------------------------------------------------------------

std::optional<std::string> domainToAscii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out;
        out.reserve(domain.size());
        for (char c : domain) out += lower(c);
        return out;
    }
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        // Symbols and the like that IDNA2008 refuses but UTS #46 maps: try the
        // transitional processing before giving up.
        rc = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    }
    if (rc != IDN2_OK || !converted) return std::nullopt;
    std::string out(converted);
    idn2_free(converted);
    for (char& c : out) c = lower(c);
    return out;
}

std::optional<std::string> parseHost(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        auto address = parseIpv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return serializeIpv6(*address);
    }
    if (!special) {
        for (unsigned char c : input)
            if (isForbiddenHostCodePoint(c)) return std::nullopt;
        std::string out;
        percentEncode(out, input, EncodeSet::c0);
        return out;
    }
    std::string domain = percentDecode(input);
    auto ascii = domainToAscii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (isForbiddenDomainCodePoint(c)) return std::nullopt;
    if (endsInANumber(*ascii)) return parseIpv4(*ascii);
    return ascii;
}

bool isSingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool isDoubleDot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool isWindowsDriveLetter(std::string_view s, bool normalizedOnly = false) {
    return s.size() == 2 && isAsciiAlpha(static_cast<unsigned char>(s[0])) &&
           (s[1] == ':' || (!normalizedOnly && s[1] == '|'));
}

}  // namespace

std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

static bool isSpecialScheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool Url::special() const { return isSpecialScheme(scheme_); }

struct UrlParser {
    static void parsePath(Url& url, std::string_view path) {
        const bool special = url.special();
        std::size_t start = 0;
        bool first = true;
        // A path that starts with its separator holds one empty leading piece.
        if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) start = 1;
        else if (path.empty() && !special) return;
        for (;;) {
            std::size_t end = start;
            while (end < path.size() && !(path[end] == '/' || (special && path[end] == '\\'))) ++end;
            std::string_view segment = path.substr(start, end - start);
            const bool last = end >= path.size();
            if (isDoubleDot(segment)) {
                if (!url.segments_.empty() &&
                    !(url.scheme_ == "file" && url.segments_.size() == 1 && isWindowsDriveLetter(url.segments_[0], true)))
                    url.segments_.pop_back();
                if (last) url.segments_.emplace_back();
            } else if (isSingleDot(segment)) {
                if (last) url.segments_.emplace_back();
            } else {
                std::string encoded;
                percentEncode(encoded, segment, EncodeSet::path);
                if (url.scheme_ == "file" && url.segments_.empty() && first && isWindowsDriveLetter(encoded))
                    encoded[1] = ':';
                url.segments_.push_back(std::move(encoded));
            }
            first = false;
            if (last) break;
            start = end + 1;
        }
    }

    static std::optional<Url> parse(std::string_view raw) {
        // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
        std::size_t b = 0, e = raw.size();
        while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
        std::string input;
        for (std::size_t i = b; i < e; ++i)
            if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];

        Url url;
        std::size_t p = 0;
        if (input.empty() || !isAsciiAlpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
        while (p < input.size() && (isAsciiAlpha(static_cast<unsigned char>(input[p])) ||
                                    isAsciiDigit(static_cast<unsigned char>(input[p])) || input[p] == '+' ||
                                    input[p] == '-' || input[p] == '.'))
            ++p;
        if (p >= input.size() || input[p] != ':') return std::nullopt;
        for (std::size_t i = 0; i < p; ++i) url.scheme_ += lower(input[i]);
        std::string_view rest = std::string_view(input).substr(p + 1);

        // Fragment and query come off the end first.
        std::optional<std::string_view> fragment, query;
        if (auto hash = rest.find('#'); hash != std::string_view::npos) {
            fragment = rest.substr(hash + 1);
            rest = rest.substr(0, hash);
        }
        const bool special = url.special();
        auto isSlash = [&](char c) { return c == '/' || (special && c == '\\'); };

        std::string_view pathPart;
        if (special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
            bool hasAuthority = true;
            if (special) {
                if (url.scheme_ == "file") {
                    if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) rest.remove_prefix(2);
                    else hasAuthority = false;
                } else {
                    while (!rest.empty() && isSlash(rest[0])) rest.remove_prefix(1);
                }
            } else {
                rest.remove_prefix(2);
            }
            std::size_t authEnd = 0;
            if (hasAuthority) {
                while (authEnd < rest.size() && !isSlash(rest[authEnd]) && rest[authEnd] != '?') ++authEnd;
            }
            std::string_view authority = rest.substr(0, authEnd);
            rest = rest.substr(authEnd);
            if (hasAuthority) {
                if (auto at = authority.rfind('@'); at != std::string_view::npos) {
                    std::string_view userinfo = authority.substr(0, at);
                    authority = authority.substr(at + 1);
                    auto colon = userinfo.find(':');
                    percentEncode(url.username_, userinfo.substr(0, colon), EncodeSet::userinfo);
                    if (colon != std::string_view::npos)
                        percentEncode(url.password_, userinfo.substr(colon + 1), EncodeSet::userinfo);
                    if (url.scheme_ == "file") return std::nullopt;
                }
                std::string_view hostText = authority;
                std::optional<std::string_view> portText;
                std::size_t closing = authority.rfind(']');
                std::size_t colon = authority.rfind(':');
                if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
                    hostText = authority.substr(0, colon);
                    portText = authority.substr(colon + 1);
                }
                if (url.scheme_ == "file") {
                    if (portText) return std::nullopt;
                    if (hostText.empty()) {
                        url.host_ = "";
                    } else {
                        auto host = parseHost(hostText, true);
                        if (!host) return std::nullopt;
                        url.host_ = (*host == "localhost") ? "" : *host;
                    }
                } else {
                    if (hostText.empty()) {
                        if (special) return std::nullopt;
                        if (portText || !url.username_.empty() || !url.password_.empty()) return std::nullopt;
                        url.host_ = "";
                    } else {
                        auto host = parseHost(hostText, special);
                        if (!host) return std::nullopt;
                        url.host_ = *host;
                    }
                    if (portText && !portText->empty()) {
                        std::uint32_t port = 0;
                        for (char c : *portText) {
                            if (!isAsciiDigit(static_cast<unsigned char>(c))) return std::nullopt;
                            port = port * 10 + static_cast<std::uint32_t>(c - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        if (defaultPort(url.scheme_) != static_cast<std::uint16_t>(port))
                            url.port_ = static_cast<std::uint16_t>(port);
                    }
                }
            } else {
                url.host_ = "";
            }
            auto q = rest.find('?');
            if (q != std::string_view::npos) {
                query = rest.substr(q + 1);
                rest = rest.substr(0, q);
            }
            pathPart = rest;
            if (special && pathPart.empty()) pathPart = "/";
            parsePath(url, pathPart);
        } else if (!rest.empty() && rest[0] == '/') {
            auto q = rest.find('?');
            if (q != std::string_view::npos) {
                query = rest.substr(q + 1);
                rest = rest.substr(0, q);
            }
            parsePath(url, rest);
        } else {
            auto q = rest.find('?');
            if (q != std::string_view::npos) {
                query = rest.substr(q + 1);
                rest = rest.substr(0, q);
            }
            url.opaquePath_ = true;
            percentEncode(url.opaque_, rest, EncodeSet::c0);
        }
        if (query) {
            url.query_ = std::string();
            percentEncode(*url.query_, *query, special ? EncodeSet::specialQuery : EncodeSet::query);
        }
        if (fragment) {
            url.fragment_ = std::string();
            percentEncode(*url.fragment_, *fragment, EncodeSet::fragment);
        }
        return url;
    }
};

std::optional<Url> Url::parse(std::string_view input) { return UrlParser::parse(input); }

std::string Url::path() const {
    if (opaquePath_) return opaque_;
    std::string out;
    for (const auto& segment : segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaquePath_ && segments_.size() > 1 && segments_[0].empty()) {
        out += "/.";
    }
    out += path();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

Origin Url::origin() const {
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
        return Origin::tuple(scheme_, host_.value_or(""), port_.value_or(0));
    return Origin::opaqueOrigin();
}

std::optional<Url> Url::join(std::string_view relative) const {
    if (auto absolute = Url::parse(relative)) return absolute;
    if (opaquePath_ || !host_) return std::nullopt;
    std::string base = scheme_ + "://";
    if (!username_.empty() || !password_.empty())
        base += username_ + (password_.empty() ? "" : ":" + password_) + "@";
    base += *host_;
    if (port_) base += ":" + std::to_string(*port_);
    if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) {
        if (relative.size() >= 2 && (relative[1] == '/' || relative[1] == '\\'))
            return Url::parse(scheme_ + ":" + std::string(relative));
        return Url::parse(base + std::string(relative));
    }
    std::string directory;
    for (std::size_t i = 0; i + 1 < segments_.size(); ++i) directory += "/" + segments_[i];
    if (!relative.empty() && (relative[0] == '?' || relative[0] == '#')) {
        std::string current = base + path();
        if (relative[0] == '#' && query_) current += "?" + *query_;
        return Url::parse(current + std::string(relative));
    }
    return Url::parse(base + directory + "/" + std::string(relative));
}

}  // namespace platform::shell
