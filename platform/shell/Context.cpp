/*
 * Builds the application's compile-time Context from the compiled-in zp::config values, and parses
 * the semantic versions it holds. generatedContext fills the configuration, the package
 * information, the default window icon and the access control; the configured version text goes
 * through SemanticVersion::parse. The maker domain, with or without a port, goes through splitPort
 * before AccessControl::build receives it. This happens on the first build and again in
 * withMakerDomain, which keeps the local origins of the context it copies. resolveAppUrl maps a
 * window's path onto the development server or the front-end location.
 */
#include "platform/shell/Context.hpp"

#include <charconv>

#include "platform/shell/Url.hpp"
#include "zp/config.h"

namespace platform::shell {

namespace {

// Reads one numeric part of a version. Empty text is refused, and so is text of more than one
// digit that starts with '0', so "0" parses but "01" does not. from_chars must consume every
// character and the value must fit in 64 bits, so "1a", "-1" and anything past 2^64-1 all give
// nullopt.
std::optional<std::uint64_t> parseNumericIdentifier(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// True when the text is one or more dot-separated parts, each non-empty and made only of ASCII
// letters, digits and '-'. "rc.1" passes, while "", "rc..1", "rc." and "rc_1" fail.
bool validIdentifiers(std::string_view text) {
    if (text.empty())
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (char c : part)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-'))
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

WindowConfig mainWindow() {
    WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "";
    w.width = 777.0;
    w.height = 777.0;
    w.minWidth = 439.0;
    w.minHeight = 475.0;
    w.center = false;
    w.resizable = true;
    w.maximizable = true;
    w.minimizable = true;
    w.closable = true;
    w.fullscreen = false;
    w.focus = true;
    w.transparent = true;
    w.maximized = false;
    w.visible = true;
    w.decorations = true;
    w.alwaysOnBottom = false;
    w.alwaysOnTop = false;
    w.visibleOnAllWorkspaces = false;
    w.contentProtected = false;
    w.skipTaskbar = false;
    w.titleBarStyle = TitleBarStyle::transparent;
    w.hiddenTitle = false;
    w.acceptFirstMouse = false;
    w.shadow = true;
    w.incognito = false;
    w.fileDropEnabled = true;
    return w;
}

// Splits off the text after the last ':' as the port and truncates `domain` to what comes before
// it: "name.localhost:8443" leaves "name.localhost" and returns 8443. Without a colon the domain
// stays as it is and no port is returned.
std::optional<std::uint16_t> splitPort(std::string& domain) {
    auto colon = domain.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    std::uint32_t port = 0;
    std::string digits = domain.substr(colon + 1);
    domain.resize(colon);
    for (char c : digits)
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    return static_cast<std::uint16_t>(port);
}

}  // namespace

// The build is cut off at the first '+' before the pre-release is looked for at the first '-', so
// a '-' inside the build never starts a pre-release. "1.2.3-rc.1+exp-2" gives pre-release "rc.1"
// and build "exp-2".
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!validIdentifiers(v.build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.preRelease = std::string(text.substr(dash + 1));
        if (!validIdentifiers(v.preRelease))
            return std::nullopt;
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = text.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    auto major = parseNumericIdentifier(text.substr(0, first));
    auto minor = parseNumericIdentifier(text.substr(first + 1, second - first - 1));
    auto patch = parseNumericIdentifier(text.substr(second + 1));
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Empty pre-release and build parts are left out, so a parsed version prints back as the text it
// came from, e.g. "1.2.3-rc.1+b.5".
std::string SemanticVersion::toString() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!preRelease.empty())
        out += "-" + preRelease;
    if (!build.empty())
        out += "+" + build;
    return out;
}

// A path that already parses as an absolute URL is returned as its href and never joined to a
// base. Otherwise the development server is the base only in a development build that has one
// configured. If the base does not parse, the path comes back unchanged; if the join fails, the
// base URL comes back.
std::string Context::resolveAppUrl(const std::string& path) const {
    if (auto absolute = Url::parse(path))
        return absolute->href();
    std::string base = (developmentBuild && config.build.devServer) ? *config.build.devServer
                                                                    : config.build.frontendLocation;
    auto baseUrl = Url::parse(base);
    if (!baseUrl)
        return path;
    auto joined = baseUrl->join(path);
    return joined ? joined->href() : baseUrl->href();
}

// Only the access control changes: the maker domain and port are replaced, and the copy keeps this
// context's local origins.
Context Context::withMakerDomain(const std::string& domainAndPort) const {
    Context copy = *this;
    std::string domain = domainAndPort;
    auto port = splitPort(domain);
    copy.acl = AccessControl::build(domain, port, acl.localOrigins);
    return copy;
}

Context generatedContext() {
    return generatedContext(zp::config::developmentBuild);
}

Context generatedContext(bool developmentBuild) {
    Context context;
    context.developmentBuild = developmentBuild;
    Config& c = context.config;
    c.productName = std::string(zp::config::productName);
    c.version = std::string(zp::config::version);
    c.identifier = std::string(zp::config::bundleIdentifier);
    if (developmentBuild)
        c.build.devServer = std::string(zp::config::devServer);
    c.build.frontendLocation = std::string(zp::config::frontendLocation);
    c.app.windows.push_back(mainWindow());
    c.app.security = SecurityConfig{};
    c.app.trayIcon = false;
    c.app.macOSPrivateApi = true;
    c.app.withGlobalApi = false;
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.plugins["shell"] = Json{{"open", std::string(kOpenPattern)}};
    c.plugins["updater"] = Json{{"endpoints", Json::parse(zp::config::updateEndpointsJson)},
                                {"pubkey", std::string(zp::config::updatePublicKey)},
                                {"windows", Json{{"installMode", "quiet"}}}};

    context.package.name = c.productName;
    // A version text that does not parse leaves the package version at the default 0.0.0.
    context.package.version = SemanticVersion::parse(c.version).value_or(SemanticVersion{});
    context.package.authors = std::string(zp::config::makerName);
    context.package.description = "";
    context.package.crateName = "zephandor-app";

    context.defaultWindowIcon.width = zp::config::windowIconWidth;
    context.defaultWindowIcon.height = zp::config::windowIconHeight;
    context.defaultWindowIcon.rgba.assign(zp::config::windowIconRgba.begin(),
                                          zp::config::windowIconRgba.end());

    // Only the development build counts the development server's origin as local, and only if its
    // URL parses; otherwise the list stays empty.
    std::vector<Origin> local;
    if (developmentBuild) {
        if (auto dev = Url::parse(zp::config::devServer))
            local.push_back(dev->origin());
    }
    std::string domain(zp::config::makerDomain);
    auto port = splitPort(domain);
    context.acl = AccessControl::build(domain, port, std::move(local));
    return context;
}

}  // namespace platform::shell
