#pragma once

// One HTTPS GET with libcurl: HTTPS only, redirects only to HTTPS, time-outs
// and a cap on the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/updater/Error.hpp"

namespace platform::updater {

struct FetchOptions {
    std::uint64_t maxBytes = 1 << 20;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds totalTimeout{300};
    // Extra trusted certificates (PEM); empty means the system's store only.
    std::string caFile;
    // Bytes of this chunk, and the whole length when the server says it.
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> onChunk;
};

// Takes the body piece by piece as it arrives; an error stops the transfer
// and becomes the fetch's result.
using BodySink = std::function<Expected<void>(std::span<const std::uint8_t>)>;

// Hands the body of a successful answer to `sink` as it arrives, so that no
// more than a piece of it is ever held here. The body of an error status is
// not handed on.
Expected<void> fetchInto(const std::string& url, const FetchOptions& options, const BodySink& sink);

// The whole body in memory, for what is small by its cap (the manifest).
Expected<std::string> fetch(const std::string& url, const FetchOptions& options);

}  // namespace platform::updater
