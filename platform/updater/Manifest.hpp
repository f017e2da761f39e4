#pragma once

// The update manifest and semantic versions.
//
// {"version": "1.2.3", "notes": "...", "pub_date": "...",
//  "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/Error.hpp"

namespace platform::updater {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped
    std::string text;                     // as written
};

// Semantic Versioning 2.0.0; a leading "v" is not accepted.
Expected<SemVer> parseSemVer(std::string_view text);
// <0, 0, >0 by precedence (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

struct PlatformEntry {
    std::string url;
    std::string signature;  // base64 of a whole .minisig file
};

struct Manifest {
    SemVer version;
    std::string notes;
    std::string pubDate;
    PlatformEntry entry;  // the one for the platform asked for
};

// The key of this build's platform, such as "linux-x86_64".
std::string currentPlatformKey();

Expected<Manifest> parseManifest(std::string_view body, std::string_view platformKey);

}  // namespace platform::updater
