// The compile-time context's values, as the shell reports them.

#include <gtest/gtest.h>

#include "platform/shell/Context.hpp"

namespace platform::shell {
namespace {

TEST(ShellContext, IdentityPackageAndIcon) {
    auto context = generatedContext(false);
    EXPECT_EQ(context.config.productName, "Zephandor");
    EXPECT_EQ(context.config.version, "0.4520.1");
    EXPECT_FALSE(context.config.identifier.empty());
    EXPECT_EQ(context.package.name, "Zephandor");
    // The string version "0.4520.1" must parse into the same three numbers, with both string parts
    // empty.
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 4520, 1, "", ""}));
    EXPECT_EQ(context.package.description, "");
    EXPECT_EQ(context.package.crateName, "zephandor-app");
    EXPECT_EQ(context.defaultWindowIcon.width, 32u);
    EXPECT_EQ(context.defaultWindowIcon.height, 32u);
    // 32 × 32 pixels × 4 bytes per pixel, one for each of R, G, B and A, gives 4096 bytes.
    EXPECT_EQ(context.defaultWindowIcon.rgba.size(), 4096u);
    EXPECT_TRUE(context.assets.empty());
    EXPECT_EQ(
        context.config.bundle.icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_FALSE(context.config.app.withGlobalApi);
    // csp is checked only by its truth value, so any non-empty or true setting here fails the
    // test.
    EXPECT_FALSE(context.config.app.security.csp);
    EXPECT_FALSE(context.config.app.security.assetProtocolEnabled);
    EXPECT_EQ(context.config.app.security.pattern, "brownfield");
}

TEST(ShellContext, TheMainWindow) {
    auto context = generatedContext(false);
    // ASSERT rather than EXPECT, so that the index below is never read out of range.
    ASSERT_EQ(context.config.app.windows.size(), 1u);
    const auto& w = context.config.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "");
    EXPECT_EQ(w.width, 777.0);
    EXPECT_EQ(w.height, 777.0);
    EXPECT_EQ(w.minWidth, 439.0);
    EXPECT_EQ(w.minHeight, 475.0);
    // Each of these is tested by its truth value, so every one must be empty or false for the
    // window "main".
    EXPECT_FALSE(w.maxWidth || w.maxHeight || w.x || w.y || w.theme || w.userAgent || w.parent);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.focus &&
                w.transparent && w.visible && w.decorations && w.shadow && w.fileDropEnabled);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.alwaysOnBottom || w.alwaysOnTop ||
                 w.visibleOnAllWorkspaces || w.contentProtected || w.skipTaskbar || w.hiddenTitle ||
                 w.acceptFirstMouse || w.incognito);
    // The title bar style is transparent, in step with the true transparent flag checked above.
    EXPECT_EQ(w.titleBarStyle, TitleBarStyle::transparent);
}

// The argument to generatedContext picks the build: false gives the release context, true the
// development one.
TEST(ShellContext, FrontEndByBuild) {
    auto release = generatedContext(false);
    EXPECT_FALSE(release.config.build.devServer);
    EXPECT_EQ(release.resolveAppUrl("index.html"), "https://app.example.com/index.html");
    EXPECT_EQ(release.resolveAppUrl("/prompts/upcoming"),
              "https://app.example.com/prompts/upcoming");
    auto development = generatedContext(true);
    EXPECT_EQ(development.resolveAppUrl("index.html"), "http://127.0.0.1:5173/index.html");
}

TEST(ShellContext, PluginSettings) {
    auto context = generatedContext(false);
    // Exactly two plugins carry settings; at() throws on a missing key, which also fails the test.
    ASSERT_EQ(context.config.plugins.size(), 2u);
    std::string open = context.config.plugins.at("shell").at("open");
    // The length check gives a plain failure message before the full string comparison.
    EXPECT_EQ(open.size(), 75u);
    EXPECT_EQ(open, kOpenPattern);
    const Json& updater = context.config.plugins.at("updater");
    EXPECT_TRUE(updater.at("endpoints").is_array());
    EXPECT_TRUE(updater.at("pubkey").is_string());
    EXPECT_EQ(updater.at("windows"), (Json{{"installMode", "quiet"}}));
}

TEST(ShellContext, SemanticVersions) {
    EXPECT_EQ(SemanticVersion::parse("1.2.3-beta.1+build.5")->toString(), "1.2.3-beta.1+build.5");
    // Rejected in order: empty, one or two parts, a leading zero, a non-numeric part, an empty
    // suffix, an empty dot-separated identifier and a leading sign.
    for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "-1.2.3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SemanticVersion::parse(bad));
    }
}

}  // namespace
}  // namespace platform::shell
