/*
 * Tests a two-case type, me and others, that converts to and from its exact text, lists its cases
 * in order, and can be hashed and compared.
 */
#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "ZPCore/SpeechSource.hpp"
#include "support/CaseName.hpp"

using ZPCore::SpeechSource;

namespace {

struct RawValueCase {
    const char* what;
    const char* text;
    std::optional<SpeechSource> expected;
};

class SpeechSourceRawValue : public testing::TestWithParam<RawValueCase> {};

TEST_P(SpeechSourceRawValue, IsTheCaseWithExactlyThatText) {
    const auto& c = GetParam();
    // Only the exact lower-case text matches. A capital letter, an empty string or a trailing
    // space gives nullopt.
    EXPECT_EQ(SpeechSource::fromRawValue(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, SpeechSourceRawValue,
                         testing::Values(RawValueCase{"me", "me", SpeechSource::me},
                                         RawValueCase{"others", "others", SpeechSource::others},
                                         RawValueCase{"capital first letter", "Others",
                                                      std::nullopt},
                                         RawValueCase{"upper case", "ME", std::nullopt},
                                         RawValueCase{"empty", "", std::nullopt},
                                         RawValueCase{"trailing blank", "me ", std::nullopt}),
                         zp::test::NameFromWhat());

TEST(SpeechSource, AllCasesInOrderWithTheirRawValues) {
    const auto all = SpeechSource::allCases();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], SpeechSource::me);
    EXPECT_EQ(all[1], SpeechSource::others);
    // Each case's rawValue converts back into the same case.
    for (auto source : all)
        EXPECT_EQ(SpeechSource::fromRawValue(source.rawValue()), source);
}

TEST(SpeechSource, IsHashableAndEquatable) {
    // The duplicate me collapses in the set, which leaves two elements.
    std::unordered_set<SpeechSource> sources{SpeechSource::me, SpeechSource::others,
                                             SpeechSource::me};
    EXPECT_EQ(sources.size(), 2u);
    EXPECT_NE(SpeechSource::me, SpeechSource::others);
    // value() gives the underlying Case enumerator.
    EXPECT_EQ(SpeechSource::me.value(), SpeechSource::Case::me);
}

}  // namespace
