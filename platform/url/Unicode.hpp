#pragma once

// UTF-8 transcoding, NFC and the character properties that host processing
// asks about. Internal to the URL library.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url/UnicodeTables.hpp"

namespace platform::url::detail {

// Decodes UTF-8, replacing every maximal ill-formed subsequence with U+FFFD
// (as the Encoding Standard's decoder does).
std::u32string decodeUtf8(std::string_view bytes);
void appendUtf8(std::string& out, char32_t codePoint);
std::string encodeUtf8(std::u32string_view codePoints);
// The same text with each ill-formed subsequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

std::u32string toNfc(std::u32string_view text);

std::uint8_t combiningClass(char32_t codePoint);
bool isMark(char32_t codePoint);
BidiClass bidiClass(char32_t codePoint);
JoiningType joiningType(char32_t codePoint);
const IdnaRange& idnaEntry(char32_t codePoint);

}  // namespace platform::url::detail
