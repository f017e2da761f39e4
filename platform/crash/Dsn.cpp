/*
 * Checks an endpoint string in one forward pass over a string_view: the https scheme, a
 * 32-hex-digit public key before '@', a host with optional port, and a numeric project id,
 * returning an unexpected with a prefixed sentence at the first failure. The accepted Dsn keeps
 * the host together with its port and a lower-cased key, and envelopeUrl and authHeader build
 * their strings from those fields.
 */
#include "platform/crash/Dsn.hpp"

#include <algorithm>
#include <cctype>

namespace platform::crash {
namespace {

// Empty input fails, so every check made through allOf also rejects an empty key, host, port or
// project id.
bool allOf(std::string_view s, int (*pred)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [pred](char c) {
        return pred(static_cast<unsigned char>(c)) != 0;
    });
}

// Only letters, digits, '-' and '.' pass, so bracketed IPv6 literals and underscores are rejected.
int isHostChar(int c) {
    return std::isalnum(c) || c == '-' || c == '.';
}

tl::unexpected<std::string> bad(std::string why) {
    return tl::unexpected<std::string>("invalid crash-report DSN: " + why);
}

}  // namespace

std::string Dsn::envelopeUrl() const {
    // The host field already carries any ":port", so it passes into the URL unchanged.
    return "https://" + host + "/api/" + projectId + "/envelope/";
}

std::string Dsn::authHeader(std::string_view clientName) const {
    return "Sentry sentry_version=7, sentry_client=" + std::string(clientName) +
           ", sentry_key=" + publicKey;
}

tl::expected<Dsn, std::string> parseDsn(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme)
        return bad("the scheme must be https");
    std::string_view rest = text.substr(scheme.size());
    const auto at = rest.find('@');
    if (at == std::string_view::npos)
        return bad("no public key before '@'");
    std::string_view key = rest.substr(0, at);
    // A "key:secret" user part is refused outright rather than trimmed to the key.
    if (key.find(':') != std::string_view::npos)
        return bad("a secret key must not be part of it");
    if (key.size() != 32 || !allOf(key, [](int c) { return std::isxdigit(c); }))
        return bad("the public key must be 32 hexadecimal digits");
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return bad("no project id after the host");
    std::string_view hostPort = rest.substr(0, slash);
    std::string_view host = hostPort;
    // The last ':' splits off the port: "host:8080" gives 8080, and "host:" fails because an empty
    // port fails allOf.
    if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
        std::string_view port = hostPort.substr(colon + 1);
        // At most five digits keeps stoul within range before the value checks, which then reject
        // "0" and "70000".
        if (port.size() > 5 || !allOf(port, [](int c) { return std::isdigit(c); }) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
            return bad("the port must be a number from 1 to 65535");
    }
    if (!allOf(host, isHostChar) || host.front() == '.' || host.front() == '-')
        return bad("the host must be a plain host name or IPv4 address");
    std::string_view project = rest.substr(slash + 1);
    // One trailing slash is allowed, so ".../42/" gives project 42; anything further, such as
    // "42/x" or "42//", fails the digit check.
    if (!project.empty() && project.back() == '/')
        project.remove_suffix(1);
    if (!allOf(project, [](int c) { return std::isdigit(c); }))
        return bad("the project id must be a number");
    Dsn dsn;
    dsn.publicKey = std::string(key);
    // The key is stored lower-case, as the Dsn field documents; host and project keep the text as
    // given.
    std::transform(dsn.publicKey.begin(), dsn.publicKey.end(), dsn.publicKey.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // hostPort, not host, is kept, so an explicit port survives into envelopeUrl.
    dsn.host = std::string(hostPort);
    dsn.projectId = std::string(project);
    dsn.text = std::string(text);
    return dsn;
}

}  // namespace platform::crash
