/*
 * Tests Format through create and standard. Both must refuse a zero, negative, NaN or infinite
 * sample rate, and a channel count of zero or one above kMaxChannelCount. standard must equal
 * create with float32 and non-interleaved. Two formats compare equal only when sample type, rate,
 * channel count and interleaving all match, and description spells out each of them.
 */
#include "platform/audio/Format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/CaseName.hpp"

namespace platform::audio {
namespace {

// what only labels the case; the rate and channel count go unchanged to both factories.
struct RefusedCase {
    std::string what;
    double sampleRate;
    std::uint32_t channels;
};

class FormatRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(FormatRefuses, ToExist) {
    const auto& c = GetParam();
    // A refused format converts to false, so both factories are checked against the same inputs.
    EXPECT_FALSE(Format::create(CommonFormat::float32, c.sampleRate, c.channels, false));
    EXPECT_FALSE(Format::standard(c.sampleRate, c.channels));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRefuses,
    testing::Values(RefusedCase{"zero rate", 0, 1}, RefusedCase{"negative rate", -48000, 1},
                    RefusedCase{"nan rate", std::nan(""), 1},
                    RefusedCase{"infinite rate", std::numeric_limits<double>::infinity(), 1},
                    RefusedCase{"no channels", 48000, 0},
                    RefusedCase{"too many channels", 48000, Format::kMaxChannelCount + 1}),
    zp::test::NameFromWhat{});

TEST(Format, EqualOnlyWhenEveryPropertyIsEqual) {
    // Each comparison below differs from base in exactly one property.
    const auto base = *Format::create(CommonFormat::float32, 48000, 2, false);
    EXPECT_EQ(base, *Format::standard(48000, 2));
    EXPECT_NE(base, *Format::create(CommonFormat::int16, 48000, 2, false));
    EXPECT_NE(base, *Format::create(CommonFormat::float32, 44100, 2, false));
    EXPECT_NE(base, *Format::create(CommonFormat::float32, 48000, 1, false));
    EXPECT_NE(base, *Format::create(CommonFormat::float32, 48000, 2, true));
}

TEST(Format, DescriptionNamesEveryProperty) {
    EXPECT_EQ(Format::standard(48000, 2)->description(),
              "2 ch, 48000 Hz, Float32, non-interleaved");
    EXPECT_EQ(Format::create(CommonFormat::int16, 16000, 1, true)->description(),
              "1 ch, 16000 Hz, Int16, interleaved");
    // A fractional rate is printed with its fraction, not rounded.
    EXPECT_EQ(Format::standard(22050.5, 1)->description(),
              "1 ch, 22050.5 Hz, Float32, non-interleaved");
}

}  // namespace
}  // namespace platform::audio
