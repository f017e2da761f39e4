#pragma once

// Plain value types that the shell's core and its backends share: geometry,
// monitors, the origin of a calling frame, and the body of a page's call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/Error.hpp"

namespace platform::shell {

using Json = nlohmann::json;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// A display, in the desktop's coordinates (y grows downward).
struct Monitor {
    std::optional<std::string> name;
    PhysicalPosition position;
    PhysicalSize size;
    double scaleFactor = 1.0;  // physical pixels per logical unit
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

enum class Theme { light, dark };

// The origin of the frame that made a call: what the access check decides on.
// A frame's URI is not an origin (about:blank, srcdoc and blob: frames inherit
// or are opaque); the backend works the origin out when the frame's window
// object is made. `port` is 0 for the scheme's default port.
struct Origin {
    std::string scheme;  // lower case, without ':'
    std::string host;    // lower case; IPv6 addresses in brackets
    std::uint16_t port = 0;
    bool opaque = true;  // the origin "null": matches no grant

    static Origin opaqueOrigin() { return Origin{}; }
    static Origin tuple(std::string scheme, std::string host, std::uint16_t port = 0);

    // Parses a serialised origin ("https://app.example.com", "http://127.0.0.1:5173",
    // "null"). Anything else, a path included, gives the opaque origin.
    static Origin parse(std::string_view serialized);

    // "scheme://host[:port]", or "null".
    std::string serialize() const;

    friend bool operator==(const Origin&, const Origin&) = default;
};

using Bytes = std::vector<std::uint8_t>;

// What a page sends with a command: a JSON value (a plain object from the
// page's transport; anything else is treated as a bad argument set) or a raw
// byte body.
using InvokeBody = std::variant<Json, Bytes>;

// Results of the shell's operations: an Error whose description is the text
// the callers log or hand on.
template <class T>
using Result = platform::Result<T>;

Error shellError(std::string description);

}  // namespace platform::shell
