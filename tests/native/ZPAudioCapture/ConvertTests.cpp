/*
 * Tests convertFormat, mostly converting to zephandorDefault, which is 16 kHz mono int16. Sine
 * buffers at 48 and 44.1 kHz, mono and stereo, are checked for a truncated frame count and for
 * frequency by zero crossings. Level is checked in decibels against the sine's RMS, and tone power
 * shows where the energy lies. Output samples are int16 values, so they are divided by 32768
 * before being compared with the float amplitude. Other tests cover the pass-through, empty,
 * failure, channel-choice and buffer-end cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "support/CaseName.hpp"

namespace ZPAudioCapture::test {
namespace {

using CE = BufferConversionError;

constexpr double kTone = 1000;
constexpr float kAmplitude = 0.5f;

// Frames from `silentFrom` on are zero. The default, the largest frame index, leaves the whole
// buffer as tone.
std::shared_ptr<PCMBuffer> sine(
    const Format& format, std::uint32_t frames, double frequency,
    std::uint32_t silentFrom = std::numeric_limits<std::uint32_t>::max()) {
    return makeBuffer(format, frames, [&](auto, std::uint32_t frame) {
        if (frame >= silentFrom)
            return 0.0f;
        return kAmplitude * float(std::sin(2 * M_PI * frequency * frame / format.sampleRate()));
    });
}

// Scales int16 samples by 32768 so that full scale maps to about ±1, comparable with kAmplitude.
std::vector<float> normalised(const PCMBuffer& buffer) {
    auto values = channelValues(buffer, 0);
    for (auto& value : values)
        value /= 32768.0f;
    return values;
}

// Counts sign changes. A 1000 Hz tone crosses zero 2000 times a second, so 3200 frames at 16 kHz
// (0.2 s) should give about 400.
std::size_t zeroCrossings(const std::vector<float>& values) {
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if ((values[i - 1] < 0) != (values[i] < 0))
            ++crossings;
    }
    return crossings;
}

// Converts an amplitude ratio to decibels, so a ratio of 1 is 0 dB.
double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

// Also checks that the same object is returned on each call.
TEST(ZephandorDefault, IsSixteenKilohertzMonoInt16) {
    const auto& format = zephandorDefault();
    EXPECT_EQ(format, *Format::create(CommonFormat::int16, 16000, 1, false));
    EXPECT_EQ(&format, &zephandorDefault());
}

TEST(ConvertFormat, AsksForTheTruncatedFrameCount) {
    const auto result =
        convertFormat(sine(*Format::standard(48000, 1), 4096, kTone), zephandorDefault());
    ASSERT_TRUE(result) << result.error().localizedDescription();
    EXPECT_EQ((*result)->frameCapacity(), 1365u);  // 4096 x 16000 / 48000 = 1365.33
    EXPECT_EQ((*result)->frameLength(), 1365u);
    EXPECT_EQ((*result)->format(), zephandorDefault());
}

// No copy is made: the very same shared pointer comes back.
TEST(ConvertFormat, ReturnsABufferAlreadyInTheTargetFormatItself) {
    const auto buffer = constantBuffer(zephandorDefault(), 100, 5);
    const auto result = convertFormat(buffer, zephandorDefault());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, buffer);
}

TEST(ConvertFormat, OfAnEmptyBufferIsEmpty) {
    const auto result = convertFormat(PCMBuffer::create(stereo48k(), 0), zephandorDefault());
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->frameLength(), 0u);
}

// The first case changes only the channel count, which gives UnableToCreateConverter. In the
// second, 100 frames × 1e15 / 16000 is about 6.25e12, past UINT32_MAX, so the capacity is reported
// as that maximum. A null buffer gives code 2, UnableToConvertToPCMBuffer.
TEST(ConvertFormat, FailuresAreConversionErrors) {
    const auto mono = sine(*Format::standard(16000, 1), 100, kTone);
    const auto stereo = *Format::standard(16000, 2);
    EXPECT_EQ(convertFormat(mono, stereo).error(),
              platform::Error(CE(CE::UnableToCreateConverter{mono->format(), stereo})));

    const auto absurd = *Format::create(CommonFormat::int16, 1e15, 1, false);
    EXPECT_EQ(convertFormat(mono, absurd).error(),
              platform::Error(
                  CE(CE::UnableToCreateBuffer{absurd, std::numeric_limits<std::uint32_t>::max()})));

    EXPECT_EQ(convertFormat(nullptr, zephandorDefault()).error().code, 2);
}

struct SineCase {
    std::string what;
    double sampleRate;
    std::uint32_t channels;
    std::uint32_t frames;
    std::uint32_t expectedFrames;
};

class ConvertSine : public testing::TestWithParam<SineCase> {};

// A sine of amplitude A has RMS A / √2, so its level must come out within 0.1 dB of 0. The
// zero-crossing count may differ by 2 from the ideal count.
TEST_P(ConvertSine, KeepsFrequencyAndLevel) {
    const auto& c = GetParam();
    const auto format = *Format::standard(c.sampleRate, c.channels);
    const auto result = convertFormat(sine(format, c.frames, kTone), zephandorDefault());
    ASSERT_TRUE(result) << result.error().localizedDescription();
    ASSERT_EQ((*result)->frameLength(), c.expectedFrames);

    const auto values = normalised(**result);
    const double seconds = values.size() / 16000.0;
    EXPECT_NEAR(double(zeroCrossings(values)), 2 * kTone * seconds, 2);
    const double level = decibels(rms(values) / (kAmplitude / std::sqrt(2.0)));
    EXPECT_NEAR(level, 0.0, 0.1);
    // Nearly all the power is at the tone, none moved to its neighbours.
    EXPECT_NEAR(tonePower(values, kTone, 16000), kAmplitude * kAmplitude / 2, 0.01);
    EXPECT_LT(tonePower(values, 2 * kTone, 16000), 1e-5);
}

// The expected counts come from frames × 16000 / rate, truncated. For example, 9600 at 48 kHz
// gives 3200, 4096 at 44.1 kHz gives 1486.08 → 1486, and 4411 at 44.1 kHz gives 1600.36 → 1600.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertSine,
                         testing::Values(SineCase{"48000 mono window", 48000, 1, 9600, 3200},
                                         SineCase{"48000 stereo window", 48000, 2, 9600, 3200},
                                         SineCase{"44100 mono window", 44100, 1, 8820, 3200},
                                         SineCase{"44100 stereo window", 44100, 2, 8820, 3200},
                                         SineCase{"48000 mono tap", 48000, 1, 4096, 1365},
                                         SineCase{"44100 stereo tap", 44100, 2, 4096, 1486},
                                         SineCase{"44100 odd length", 44100, 1, 4411, 1600}),
                         zp::test::NameFromWhat{});

// Channel 0 holds 1 kHz and channel 1 holds 3 kHz. The output must carry the full 1 kHz power and
// none at 3 kHz, so channel 1's audio is absent.
TEST(ConvertFormat, KeepsTheFirstChannelOfStereo) {
    const auto format = *Format::standard(48000, 2);
    const auto stereo = makeBuffer(format, 9600, [](std::uint32_t channel, std::uint32_t frame) {
        const double frequency = channel == 0 ? 1000 : 3000;
        return kAmplitude * float(std::sin(2 * M_PI * frequency * frame / 48000));
    });
    const auto result = convertFormat(stereo, zephandorDefault());
    ASSERT_TRUE(result);
    const auto values = normalised(**result);
    EXPECT_NEAR(tonePower(values, 1000, 16000), kAmplitude * kAmplitude / 2, 0.01);
    EXPECT_LT(tonePower(values, 3000, 16000), 1e-5);
}

TEST(ConvertFormat, EndsWithTheBuffersOwnLastFrames) {
    // Tone for the first half, silence after: the end of the output must be
    // silent, not the start of the tone again.
    const auto result =
        convertFormat(sine(*Format::standard(48000, 1), 9600, kTone, 4800), zephandorDefault());
    ASSERT_TRUE(result);
    const auto values = channelValues(**result, 0);
    ASSERT_EQ(values.size(), 3200u);
    // The last 160 frames are 10 ms at 16 kHz. These are raw int16 values, so ±2 is near silence.
    const auto tail = std::vector<float>(values.end() - 160, values.end());
    EXPECT_LE(*std::max_element(tail.begin(), tail.end()), 2.0f);
    EXPECT_GE(*std::min_element(tail.begin(), tail.end()), -2.0f);
}

}  // namespace
}  // namespace ZPAudioCapture::test
