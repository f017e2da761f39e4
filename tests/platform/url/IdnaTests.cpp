// The pieces under host processing: Punycode, NFC and UTF-8 decoding.

#include <gtest/gtest.h>

#include <string>

#include "platform/url/Idna.hpp"
#include "platform/url/Unicode.hpp"
#include "platform/url/Url.hpp"

namespace {

using namespace platform::url::detail;

TEST(Punycode, EncodesAndDecodesKnownLabels) {
    struct Case {
        std::u32string unicode;
        const char* punycode;
    };
    const Case cases[] = {
        {U"b\u00FCcher", "bcher-kva"},
        {U"m\u00FCnchen", "mnchen-3ya"},
        {U"\u00DF", "zca"},
        {U"\u2603", "n3h"},
        {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
         U"\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {U"", ""},
        {U"abc", "abc-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.punycode);
        const auto encoded = punycodeEncode(c.unicode);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.punycode);
        const auto decoded = punycodeDecode(c.punycode);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.unicode);
    }
}

TEST(Punycode, RejectsWhatEncodesNothing) {
    for (const char* bad : {"99999999999999", "a b", "-", "b\xC3\xBC-x", "-9999999a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(punycodeDecode(bad));
    }
    // Digits that land on a surrogate, or past the last code point.
    EXPECT_FALSE(punycodeDecode("ib9b"));
    EXPECT_EQ(punycodeDecode("dn32g"), std::u32string(U"\U0010FFFF"));
    EXPECT_FALSE(punycodeDecode("dn32h"));
}

TEST(Normalization, ComposesAndOrdersMarks) {
    EXPECT_EQ(toNfc(U"e\u0301"), U"\u00E9");
    EXPECT_EQ(toNfc(U"a\u0323\u0302"), U"\u1EAD");  // below before above, then composed
    EXPECT_EQ(toNfc(U"a\u0302\u0323"), U"\u1EAD");
    EXPECT_EQ(toNfc(U"\u1100\u1161\u11A8"), U"\uAC01");  // Hangul by arithmetic
    EXPECT_EQ(toNfc(U"\u212B"), U"\u00C5");              // a singleton decomposition
    EXPECT_EQ(toNfc(U"\u0958"), U"\u0915\u093C");        // excluded from composition
    EXPECT_EQ(toNfc(U"=\u0338"), U"\u2260");
    EXPECT_EQ(toNfc(U"\u0301e"), U"\u0301e");  // a mark with no starter before it stays
}

TEST(Utf8, IllFormedSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(decodeUtf8("a\xC3\xA9"), U"a\u00E9");
    EXPECT_EQ(decodeUtf8("\xC0\xAF"), U"\uFFFD\uFFFD");            // overlong
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");  // a surrogate
    EXPECT_EQ(decodeUtf8("\xF0\x9F\x98"), U"\uFFFD");              // truncated: one maximal subpart
    EXPECT_EQ(decodeUtf8("\xF4\x90\x80\x80"), U"\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
    EXPECT_EQ(sanitizeUtf8("x\xFFy\xEF\xBF\xBD"), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

TEST(DomainProcessing, LongLabelsAreRefusedNotProcessedForever) {
    // Punycode work is quadratic in a label's length; far beyond any DNS
    // label, the host is refused.
    std::string longLabel;
    for (int i = 0; i < 2000; ++i)
        longLabel += "\xC3\xA9";
    EXPECT_FALSE(platform::url::parse("https://" + longLabel + ".example/"));
    std::string fine;
    for (int i = 0; i < 100; ++i)
        fine += "\xC3\xA9";
    EXPECT_TRUE(platform::url::parse("https://" + fine + ".example/"));
}

}  // namespace
