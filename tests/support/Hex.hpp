#pragma once

// Byte strings in tests are written as hex ("0A 04 0A 02"), the way protocol
// captures are usually read, so that a table of cases stays legible.

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zp::test {

inline std::string fromHex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
        if (v < 0 || v > 15)
            throw std::invalid_argument("bad hex digit");
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex length");
    return bytes;
}

inline std::string toHex(std::string_view bytes) {
    std::string hex;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, hex.empty() ? "%02X" : " %02X", b);
        hex += buf;
    }
    return hex;
}

}  // namespace zp::test
