/*
 * Parses semantic version strings, orders them by precedence, and reads an update manifest in
 * JSON, keeping only the entry for one platform. parseSemVer removes build metadata after the
 * first '+', then the pre-release after the first '-', and requires exactly three numeric core
 * parts; compare works on the fields it fills. parseManifest parses the JSON without exceptions,
 * takes the version through parseSemVer, optional notes and pub_date, and the url and signature
 * under the given platform key. Every failure is returned as an error value, never thrown.
 */
#include "platform/updater/Manifest.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace platform::updater {
namespace {

// An empty string is not digits, so it counts neither as a number nor, in compare, as numeric.
bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters, digits and '-' are allowed; an empty identifier fails, which rejects
// "1.0.0-", "1.0.0-a..b" and "1.0.0+".
bool isIdentifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// "0" passes but "01" fails the leading-zero rule; from_chars reports overflow past 2^64-1, so
// "18446744073709551616" is refused rather than wrapped.
bool numeric(std::string_view s, std::uint64_t& out) {
    if (!isDigits(s) || (s.size() > 1 && s[0] == '0'))
        return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Always yields at least one part, and a separator at either end yields an empty part: "a.b."
// gives "a", "b", "".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        s.remove_prefix(at + 1);
    }
}

}  // namespace

Expected<SemVer> parseSemVer(std::string_view text) {
    auto bad = [&] { return fail(ErrorKind::InvalidVersion, "\"" + std::string(text) + "\""); };
    SemVer v;
    v.text = std::string(text);
    std::string_view rest = text;
    // '+' is cut first so a '-' inside build metadata is not taken for a pre-release:
    // "1.0.0+build-5" has no pre-release. Build identifiers are checked but not kept.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.'))
            if (!isIdentifier(id))
                return bad();
        rest = rest.substr(0, plus);
    }
    // Only the first '-' splits, so "1.0.0-rc-1" has the single identifier "rc-1". An all-digit
    // identifier must be canonical: "1.0.0-01" fails, while "1.0.0-0a" passes as alphanumeric.
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            std::uint64_t n;
            if (!isIdentifier(id) || (isDigits(id) && !numeric(id, n)))
                return bad();
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3 || !numeric(core[0], v.major) || !numeric(core[1], v.minor) ||
        !numeric(core[2], v.patch))
        return bad();
    return v;
}

// Returns only -1, 0 or 1, comparing major, minor and patch as numbers before looking at
// pre-releases.
int compare(const SemVer& a, const SemVer& b) {
    auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    if (int c = three(a.major, b.major))
        return c;
    if (int c = three(a.minor, b.minor))
        return c;
    if (int c = three(a.patch, b.patch))
        return c;
    // A pre-release sorts before its release.
    if (a.prerelease.empty() || b.prerelease.empty())
        return a.prerelease.empty() == b.prerelease.empty() ? 0 : a.prerelease.empty() ? 1 : -1;
    // Identifiers are compared pairwise up to the shorter list; the first difference decides.
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        const auto& x = a.prerelease[i];
        const auto& y = b.prerelease[i];
        bool xn = isDigits(x), yn = isDigits(y);
        if (xn && yn) {
            // Canonical numbers: the longer one is larger.
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            // Equal-length digit strings compare as numbers: "9" against "10" is decided by length
            // (1 < 2), "12" against "19" by this string comparison.
            if (int c = x.compare(y))
                return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers sort first
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // With every shared identifier equal, the longer list is larger: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    return three(a.prerelease.size(), b.prerelease.size());
}

// Chosen at compile time from the target architecture macros; the "linux-" prefix is the same in
// every branch.
std::string currentPlatformKey() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#else
    return "linux-unknown";
#endif
}

Expected<Manifest> parseManifest(std::string_view body, std::string_view platformKey) {
    using nlohmann::json;
    // With exceptions off, malformed input yields a discarded value instead of throwing.
    json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded())
        return fail(ErrorKind::InvalidManifest, "not JSON");
    if (!doc.is_object())
        return fail(ErrorKind::InvalidManifest, "not a JSON object");
    // A missing key and a null value are treated alike; an absent optional field leaves `out`
    // untouched, but a present non-string is refused even when optional.
    auto text = [&](const json& obj, const char* key, bool required,
                    std::string& out) -> Expected<void> {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            if (required)
                return fail(ErrorKind::InvalidManifest, std::string("\"") + key + "\" is missing");
            return {};
        }
        if (!it->is_string())
            return fail(ErrorKind::InvalidManifest, std::string("\"") + key + "\" is not a string");
        out = it->get<std::string>();
        return {};
    };
    Manifest m;
    std::string version;
    if (auto r = text(doc, "version", true, version); !r)
        return tl::unexpected(r.error());
    // A bad version keeps parseSemVer's InvalidVersion kind rather than becoming InvalidManifest.
    auto parsed = parseSemVer(version);
    if (!parsed)
        return tl::unexpected(parsed.error());
    m.version = std::move(*parsed);
    if (auto r = text(doc, "notes", false, m.notes); !r)
        return tl::unexpected(r.error());
    if (auto r = text(doc, "pub_date", false, m.pubDate); !r)
        return tl::unexpected(r.error());
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return fail(ErrorKind::InvalidManifest, "\"platforms\" is missing or not an object");
    // Only the requested key is read; other platforms' entries are not checked. A missing entry
    // gets its own kind, NoPlatformEntry, apart from malformed manifests.
    auto entry = platforms->find(std::string(platformKey));
    if (entry == platforms->end())
        return fail(ErrorKind::NoPlatformEntry, std::string(platformKey));
    if (!entry->is_object())
        return fail(ErrorKind::InvalidManifest,
                    "the entry for " + std::string(platformKey) + " is not an object");
    // The signature is kept as text here; it is decoded only when an install is attempted.
    if (auto r = text(*entry, "url", true, m.entry.url); !r)
        return tl::unexpected(r.error());
    if (auto r = text(*entry, "signature", true, m.entry.signature); !r)
        return tl::unexpected(r.error());
    return m;
}

}  // namespace platform::updater
