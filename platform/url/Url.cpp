/*
 * Parses a URL string into a Url with a character-at-a-time state machine and serialises the
 * parsed fields back through Url's accessors. parse first trims and cleans the input, then
 * Parser::run feeds each byte, followed by one kEof, to step. Each state either consumes the byte,
 * collects it in buffer_ for later use, or moves to another state and decrements pointer_ so the
 * next state rereads the same byte. Fields are copied from the base URL where the input is
 * relative. The first error returned by step ends the parse, and a parse without errors yields the
 * built Url.
 */
#include "platform/url/Url.hpp"

#include <algorithm>
#include <array>

#include "platform/url/Host.hpp"
#include "platform/url/PercentEncode.hpp"
#include "platform/url/Unicode.hpp"

namespace platform::url {

namespace {

using detail::percentEncodeInto;
using detail::PercentEncodeSet;

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> defaultPort;
};

// The scheme names decide which states a parse goes through, and defaultPort lets the port state
// drop a port that equals the default. file has no default port.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* findSpecial(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme)
            return &s;
    return nullptr;
}

// Returned by at() for any position outside the input, including -1, so every state can treat the
// end of input as one more character.
constexpr int kEof = -1;

bool isAsciiAlpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(int c) {
    return c >= '0' && c <= '9';
}
char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The second character may be '|' as well as ':', and the path state rewrites '|' to ':' when the
// letter becomes the first segment of a file path.
bool isWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool isNormalizedWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(s[0]) && s[1] == ':';
}
// Example: "C:" and "C:/x" qualify, but "C:x" and "C" do not.
bool startsWithWindowsDriveLetter(std::string_view s) {
    if (s.size() < 2 || !isWindowsDriveLetter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return toLower(x) == toLower(y);
           });
}
// The %2e forms match in any case, so "%2E" and ".%2E" count as dot segments too.
bool isSingleDotSegment(std::string_view s) {
    return s == "." || equalsIgnoringCase(s, "%2e");
}
bool isDoubleDotSegment(std::string_view s) {
    return s == ".." || equalsIgnoringCase(s, ".%2e") || equalsIgnoringCase(s, "%2e.") ||
           equalsIgnoringCase(s, "%2e%2e");
}

bool isC0ControlOrSpace(char c) {
    // Casting to unsigned keeps UTF-8 bytes (0x80 and above) from being taken as controls.
    return static_cast<unsigned char>(c) <= 0x20;
}

// Leading and trailing C0 controls and spaces go, and so do all tabs and
// newlines; ill-formed UTF-8 becomes U+FFFD.
std::string preprocess(std::string_view input) {
    while (!input.empty() && isC0ControlOrSpace(input.front()))
        input.remove_prefix(1);
    while (!input.empty() && isC0ControlOrSpace(input.back()))
        input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    // Tabs and newlines are removed before sanitising, so a tab inside a multi-byte sequence no
    // longer splits it.
    return detail::sanitizeUtf8(out);
}

enum class State {
    schemeStart,
    scheme,
    noScheme,
    specialRelativeOrAuthority,
    pathOrAuthority,
    relative,
    relativeSlash,
    specialAuthoritySlashes,
    specialAuthorityIgnoreSlashes,
    authority,
    host,
    port,
    file,
    fileSlash,
    fileHost,
    pathStart,
    path,
    opaquePath,
    query,
    fragment,
};

}  // namespace

std::string_view describe(ParseError error) {
    switch (error) {
        case ParseError::missingSchemeNonRelativeUrl:
            return "missing-scheme-non-relative-URL";
        case ParseError::hostMissing:
            return "host-missing";
        case ParseError::portOutOfRange:
            return "port-out-of-range";
        case ParseError::portInvalid:
            return "port-invalid";
        case ParseError::domainToAscii:
            return "domain-to-ASCII";
        case ParseError::domainInvalidCodePoint:
            return "domain-invalid-code-point";
        case ParseError::hostInvalidCodePoint:
            return "host-invalid-code-point";
        case ParseError::ipv4Invalid:
            return "IPv4-invalid";
        case ParseError::ipv6Invalid:
            return "IPv6-invalid";
    }
    // Reached only for a value outside the listed enumerators.
    return "invalid-URL";
}

// The basic URL parser, without state override (nothing here changes a
// parsed URL in place).
class Parser {
  public:
    Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    // pointer_ reaches end once, and step then sees kEof. A state that rewinds at kEof makes the
    // loop run again, so the next state also sees kEof. Example: the host state at kEof moves
    // pointer_ to end - 1, the increment returns it to end, and pathStart handles kEof.
    tl::expected<Url, ParseError> run() {
        const auto end = static_cast<std::ptrdiff_t>(input_.size());
        while (true) {
            if (auto error = step(at(pointer_)))
                return tl::unexpected(*error);
            if (pointer_ >= end)
                break;
            ++pointer_;
        }
        return std::move(url_);
    }

  private:
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size()
                   ? static_cast<unsigned char>(input_[i])
                   : kEof;
    }
    // Everything after the current byte, used to peek at the next character without consuming it.
    std::string_view remaining() const {
        const auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    std::string_view fromPointer() const {
        const auto here = static_cast<std::size_t>(pointer_);
        return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    bool special() const { return findSpecial(url_.scheme_) != nullptr; }

    // For a file URL whose only segment is a normalised drive letter such as "C:", the drive is
    // kept, so ".." cannot climb above it.
    void shortenPath() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && isNormalizedWindowsDriveLetter(path[0]))
            return;
        if (!path.empty())
            path.pop_back();
    }

    void copyAuthorityFromBase() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    std::optional<ParseError> step(int c);

    // Holds the preprocessed copy, so the views from remaining() and fromPointer() stay valid for
    // the whole parse.
    std::string input_;
    // May be null. The states that read it check first, except relative, which is entered only
    // when a base exists.
    const Url* base_;
    Url url_;
    State state_ = State::schemeStart;
    // Collects the characters of the current scheme, userinfo, host, port, path segment or query.
    // Each state that finishes a component clears it.
    std::string buffer_;
    // Set at the first '@'. A later '@' means the text collected before it is still userinfo, and
    // an '@' followed by nothing means the host is missing.
    bool atSignSeen_ = false;
    // While inside '[' ... ']', a ':' belongs to an IPv6 literal and does not start the port.
    bool insideBrackets_ = false;
    // Set at the first ':' of the userinfo, so later bytes go to the password, including bytes
    // after a further '@'.
    bool passwordTokenSeen_ = false;
    // Signed, because the rewinding states can move it to -1 so that the next increment restarts
    // at position 0.
    std::ptrdiff_t pointer_ = 0;
};

std::optional<ParseError> Parser::step(int c) {
    // Evaluated when asked: the relative state sets the scheme first.
    const auto isSlash = [&] { return c == '/' || (special() && c == '\\'); };
    switch (state_) {
        case State::schemeStart:
            if (isAsciiAlpha(c)) {
                buffer_.push_back(toLower(static_cast<char>(c)));
                state_ = State::scheme;
            } else {
                state_ = State::noScheme;
                // From position 0 this moves to -1, so the same first byte is read again in
                // noScheme.
                --pointer_;
            }
            break;

        case State::scheme:
            if (isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
                buffer_.push_back(toLower(static_cast<char>(c)));
            } else if (c == ':') {
                url_.scheme_ = std::move(buffer_);
                buffer_.clear();
                // file is checked first because it is special but has its own states and never
                // goes through the authority slashes.
                if (url_.scheme_ == "file") {
                    state_ = State::file;
                } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                    state_ = State::specialRelativeOrAuthority;
                } else if (special()) {
                    state_ = State::specialAuthoritySlashes;
                } else if (!remaining().empty() && remaining().front() == '/') {
                    state_ = State::pathOrAuthority;
                    // The next byte is the '/' that was just peeked at, so it is skipped.
                    // pathOrAuthority then looks at the byte after it.
                    ++pointer_;
                } else {
                    url_.opaquePath_ = true;
                    // An opaque path keeps the whole path as one string in the single element,
                    // which opaquePath appends to.
                    url_.path_.assign(1, std::string());
                    state_ = State::opaquePath;
                }
            } else {
                buffer_.clear();
                state_ = State::noScheme;
                // Text that is not a scheme, such as "a b", restarts the parse from the first byte
                // with an empty buffer.
                pointer_ = -1;
            }
            break;

        case State::noScheme:
            // Without a base, a scheme-less input fails. Against an opaque-path base, only an
            // input starting with '#' is allowed, and it replaces just the fragment.
            if (!base_ || (base_->opaquePath_ && c != '#'))
                return ParseError::missingSchemeNonRelativeUrl;
            if (base_->opaquePath_ && c == '#') {
                url_.scheme_ = base_->scheme_;
                url_.opaquePath_ = true;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else {
                state_ = base_->scheme_ != "file" ? State::relative : State::file;
                --pointer_;
            }
            break;

        case State::specialRelativeOrAuthority:
            // Two slashes after a scheme that matches the base's scheme mean an authority follows.
            // Anything else is resolved relative to the base.
            if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                state_ = State::specialAuthorityIgnoreSlashes;
                ++pointer_;
            } else {
                state_ = State::relative;
                --pointer_;
            }
            break;

        case State::pathOrAuthority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --pointer_;
            }
            break;

        case State::relative:
            url_.scheme_ = base_->scheme_;
            if (isSlash()) {
                state_ = State::relativeSlash;
            } else {
                // A relative reference with no leading slash keeps the base's authority, path and
                // query. A following path drops the query and the base's last segment, so "c"
                // against "/a/b" gives "/a/c".
                copyAuthorityFromBase();
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c != kEof) {
                    url_.query_.reset();
                    shortenPath();
                    state_ = State::path;
                    --pointer_;
                }
            }
            break;

        case State::relativeSlash:
            // In special schemes a backslash counts as a slash, so "\\host" also starts an
            // authority.
            if (special() && (c == '/' || c == '\\')) {
                state_ = State::specialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state_ = State::authority;
            } else {
                // A single slash starts an absolute path on the base's host.
                copyAuthorityFromBase();
                state_ = State::path;
                --pointer_;
            }
            break;

        case State::specialAuthoritySlashes:
            state_ = State::specialAuthorityIgnoreSlashes;
            // Two slashes are skipped together. Otherwise the byte is reread, so missing or extra
            // slashes are tolerated, and specialAuthorityIgnoreSlashes skips any further slashes
            // or backslashes.
            if (c == '/' && !remaining().empty() && remaining().front() == '/') {
                ++pointer_;
            } else {
                --pointer_;
            }
            break;

        case State::specialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                --pointer_;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (atSignSeen_)
                    buffer_.insert(0, "%40");
                atSignSeen_ = true;
                for (char b : buffer_) {
                    // Only the first ':' splits username from password. Each further ':' is
                    // encoded into the password.
                    if (b == ':' && !passwordTokenSeen_) {
                        passwordTokenSeen_ = true;
                        continue;
                    }
                    percentEncodeInto(passwordTokenSeen_ ? url_.password_ : url_.username_,
                                      std::string_view(&b, 1), PercentEncodeSet::userinfo);
                }
                buffer_.clear();
            } else if (c == kEof || isSlash() || c == '?' || c == '#') {
                if (atSignSeen_ && buffer_.empty())
                    return ParseError::hostMissing;
                pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state_ = State::host;
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::host:
            if (c == ':' && !insideBrackets_) {
                if (buffer_.empty())
                    return ParseError::hostMissing;
                // The second argument is true for non-special schemes. Only the host is parsed
                // here, and the port is read next.
                auto host = detail::parseHost(buffer_, !special());
                if (!host)
                    return host.error();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state_ = State::port;
            } else if (c == kEof || isSlash() || c == '?' || c == '#') {
                --pointer_;
                if (special() && buffer_.empty())
                    return ParseError::hostMissing;
                auto host = detail::parseHost(buffer_, !special());
                if (!host)
                    return host.error();
                url_.host_ = std::move(*host);
                buffer_.clear();
                state_ = State::pathStart;
            } else {
                if (c == '[')
                    insideBrackets_ = true;
                if (c == ']')
                    insideBrackets_ = false;
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::port:
            if (isAsciiDigit(c)) {
                buffer_.push_back(static_cast<char>(c));
            } else if (c == kEof || isSlash() || c == '?' || c == '#') {
                if (!buffer_.empty()) {
                    // Checking after each digit stops the value long before uint32 overflow, at
                    // most 65535 × 10 + 9. Leading zeros are allowed, so "0080" reads as 80.
                    std::uint32_t port = 0;
                    for (char d : buffer_) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return ParseError::portOutOfRange;
                    }
                    const auto* scheme = findSpecial(url_.scheme_);
                    // A port equal to the scheme's default is not stored, so host() and href()
                    // leave it out.
                    if (scheme && scheme->defaultPort == port) {
                        url_.port_.reset();
                    } else {
                        url_.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer_.clear();
                }
                state_ = State::pathStart;
                --pointer_;
            } else {
                return ParseError::portInvalid;
            }
            break;

        case State::file:
            url_.scheme_ = "file";
            // Every file URL gets a host, empty unless one is parsed or copied from the base.
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state_ = State::fileSlash;
            } else if (base_ && base_->scheme_ == "file") {
                url_.host_ = base_->host_;
                url_.path_ = base_->path_;
                url_.query_ = base_->query_;
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c != kEof) {
                    url_.query_.reset();
                    // A relative path that starts with a drive letter replaces the whole base
                    // path, and any other path replaces only the last segment.
                    if (!startsWithWindowsDriveLetter(fromPointer())) {
                        shortenPath();
                    } else {
                        url_.path_.clear();
                    }
                    state_ = State::path;
                    --pointer_;
                }
            } else {
                state_ = State::path;
                --pointer_;
            }
            break;

        case State::fileSlash:
            if (c == '/' || c == '\\') {
                state_ = State::fileHost;
            } else {
                if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    // A path with one leading slash keeps the base's drive letter unless the input
                    // brings its own.
                    if (!startsWithWindowsDriveLetter(fromPointer()) && !base_->path_.empty() &&
                        isNormalizedWindowsDriveLetter(base_->path_[0]))
                        url_.path_.push_back(base_->path_[0]);
                }
                state_ = State::path;
                --pointer_;
            }
            break;

        case State::fileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (isWindowsDriveLetter(buffer_)) {
                    // The drive letter stays in the buffer and becomes the
                    // first path segment.
                    state_ = State::path;
                } else if (buffer_.empty()) {
                    url_.host_ = std::string();
                    state_ = State::pathStart;
                } else {
                    auto host = detail::parseHost(buffer_, !special());
                    if (!host)
                        return host.error();
                    // "localhost" is stored as an empty host for file URLs.
                    url_.host_ = *host == "localhost" ? std::string() : std::move(*host);
                    buffer_.clear();
                    state_ = State::pathStart;
                }
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::pathStart:
            if (special()) {
                // Special paths have no empty first segment. A leading slash or backslash is
                // consumed here, and any other byte is reread as the start of the first segment.
                state_ = State::path;
                if (c != '/' && c != '\\')
                    --pointer_;
            } else if (c == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (c != kEof) {
                state_ = State::path;
                // A non-special path starting with '/' consumes it here. Without a slash the byte
                // is reread as path text, and at kEof the path stays empty.
                if (c != '/')
                    --pointer_;
            }
            break;

        case State::path:
            if (c == kEof || isSlash() || c == '?' || c == '#') {
                // ".." removes the last segment. When it is the last segment in the input, an
                // empty segment keeps the trailing slash: "/a/b/.." gives [a] and then [a, ""],
                // serialised as "/a/".
                if (isDoubleDotSegment(buffer_)) {
                    shortenPath();
                    if (!isSlash())
                        url_.path_.emplace_back();
                } else if (isSingleDotSegment(buffer_) && !isSlash()) {
                    url_.path_.emplace_back();
                } else if (!isSingleDotSegment(buffer_)) {
                    // Only the first segment of a file path is a drive letter, and "C|" is stored
                    // as "C:".
                    if (url_.scheme_ == "file" && url_.path_.empty() &&
                        isWindowsDriveLetter(buffer_))
                        buffer_[1] = ':';
                    url_.path_.push_back(std::move(buffer_));
                }
                buffer_.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                }
            } else {
                const char b = static_cast<char>(c);
                // Each byte is encoded as it arrives, so buffer_ holds the encoded segment that
                // the dot checks above compare against "%2e".
                percentEncodeInto(buffer_, std::string_view(&b, 1), PercentEncodeSet::path);
            }
            break;

        case State::opaquePath:
            if (c == '?') {
                url_.query_ = std::string();
                state_ = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state_ = State::fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment would be lost
                // the next time the path is parsed on its own.
                const auto rest = remaining();
                const bool beforeQueryOrFragment =
                    !rest.empty() && (rest.front() == '?' || rest.front() == '#');
                // In any other position the space is kept unencoded.
                url_.path_[0] += beforeQueryOrFragment ? "%20" : " ";
            } else if (c != kEof) {
                const char b = static_cast<char>(c);
                percentEncodeInto(url_.path_[0], std::string_view(&b, 1),
                                  PercentEncodeSet::c0Control);
            }
            break;

        case State::query:
            if (c == '#' || c == kEof) {
                // The query is collected raw and encoded in one call at '#' or kEof. query_ was
                // already engaged when this state was entered, so dereferencing it is valid.
                percentEncodeInto(
                    *url_.query_, buffer_,
                    special() ? PercentEncodeSet::specialQuery : PercentEncodeSet::query);
                buffer_.clear();
                if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                }
            } else {
                buffer_.push_back(static_cast<char>(c));
            }
            break;

        case State::fragment:
            if (c != kEof) {
                const char b = static_cast<char>(c);
                // fragment_ was engaged by whichever state moved here, so each byte is encoded
                // straight into it.
                percentEncodeInto(*url_.fragment_, std::string_view(&b, 1),
                                  PercentEncodeSet::fragment);
            }
            break;
    }
    return std::nullopt;
}

tl::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    // Each call builds a fresh Parser, so no parse state carries over between calls.
    return Parser(preprocess(input), base).run();
}

bool Url::isSpecial() const {
    return findSpecial(scheme_) != nullptr;
}

std::string Url::host() const {
    if (!host_)
        return {};
    if (!port_)
        return *host_;
    // The port appears only when one was stored, which excludes a default port.
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
    // An opaque path is returned as its single string. Otherwise each segment gets a leading '/',
    // so [a, ""] gives "/a/" and an empty path gives "".
    if (opaquePath_)
        return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    // An empty query gives "", although href() still writes "?" for it.
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        // Userinfo is written only when a host exists, and the password only when it is non-empty.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty())
                out += ":" + password_;
            out.push_back('@');
        }
        out += host();
    } else if (!opaquePath_ && path_.size() > 1 && path_[0].empty()) {
        // Without this, a path that starts with an empty segment would read
        // as an authority when the serialisation is parsed again.
        out += "/.";
    }
    out += pathname();
    if (query_)
        out += "?" + *query_;
    if (fragment_)
        out += "#" + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // The path of a blob URL is parsed without a base, and its origin is used only when it is
        // http or https. Any other inner scheme, or a failed parse, gives "null".
        const auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return "null";
    }
    // Only these schemes have a tuple origin, and it is built from the scheme and host(), so a
    // non-default port is included. file and every other scheme give "null".
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp")
        return scheme_ + "://" + host();
    return "null";
}

}  // namespace platform::url
