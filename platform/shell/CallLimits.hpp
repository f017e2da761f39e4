#pragma once

// How large a page's call may be. The web-process extension applies these
// before it sends a call, and the core again when the call arrives, so that a
// frame cannot make the application hold or read more than this for it.
//
// The largest real calls are a meeting prompt's bytes (a few kilobytes, as a
// JSON array of numbers) and clipboard text; both stay far below the limit.
// Dependency-free: the extension, built for the web process, includes it too.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::shell {

// The JSON text of a call's arguments, or its raw byte body.
inline constexpr std::size_t kMaxCallArgumentBytes = std::size_t{4} << 20;
// A command's name, in UTF-8 bytes.
inline constexpr std::size_t kMaxCommandNameBytes = 128;
// What a refusal quotes of a name longer than the limit.
inline constexpr std::size_t kQuotedNamePrefixBytes = 40;

// "the arguments of command NAME are larger than the limit of 4 MiB (4194304 bytes)".
inline std::string argumentsTooLarge(std::string_view command) {
    return "the arguments of command " + std::string(command) + " are larger than the limit of " +
           std::to_string(kMaxCallArgumentBytes >> 20) + " MiB (" +
           std::to_string(kMaxCallArgumentBytes) + " bytes)";
}

// "a command name may be at most 128 bytes long: PREFIX…". The
// prefix stops before a byte that continues a UTF-8 sequence, so it is
// never half a character.
inline std::string commandNameTooLong(std::string_view command) {
    std::size_t cut = std::min(kQuotedNamePrefixBytes, command.size());
    while (cut > 0 && cut < command.size() &&
           (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80)
        --cut;
    return "a command name may be at most " + std::to_string(kMaxCommandNameBytes) +
           " bytes long: " + std::string(command.substr(0, cut)) + "\u2026";
}

}  // namespace platform::shell
