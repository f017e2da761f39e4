// What the compiled-in access tables let through, decided per calling window
// and calling frame's origin.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/shell/Context.hpp"

namespace platform::shell {
namespace {

// Every plugin command the generated tables must grant. The test sorts a copy before comparing, so
// the order here does not matter.
const char* const kGranted[] = {"plugin:app|harbor_version",
                                "plugin:app|name",
                                "plugin:app|version",
                                "plugin:clipboard-manager|write",
                                "plugin:event|emit",
                                "plugin:event|emit_to",
                                "plugin:event|listen",
                                "plugin:event|unlisten",
                                "plugin:log|log",
                                "plugin:os|os_type",
                                "plugin:os|platform",
                                "plugin:os|version",
                                "plugin:path|basename",
                                "plugin:path|dirname",
                                "plugin:path|extname",
                                "plugin:path|is_absolute",
                                "plugin:path|join",
                                "plugin:path|normalize",
                                "plugin:path|resolve",
                                "plugin:path|resolve_directory",
                                "plugin:process|restart",
                                "plugin:resources|close",
                                "plugin:shell|open",
                                "plugin:window|available_monitors",
                                "plugin:window|close",
                                "plugin:window|current_monitor",
                                "plugin:window|inner_position",
                                "plugin:window|inner_size",
                                "plugin:window|internal_toggle_maximize",
                                "plugin:window|is_closable",
                                "plugin:window|is_decorated",
                                "plugin:window|is_focused",
                                "plugin:window|is_fullscreen",
                                "plugin:window|is_maximizable",
                                "plugin:window|is_maximized",
                                "plugin:window|is_minimizable",
                                "plugin:window|is_minimized",
                                "plugin:window|is_resizable",
                                "plugin:window|is_visible",
                                "plugin:window|outer_position",
                                "plugin:window|outer_size",
                                "plugin:window|primary_monitor",
                                "plugin:window|scale_factor",
                                "plugin:window|set_focus",
                                "plugin:window|set_position",
                                "plugin:window|set_size",
                                "plugin:window|start_dragging",
                                "plugin:window|theme",
                                "plugin:window|title"};

TEST(ShellAccessControl, TheTablesHoldExactlyTheGrantedCommands) {
    // generatedContext(false) is the release build. The comparison with the sorted list below only
    // passes if allowedCommands iterates in sorted key order.
    const AccessControl acl = generatedContext(false).acl;
    std::vector<std::string> keys;
    for (const auto& [key, grants] : acl.allowedCommands)
        keys.push_back(key);
    std::vector<std::string> expected(std::begin(kGranted), std::end(kGranted));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys.size(), 49u);
    EXPECT_EQ(keys, expected);

    for (const auto& [key, grants] : acl.allowedCommands) {
        SCOPED_TRACE(key);
        // Every command has one local grant and one remote grant. plugin:log|log has four, the
        // third equal to the first, as the check below shows.
        ASSERT_EQ(grants.size(), key == "plugin:log|log" ? 4u : 2u);
        EXPECT_EQ(grants[0].context, ExecutionContext::local);
        EXPECT_EQ(grants[1].context, ExecutionContext::remote);
        // The remote grant covers only https subdomains of the maker domain, written as a wildcard
        // pattern.
        EXPECT_EQ(grants[1].remote->toString(), "https://*.example.com");
        for (const auto& grant : grants) {
            // Every grant is limited to the window labels main and meeting_prompt, with no webview
            // limit and no scope.
            EXPECT_EQ(grant.windows, (std::vector<std::string>{"main", "meeting_prompt"}));
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope);
        }
    }
    EXPECT_EQ(acl.allowedCommands.at("plugin:log|log")[0],
              acl.allowedCommands.at("plugin:log|log")[2]);
    // Nothing is denied and no command has a scope. The only global scopes are for menu and tray,
    // and both are empty.
    EXPECT_TRUE(acl.deniedCommands.empty());
    EXPECT_TRUE(acl.commandScopes.empty());
    ASSERT_EQ(acl.globalScopes.size(), 2u);
    EXPECT_TRUE(acl.globalScopes.at("menu").allow.empty() &&
                acl.globalScopes.at("menu").deny.empty());
    EXPECT_TRUE(acl.globalScopes.at("tray").allow.empty() &&
                acl.globalScopes.at("tray").deny.empty());
}

TEST(ShellAccessControl, SixteenManifestsWithAllowAndDenyPerCommandAndADefaultSet) {
    const AccessControl acl = generatedContext(false).acl;
    std::vector<std::string> names;
    // The names come out sorted, so the comparison also needs the manifests map to iterate in key
    // order.
    for (const auto& [name, manifest] : acl.manifests)
        names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"app", "autostart", "clipboard-manager", "event", "image",
                                        "log", "menu", "os", "path", "process", "resources",
                                        "shell", "tray", "updater", "webview", "window"}));
    for (const auto& [name, manifest] : acl.manifests) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(manifest.permissions.empty());
        // An even count matches one allow and one deny permission per command, which the prefix
        // checks below back up.
        EXPECT_EQ(manifest.permissions.size() % 2, 0u);
        for (const auto& p : manifest.permissions) {
            // rfind(prefix, 0) == 0 is a starts-with test: it searches only from position 0.
            bool allow = p.identifier.rfind("allow-", 0) == 0;
            EXPECT_TRUE(allow || p.identifier.rfind("deny-", 0) == 0) << p.identifier;
            EXPECT_EQ(p.description.rfind(allow ? "Enables the " : "Denies the ", 0), 0u)
                << p.description;
            EXPECT_NE(p.description.find(" command without any pre-configured scope."),
                      std::string::npos);
            // Identifiers use hyphens only; an underscore anywhere fails the check.
            EXPECT_EQ(p.identifier.find('_'), std::string::npos);
        }
        // Each manifest also carries a permission set named default.
        EXPECT_TRUE(std::any_of(manifest.sets.begin(), manifest.sets.end(),
                                [](const PermissionSet& s) { return s.identifier == "default"; }));
    }
}

// One row of the decision table: the command, the calling window's label, the frame's origin as
// text, and whether access is expected.
struct AccessCase {
    const char* name;
    const char* command;
    const char* window;
    const char* origin;
    bool allowed;
};

TEST(ShellAccessControl, DecisionsByWindowAndOrigin) {
    // The development build: its server's origin counts as a local page.
    const AccessControl acl = generatedContext(true).acl;
    // The rows probe the edges of the https-subdomain grant. Another scheme, a non-default port,
    // look-alike suffixes, the bare domain and opaque origins are all refused, as are commands
    // missing from the tables and window labels outside the grant.
    const AccessCase cases[] = {
        {"https subdomain", "plugin:window|start_dragging", "main", "https://app.example.com",
         true},
        {"https deeper subdomain", "plugin:window|start_dragging", "main",
         "https://a.b.example.com", true},
        {"plain http", "plugin:window|start_dragging", "main", "http://app.example.com", false},
        {"another domain", "plugin:window|start_dragging", "main", "https://app.example.org",
         false},
        {"domain that only ends alike", "plugin:window|start_dragging", "main",
         "https://appexample.com", false},
        {"maker's domain as a subdomain elsewhere", "plugin:window|start_dragging", "main",
         "https://example.com.evil.net", false},
        // The grant is for subdomains: the bare domain serves no page of the application.
        {"bare maker domain", "plugin:window|start_dragging", "main", "https://example.com", false},
        {"other port", "plugin:window|start_dragging", "main", "https://app.example.com:8443",
         false},
        {"opaque origin", "plugin:window|start_dragging", "main", "null", false},
        {"another window label", "plugin:window|start_dragging", "settings",
         "https://app.example.com", false},
        {"prompt window", "plugin:window|start_dragging", "meeting_prompt",
         "https://app.example.com", true},
        {"updater check", "plugin:updater|check", "main", "https://app.example.com", false},
        {"process exit", "plugin:process|exit", "main", "https://app.example.com", false},
        {"process restart", "plugin:process|restart", "main", "https://app.example.com", true},
        {"autostart", "plugin:autostart|enable", "main", "https://app.example.com", false},
        {"window create", "plugin:window|create", "main", "https://app.example.com", false},
        {"app hide", "plugin:app|app_hide", "main", "https://app.example.com", false},
        {"unknown plugin", "plugin:nothing|here", "main", "https://app.example.com", false},
        {"own command from main", "audio_request", "main", "https://app.example.com", true},
        {"own command from the prompt", "audio_request", "meeting_prompt",
         "https://app.example.com", true},
        {"own command, foreign origin", "audio_request", "main", "https://evil.example.org", false},
        {"own command, foreign origin, prompt", "audio_request", "meeting_prompt",
         "http://app.example.com", false},
        {"own command, another window", "show_app", "other", "https://app.example.com", false},
        {"development server is local", "plugin:window|start_dragging", "main",
         "http://127.0.0.1:5173", true},
        {"development host, other port", "plugin:window|start_dragging", "main",
         "http://127.0.0.1:5174", false},
        {"localhost is not the development origin", "show_app", "main", "http://localhost:5173",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window label is passed for both of check's label arguments, and the origin text is
        // parsed first, so "null" becomes an opaque origin.
        auto decision = acl.check(c.command, c.window, c.window, Origin::parse(c.origin));
        EXPECT_EQ(decision.allowed, c.allowed);
        if (!c.allowed) {
            // The expected refusal uses the parsed origin's serialize() form, so it matches the
            // normalised origin, not the raw text of the row.
            EXPECT_EQ(decision.refusal,
                      std::string("Command ") + c.command + " not allowed for window \"" +
                          c.window + "\" from origin " + Origin::parse(c.origin).serialize());
        }
    }
}

TEST(ShellAccessControl, OnlyTheDevelopmentBuildHasALocalOrigin) {
    auto release = generatedContext(false).acl;
    EXPECT_TRUE(release.localOrigins.empty());
    // The release build has no local origins, so the development server's address gets no access,
    // even for the app's own show_app.
    EXPECT_FALSE(
        release.check("show_app", "main", "main", Origin::parse("http://127.0.0.1:5173")).allowed);
    auto development = generatedContext(true).acl;
    // The development build lists exactly one local origin. That is why, in the table above, port
    // 5174 and localhost were refused.
    EXPECT_EQ(development.localOrigins,
              std::vector<Origin>{Origin::parse("http://127.0.0.1:5173")});
}

TEST(ShellAccessControl, ATestBuildMovesTheRemoteGrantsToItsOwnDomain) {
    // The remote grants move to subdomains of the given host with its port. The port is part of
    // the match, and the default domain no longer passes.
    auto context = generatedContext(false).withMakerDomain("zephandor-test.localhost:8443");
    EXPECT_TRUE(context.acl
                    .check("plugin:app|name", "main", "main",
                           Origin::parse("https://app.zephandor-test.localhost:8443"))
                    .allowed);
    EXPECT_FALSE(context.acl
                     .check("plugin:app|name", "main", "main",
                            Origin::parse("https://app.zephandor-test.localhost"))
                     .allowed);
    EXPECT_FALSE(
        context.acl
            .check("plugin:app|name", "main", "main", Origin::parse("https://app.example.com"))
            .allowed);
}

TEST(ShellAccessControl, OriginsParseOnlyFromTheirSerialisation) {
    // Parsing lowercases the host and drops the scheme's default port, so equal origins serialise
    // alike, e.g. :443 on https disappears.
    EXPECT_EQ(Origin::parse("https://App.Example.com").serialize(), "https://app.example.com");
    EXPECT_EQ(Origin::parse("https://app.example.com:443").serialize(), "https://app.example.com");
    EXPECT_EQ(Origin::parse("http://127.0.0.1:5173").serialize(), "http://127.0.0.1:5173");
    for (const char* notAnOrigin :
         {"null", "", "https://app.example.com/", "https://app.example.com/x",
          "https://u@app.example.com", "file:///etc", "about:blank", "blob:https://a.b/c"}) {
        SCOPED_TRACE(notAnOrigin);
        EXPECT_TRUE(Origin::parse(notAnOrigin).opaque);
    }
}

TEST(ShellAccessControl, LabelPatterns) {
    // Labels match exactly and case-sensitively. A * matches any run of characters, even none, so
    // * matches the empty label, while a*b rejects ac for lacking the final b.
    EXPECT_TRUE(labelPatternMatches("main", "main"));
    EXPECT_FALSE(labelPatternMatches("main", "main2"));
    EXPECT_FALSE(labelPatternMatches("main", "Main"));
    EXPECT_TRUE(labelPatternMatches("prompt-*", "prompt-1"));
    EXPECT_TRUE(labelPatternMatches("*", ""));
    EXPECT_FALSE(labelPatternMatches("a*b", "ac"));
}

}  // namespace
}  // namespace platform::shell
