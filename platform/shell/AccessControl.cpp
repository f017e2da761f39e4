/*
 * Builds the shell's access-control tables from a fixed catalogue of plugins and one capability,
 * then decides each page call against them. makeManifest turns every kPlugins row into a manifest
 * of allow/deny permissions plus a "default" set. build resolves each capability entry through
 * resolvePermission into commands, and gives every resolved command one local and one remote grant
 * for the two capability windows. check picks the grant list for a command: plugin commands are
 * looked up under "plugin:NAME|cmd" and all other commands use appCommandGrants. It refuses when a
 * deny grant matches and otherwise allows when any grant matches, using labelPatternMatches for
 * labels and localOrigins or RemotePattern::matches for the origin.
 */
#include "platform/shell/AccessControl.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace platform::shell {

namespace {

struct PluginCommands {
    const char* plugin;
    // Command names as pages send them, with underscores; makeManifest derives the hyphenated
    // permission identifiers from these.
    std::initializer_list<const char*> commands;
    // The permissions of the "default" set, by identifier.
    std::initializer_list<const char*> defaults;
    // Becomes the description of the plugin's "default" set.
    const char* defaultDescription;
};

// The sixteen plugins whose permissions the shell knows, in manifest order.
// Every command has an allow and a deny permission; the "default" sets are
// what a capability gets when it names "<plugin>:default".
const PluginCommands kPlugins[] = {
    {"app",
     {"version", "name", "harbor_version", "app_show", "app_hide"},
     {"allow-version", "allow-name", "allow-harbor-version"},
     "Default permissions for the plugin: the application's name and versions."},
    {"autostart",
     {"enable", "disable", "is_enabled"},
     {"allow-enable", "allow-disable", "allow-is-enabled"},
     "Default permissions for the plugin: query and change start at login."},
    {"clipboard-manager",
     {"read_text", "write", "clear"},
     {},
     "No features are enabled by default, as the clipboard holds sensitive data."},
    {"event",
     {"listen", "unlisten", "emit", "emit_to"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
     "Default permissions for the plugin: listen to and emit events."},
    {"image",
     {"new", "from_bytes", "from_path", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
     "Default permissions for the plugin: make and read images."},
    {"log", {"log"}, {"allow-log"}, "Allows the log command."},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "is_checked",
      "set_checked",
      "set_icon"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"},
     "Default permissions for the plugin: build and show menus."},
    {"os",
     {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
     {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type",
      "allow-platform", "allow-version"},
     "Default permissions for the plugin: facts about the operating system."},
    {"path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"},
     "Default permissions for the plugin: path arithmetic and the base folders."},
    {"process",
     {"exit", "restart"},
     {"allow-exit", "allow-restart"},
     "Default permissions for the plugin: end or restart the application."},
    {"resources",
     {"close"},
     {"allow-close"},
     "Default permissions for the plugin: release resources."},
    {"shell",
     {"execute", "spawn", "kill", "stdin_write", "open"},
     {"allow-open"},
     "Default permissions for the plugin: open URLs that the configured pattern allows."},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"},
     "Default permissions for the plugin: tray icons."},
    {"updater",
     {"check", "download", "install", "download_and_install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
     "Default permissions for the plugin: check for, download and install updates."},
    {"webview",
     {"create_webview", "create_webview_window", "get_all_webviews", "webview_position",
      "webview_size", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_zoom", "reparent", "print", "internal_toggle_devtools"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"},
     "Default permissions for the plugin: read-only queries of web views."},
    {"window",
     {"available_monitors",
      "current_monitor",
      "inner_position",
      "inner_size",
      "is_closable",
      "is_decorated",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title",
      "internal_toggle_maximize",
      "close",
      "set_focus",
      "set_position",
      "set_size",
      "start_dragging",
      "create",
      "destroy",
      "hide",
      "show",
      "minimize",
      "unminimize",
      "maximize",
      "unmaximize",
      "toggle_maximize",
      "set_title",
      "set_fullscreen",
      "set_resizable",
      "set_decorations",
      "set_always_on_top",
      "set_min_size",
      "set_max_size",
      "center",
      "request_user_attention",
      "set_icon",
      "set_skip_taskbar",
      "set_cursor_grab",
      "set_cursor_visible",
      "set_cursor_icon",
      "set_cursor_position",
      "set_ignore_cursor_events",
      "set_shadow",
      "set_content_protected",
      "set_closable",
      "set_maximizable",
      "set_minimizable",
      "set_effects",
      "set_progress_bar",
      "set_visible_on_all_workspaces",
      "set_title_bar_style",
      "get_all_windows"},
     {"allow-available-monitors",
      "allow-current-monitor",
      "allow-inner-position",
      "allow-inner-size",
      "allow-is-closable",
      "allow-is-decorated",
      "allow-is-focused",
      "allow-is-fullscreen",
      "allow-is-maximizable",
      "allow-is-maximized",
      "allow-is-minimizable",
      "allow-is-minimized",
      "allow-is-resizable",
      "allow-is-visible",
      "allow-outer-position",
      "allow-outer-size",
      "allow-primary-monitor",
      "allow-scale-factor",
      "allow-theme",
      "allow-title",
      "allow-internal-toggle-maximize"},
     "Default permissions for the plugin: read-only queries and the title bar's maximize toggle."},
};

// The one capability of the application: what the two windows may call. The
// log plugin comes in twice (its default set is its one permission), which
// doubles its grants and changes nothing in what is allowed.
const char* const kCapabilityPermissions[] = {
    "app:default",
    "event:default",
    "path:default",
    "resources:default",
    "window:default",
    "log:default",
    "window:allow-close",
    "window:allow-set-focus",
    "window:allow-set-position",
    "window:allow-set-size",
    "window:allow-start-dragging",
    "clipboard-manager:allow-write",
    "os:allow-os-type",
    "os:allow-platform",
    "os:allow-version",
    "process:allow-restart",
    "shell:allow-open",
    "log:allow-log",
};

// Each entry is used as a label pattern; with no '*' it matches only that exact window label.
const char* const kCapabilityWindows[] = {"main", "meeting_prompt"};

// Works on a copy and turns every '_' into '-', e.g. "set_as_app_menu" becomes "set-as-app-menu".
// Permission identifiers take this form, while commandsAllow keeps the underscore name that pages
// call.
std::string hyphenated(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

// Each command yields two permissions, in order "allow-X" then "deny-X". The allow one lists the
// command in commandsAllow and the deny one in commandsDeny. For "log" that gives allow-log,
// deny-log and a default set {allow-log}.
Manifest makeManifest(const PluginCommands& plugin) {
    Manifest manifest;
    for (const char* command : plugin.commands) {
        manifest.permissions.push_back(Permission{
            "allow-" + hyphenated(command),
            std::string("Enables the ") + command + " command without any pre-configured scope.",
            {command},
            {}});
        manifest.permissions.push_back(Permission{
            "deny-" + hyphenated(command),
            std::string("Denies the ") + command + " command without any pre-configured scope.",
            {},
            {command}});
    }
    // The set is added even when its member list is empty, so "clipboard-manager:default" resolves
    // to no commands instead of throwing.
    PermissionSet defaults{"default", plugin.defaultDescription, {}};
    for (const char* id : plugin.defaults)
        defaults.permissions.emplace_back(id);
    manifest.sets.push_back(std::move(defaults));
    return manifest;
}

// The commands a permission or set of `manifest` allows.
std::vector<std::string> resolvePermission(const Manifest& manifest, const std::string& id) {
    // Permissions are searched before sets, so a permission shadows a set of the same identifier.
    // Only commandsAllow is returned, so a "deny-" identifier resolves to no commands.
    for (const auto& permission : manifest.permissions)
        if (permission.identifier == id)
            return permission.commandsAllow;
    for (const auto& set : manifest.sets) {
        if (set.identifier != id)
            continue;
        std::vector<std::string> commands;
        // Members go through this same function, so a member may name a permission or another set
        // of the same manifest; results are concatenated in member order, duplicates kept.
        for (const auto& member : set.permissions) {
            auto more = resolvePermission(manifest, member);
            commands.insert(commands.end(), more.begin(), more.end());
        }
        return commands;
    }
    // build resolves only the fixed tables, so a misspelt identifier in kCapabilityPermissions or
    // in a default set makes build throw this.
    throw std::logic_error("unknown permission " + id);
}

// Only lowercase ASCII letters, digits, '-' and '_' pass, so a host label with uppercase letters
// fails RemotePattern::matches.
bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Glob with backtracking to the last '*': `star` is the star's position and `resume` the label
// index it currently absorbs up to. Tracing "m*n" against "main": 'm' matches; the star is
// recorded with resume=1; 'n' fails on 'a' and then on 'i', each time growing the star's run by
// one; 'n' then matches the final 'n', leaving p at the pattern's end, so the result is true.
bool labelPatternMatches(const std::string& pattern, const std::string& label) {
    // Glob with '*' only: matches any run of characters, the empty run included.
    std::size_t p = 0, l = 0, star = std::string::npos, resume = 0;
    while (l < label.size()) {
        // The star test comes first, so a '*' in the pattern is never compared literally with a
        // label character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty run, so "main*" matches "main". An empty label matches only
    // an empty or all-star pattern.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool RemotePattern::matches(const Origin& origin) const {
    if (origin.opaque || origin.scheme != scheme)
        return false;
    // An absent `port` compares as 0, so a pattern without a port refuses any origin whose port is
    // nonzero.
    if (origin.port != port.value_or(0))
        return false;
    const std::string& host = origin.host;
    // At least one label, then a dot, then the domain: the bare domain is not
    // a subdomain of itself.
    if (host.size() <= domain.size() + 1)
        return false;
    if (host.compare(host.size() - domain.size(), domain.size(), domain) != 0)
        return false;
    if (host[host.size() - domain.size() - 1] != '.')
        return false;
    // `labels` is everything before the separating dot, e.g. "a.b" for "a.b.example.org".
    std::string_view labels(host.data(), host.size() - domain.size() - 1);
    // Every label before the domain must be a label (no empty ones, no
    // brackets of an address).
    std::size_t start = 0;
    // Splits on dots. A leading, doubled or trailing dot yields an empty label and is refused,
    // e.g. "a..example.org" or ".example.org".
    for (;;) {
        std::size_t dot = labels.find('.', start);
        std::string_view label = labels.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || !std::all_of(label.begin(), label.end(), isLabelChar))
            return false;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

std::string RemotePattern::toString() const {
    std::string out = scheme + "://*." + domain;
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

AccessControl AccessControl::build(const std::string& makerDomain,
                                   std::optional<std::uint16_t> remotePort,
                                   std::vector<Origin> localOrigins) {
    AccessControl acl;
    // Every plugin gets a manifest, including those the capability never names (menu, tray,
    // updater, ...).
    for (const auto& plugin : kPlugins)
        acl.manifests.emplace(plugin.plugin, makeManifest(plugin));

    Grant local;
    local.context = ExecutionContext::local;
    Grant remote;
    remote.context = ExecutionContext::remote;
    std::string domain;
    // ASCII-only lowercasing, because RemotePattern::matches compares hosts byte for byte and
    // accepts only lowercase labels.
    for (char c : makerDomain)
        domain += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    remote.remote = RemotePattern{"https", domain, remotePort};
    // Only window patterns are filled; `webviews` stays empty, so check can match these grants
    // only on the window label.
    for (const char* window : kCapabilityWindows) {
        local.windows.emplace_back(window);
        remote.windows.emplace_back(window);
    }
    // The entry is split at its first colon. An unknown plugin name makes manifests.at throw
    // std::out_of_range.
    for (const char* entry : kCapabilityPermissions) {
        std::string id(entry);
        auto colon = id.find(':');
        std::string plugin = id.substr(0, colon);
        for (const auto& command :
             resolvePermission(acl.manifests.at(plugin), id.substr(colon + 1))) {
            // E.g. "window:allow-set-size" files under "plugin:window|set_size". Each resolution
            // appends local then remote, so a command reached twice holds four grants.
            auto& grants = acl.allowedCommands["plugin:" + plugin + "|" + command];
            grants.push_back(local);
            grants.push_back(remote);
        }
    }
    // The application's own commands are allowed from the same windows and origins as the plugin
    // grants. deniedCommands and commandScopes are left empty.
    acl.appCommandGrants = {local, remote};
    // Menu and tray get empty scopes: no allow or deny entries.
    acl.globalScopes.emplace("menu", Scope{});
    acl.globalScopes.emplace("tray", Scope{});
    acl.localOrigins = std::move(localOrigins);
    return acl;
}

// E.g. `Command plugin:os|hostname not allowed for window "main" from origin ` followed by
// origin.serialize().
std::string accessRefusal(const std::string& command, const std::string& windowLabel,
                          const Origin& origin) {
    return "Command " + command + " not allowed for window \"" + windowLabel + "\" from origin " +
           origin.serialize();
}

AccessControl::Decision AccessControl::check(const std::string& command,
                                             const std::string& windowLabel,
                                             const std::string& webviewLabel,
                                             const Origin& origin) const {
    // Only names starting with "plugin:" use the table; any other name is checked against
    // appCommandGrants.
    const std::vector<Grant>* grants = &appCommandGrants;
    if (command.rfind("plugin:", 0) == 0) {
        auto it = allowedCommands.find(command);
        // A plugin command with no grant list is refused before any label or origin test.
        if (it == allowedCommands.end())
            return {false, accessRefusal(command, windowLabel, origin)};
        grants = &it->second;
    }
    // A grant matches when either the window label or the webview label fits one of its patterns,
    // and the origin fits its context. Opaque origins never match. Local grants need an exact
    // entry in localOrigins; remote grants need their pattern.
    auto matchesGrant = [&](const Grant& grant) {
        bool labelMatches =
            std::any_of(
                grant.windows.begin(), grant.windows.end(),
                [&](const std::string& p) { return labelPatternMatches(p, windowLabel); }) ||
            std::any_of(grant.webviews.begin(), grant.webviews.end(),
                        [&](const std::string& p) { return labelPatternMatches(p, webviewLabel); });
        if (!labelMatches || origin.opaque)
            return false;
        if (grant.context == ExecutionContext::local)
            return std::find(localOrigins.begin(), localOrigins.end(), origin) !=
                   localOrigins.end();
        return grant.remote && grant.remote->matches(origin);
    };
    // Denials are tested first, so a matching deny grant refuses the call even when an allow grant
    // would match.
    auto denied = deniedCommands.find(command);
    if (denied != deniedCommands.end() &&
        std::any_of(denied->second.begin(), denied->second.end(), matchesGrant))
        return {false, accessRefusal(command, windowLabel, origin)};
    if (std::any_of(grants->begin(), grants->end(), matchesGrant))
        return {true, {}};
    return {false, accessRefusal(command, windowLabel, origin)};
}

}  // namespace platform::shell
