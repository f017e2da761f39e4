#pragma once

// The percent-encode sets of the URL Standard. Internal to the URL library.
// Input is UTF-8, so encoding a code point byte by byte is the same as
// UTF-8 percent-encoding it: every set holds all code points above U+007E.

#include <string>
#include <string_view>

namespace platform::url::detail {

enum class PercentEncodeSet { c0Control, fragment, query, specialQuery, path, userinfo };

inline bool inPercentEncodeSet(unsigned char c, PercentEncodeSet set) {
    if (c <= 0x1F || c > 0x7E)
        return true;
    switch (set) {
        case PercentEncodeSet::c0Control:
            return false;
        case PercentEncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case PercentEncodeSet::query:
        case PercentEncodeSet::specialQuery:
        case PercentEncodeSet::path:
        case PercentEncodeSet::userinfo:
            break;
    }
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>')
        return true;
    if (set == PercentEncodeSet::query)
        return false;
    if (set == PercentEncodeSet::specialQuery)
        return c == '\'';
    if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}')
        return true;
    if (set == PercentEncodeSet::path)
        return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
           c == '|';
}

inline void percentEncodeInto(std::string& out, std::string_view bytes, PercentEncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (inPercentEncodeSet(c, set)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace platform::url::detail
