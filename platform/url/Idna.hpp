#pragma once

// UTS #46 processing (ToASCII) and Punycode. Internal to the URL library.

#include <optional>
#include <string>
#include <string_view>

namespace platform::url::detail {

// RFC 3492. Encoding fails only on overflow; decoding fails on any input that
// is not the encoding of a sequence of non-surrogate code points.
std::optional<std::string> punycodeEncode(std::u32string_view input);
std::optional<std::u32string> punycodeDecode(std::string_view input);

struct ToAsciiOptions {
    bool checkHyphens = false;
    bool useStd3AsciiRules = false;
    bool verifyDnsLength = false;
};

// UTS #46 ToASCII with CheckBidi and CheckJoiners on and nontransitional
// processing; nullopt when any error was recorded.
std::optional<std::string> toAscii(std::u32string_view domain, const ToAsciiOptions& options);

}  // namespace platform::url::detail
