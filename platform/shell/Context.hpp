#pragma once

// The compile-time context: every value the shell needs to know about this
// application, fixed at build time (config/settings.json and the tables
// compiled in here). Nothing is read from a file at run time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/AccessControl.hpp"
#include "platform/shell/Backend.hpp"
#include "platform/shell/Types.hpp"

namespace platform::shell {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string preRelease;
    std::string build;

    static std::optional<SemanticVersion> parse(std::string_view text);
    std::string toString() const;
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// One window declared up front, by the attribute keys of a window definition.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // an application path under the front end
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool focus = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool alwaysOnBottom = false;
    bool alwaysOnTop = false;
    bool visibleOnAllWorkspaces = false;
    bool contentProtected = false;  // kept for the configuration's sake; no Linux backend reads it
    bool skipTaskbar = false;
    std::optional<Theme> theme;
    TitleBarStyle titleBarStyle = TitleBarStyle::visible;
    bool hiddenTitle = false;
    bool acceptFirstMouse = false;  // kept for the configuration's sake; no Linux backend reads it
    std::optional<std::string> tabbingIdentifier;
    std::optional<std::string> additionalBrowserArgs;
    bool shadow = true;  // kept for the configuration's sake; no Linux backend reads it
    std::optional<Json> windowEffects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxyUrl;
    std::optional<std::string> userAgent;
    bool fileDropEnabled = true;
};

struct BuildConfig {
    // Only in the development build: the page "main" loads from here instead.
    std::optional<std::string> devServer;
    std::string frontendLocation;  // absolute URL ending in '/'
};

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> devCsp;
    bool freezePrototype = false;
    bool dangerousDisableAssetCspModification = false;
    bool assetProtocolEnabled = false;
    std::vector<std::string> assetProtocolScope;
    std::string pattern = "brownfield";
    std::vector<std::string> capabilities;  // listed inline: none
};

struct AppConfig {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool trayIcon = false;
    bool macOSPrivateApi = true;  // kept for the configuration's sake; no Linux backend reads it
    bool withGlobalApi = false;   // no global API object in the page
};

struct BundleConfig {
    std::vector<std::string> icons;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string crateName;  // the package name
};

struct Config {
    std::string productName;
    std::string version;
    std::string identifier;
    BuildConfig build;
    AppConfig app;
    BundleConfig bundle;
    std::map<std::string, Json> plugins;  // by plugin name
};

struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Context {
    Config config;
    PackageInfo package;
    Icon defaultWindowIcon;
    AccessControl acl;
    std::map<std::string, Bytes> assets;  // none: the front end is remote
    bool developmentBuild = false;

    // The URL a window's application path resolves to: under the development
    // server in the development build, under the front-end location otherwise.
    std::string resolveAppUrl(const std::string& path) const;

    // The same context with the remote grants on another maker's domain
    // ("name.localhost" or "name.localhost:8443" for test servers).
    Context withMakerDomain(const std::string& domainAndPort) const;
};

// The application's context, from config/settings.json and the tables.
// `developmentBuild` follows the build (ZP_DEVELOPMENT_BUILD).
Context generatedContext();
Context generatedContext(bool developmentBuild);

// The "shell" plugin's "open" pattern as configured.
inline constexpr std::string_view kOpenPattern =
    R"(^((x-apple\.systempreferences:\w+)|(mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

}  // namespace platform::shell
