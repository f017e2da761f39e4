// Any bytes as an update manifest, and as a version text; a parsed version
// must compare equal to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/updater/Manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = platform::updater::parseManifest(text, "linux-x86_64");
    if (manifest && platform::updater::compare(manifest->version, manifest->version) != 0)
        std::abort();
    if (auto v = platform::updater::parseSemVer(text); v && platform::updater::compare(*v, *v) != 0)
        std::abort();
    return 0;
}
