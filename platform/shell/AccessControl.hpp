#pragma once

// The access-control part of the compile-time context, and the check that
// runs before every page call is dispatched. The check decides on the calling
// window's label and the calling frame's origin, never on the URL of the page
// in the window, so a foreign iframe inside an allowed page is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/Types.hpp"

namespace platform::shell {

struct Permission {
    std::string identifier;  // "allow-set-size"
    std::string description;
    std::vector<std::string> commandsAllow;
    std::vector<std::string> commandsDeny;
};

struct PermissionSet {
    std::string identifier;  // "default"
    std::string description;
    std::vector<std::string> permissions;  // identifiers within the same plugin
};

struct Manifest {
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

// "https://*.DOMAIN": the scheme, any one or more labels, and the domain.
// `port` none means the scheme's default port only.
struct RemotePattern {
    std::string scheme = "https";
    std::string domain;
    std::optional<std::uint16_t> port;

    bool matches(const Origin& origin) const;
    std::string toString() const;
    friend bool operator==(const RemotePattern&, const RemotePattern&) = default;
};

enum class ExecutionContext { local, remote };

struct Grant {
    ExecutionContext context = ExecutionContext::local;
    std::optional<RemotePattern> remote;  // for remote grants
    std::vector<std::string> windows;     // label patterns ('*' matches any run)
    std::vector<std::string> webviews;
    std::optional<std::uint64_t> scope;
    friend bool operator==(const Grant&, const Grant&) = default;
};

struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct AccessControl {
    std::map<std::string, Manifest> manifests;                  // by plugin name
    std::map<std::string, std::vector<Grant>> allowedCommands;  // by "plugin:NAME|cmd"
    std::map<std::string, std::vector<Grant>> deniedCommands;
    std::map<std::uint64_t, Scope> commandScopes;
    std::map<std::string, Scope> globalScopes;
    // The grants of the program's own commands (those without "plugin:").
    std::vector<Grant> appCommandGrants;
    // Origins whose pages count as local: the pages the shell serves itself.
    // With no embedded assets that is only the development server's origin,
    // and only in the development build.
    std::vector<Origin> localOrigins;

    // The application's tables for the given maker's domain (optionally with
    // a port, for test servers) and local origins.
    static AccessControl build(const std::string& makerDomain,
                               std::optional<std::uint16_t> remotePort,
                               std::vector<Origin> localOrigins);

    struct Decision {
        bool allowed = false;
        std::string refusal;  // the rejection text when refused
    };

    Decision check(const std::string& command, const std::string& windowLabel,
                   const std::string& webviewLabel, const Origin& origin) const;
};

// The text of a refused call.
std::string accessRefusal(const std::string& command, const std::string& windowLabel,
                          const Origin& origin);

bool labelPatternMatches(const std::string& pattern, const std::string& label);

}  // namespace platform::shell
