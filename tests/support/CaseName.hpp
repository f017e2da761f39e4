#pragma once

// Names table-driven test cases after their description, so that CTest and
// gtest list "StartMicrophoneAndSpeaker" instead of "/0" and a byte dump.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zp::test {

inline std::string identifierFrom(const std::string& text) {
    std::string name;
    bool upper = true;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name.empty() ? "Unnamed" : name;
}

// For INSTANTIATE_TEST_SUITE_P: each case type has a `what` member.
struct NameFromWhat {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return identifierFrom(info.param.what);
    }
};

}  // namespace zp::test
