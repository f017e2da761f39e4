// The URL opener's check: the configured pattern as it stands, plus what the
// pattern, anchored only at its start, lets slip through.

#include <gtest/gtest.h>

#include "platform/shell/Context.hpp"
#include "platform/shell/Plugins.hpp"

namespace platform::shell {
namespace {

TEST(ShellOpener, ThePatternsCases) {
    const std::string pattern(kOpenPattern);
    const std::pair<const char*, bool> cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:12345", true},
        {"http://example.com", true},
        {"https://example.com/path?q=1", true},
        {"x-apple.systempreferences:com.apple.preference.security", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/file", false},
        {"javascript:alert(1)", false},
        {"mailto:", false},
        {"mailto:a", false},  // one word character and nothing more
        {"https://", false},
        {"https://a", false},
        {"tel:1", false},
        {"HTTPS://example.com", false},  // the pattern is case-sensitive
        // What the pattern alone would let through: mended.
        {"https://example.com/a b", false},
        {"https://example.com/\nfile:///etc/passwd", false},
        {"mailto:x\x01y", false},
        {"https://example.com\x7f", false},
        {"https://example.com/\xc2\x85", false},  // a C1 control
        {"https://ex ample.com", false},
        {"https://exa<mple.com", false},  // matches the pattern, is no URL
        {"http://a:99999", false},
    };
    for (const auto& [target, allowed] : cases) {
        SCOPED_TRACE(target);
        auto checked = checkOpenTarget(pattern, target);
        EXPECT_EQ(checked.has_value(), allowed)
            << (checked ? *checked : checked.error().description);
        if (!allowed && !checked) {
            EXPECT_EQ(checked.error().description.rfind("Not allowed to open \"", 0), 0u);
        }
    }
    EXPECT_EQ(*checkOpenTarget(pattern, "https://Example.com"), "https://example.com/");
    EXPECT_FALSE(checkOpenTarget(pattern, "https://example.com/" + std::string(5000, 'a')));
}

}  // namespace
}  // namespace platform::shell
