/*
 * Checks AudioConverter from outside: float and 16-bit sample conversion with rounding and
 * clipping, dropping surplus channels, carrying output that does not fit into the next convert
 * call, the statuses the input callback can give, error reporting, resampler delay, and agreement
 * with a one-shot high-quality soxr resample and across output layouts. Each test builds input
 * with makeBuffer and passes it to convert through a callback made by feed. It reads results back
 * one channel at a time with channel, which hides whether a buffer is interleaved or planar.
 */
#include "platform/audio/AudioConverter.hpp"

#include <gtest/gtest.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "support/CaseName.hpp"
#include "support/PCMBuffers.hpp"

namespace platform::audio {
namespace {

using zp::test::makeBuffer;
using zp::test::SampleFunction;

// Hands the given buffers over in order, then ends the stream.
ConverterInputBlock feed(std::deque<std::shared_ptr<PCMBuffer>> buffers) {
    // The queue sits behind a shared pointer so every copy of the returned callback pops from the
    // same buffers; the requested frame count is ignored, and once the queue is empty each call
    // reports endOfStream with no buffer.
    auto queue = std::make_shared<std::deque<std::shared_ptr<PCMBuffer>>>(std::move(buffers));
    return
        [queue](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
            if (queue->empty()) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
            status = ConverterInputStatus::haveData;
            auto next = queue->front();
            queue->pop_front();
            return next;
        };
}

// Interleaved buffers keep all channels in block 0, offset by the channel index; planar ones keep
// each channel in its own block. Int16 samples come back as their raw integer values, not scaled,
// so 59 reads as 59.0.
std::vector<float> channel(const PCMBuffer& buffer, std::uint32_t index) {
    std::vector<float> values;
    const std::uint32_t stride = buffer.stride();
    const bool interleaved = buffer.format().isInterleaved();
    for (std::uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
        const std::size_t at = std::size_t{frame} * stride + (interleaved ? index : 0);
        const std::uint32_t block = interleaved ? 0 : index;
        values.push_back(buffer.floatChannelData() ? buffer.floatChannelData()[block][at]
                                                   : buffer.int16ChannelData()[block][at]);
    }
    return values;
}

// The standard formats act here as planar float, the reference layout in the last test.
const Format mono48k = *Format::standard(48000, 1);
const Format mono16k = *Format::standard(16000, 1);
const Format int16Mono48k = *Format::create(CommonFormat::int16, 48000, 1, false);

struct SampleCase {
    std::string what;
    float input;
    std::int16_t expected;
};

class FloatToInt16 : public testing::TestWithParam<SampleCase> {};

// Converts a single frame, so the one output sample shows the rounding rule directly.
TEST_P(FloatToInt16, RoundsAndClips) {
    const auto& c = GetParam();
    auto converter = AudioConverter::create(mono48k, int16Mono48k);
    auto output = PCMBuffer::create(int16Mono48k, 1);
    const auto result = converter->convert(
        *output, feed({makeBuffer(mono48k, 1, [&](auto, auto) { return c.input; })}));
    ASSERT_EQ(result.status, ConverterOutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), 1u);
    EXPECT_EQ(output->int16ChannelData()[0][0], c.expected);
}

// Samples are scaled by 32768, rounded half away from zero and clipped to -32768..32767: 0.5 gives
// 16384, 5/65536 gives 2.5 and so 3, -3/65536 gives -1.5 and so -2, 1.0 gives 32768 and clips to
// 32767, and NaN becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatToInt16,
    testing::Values(SampleCase{"half scale", 0.5f, 16384},
                    SampleCase{"negative full scale", -1.0f, -32768},
                    SampleCase{"positive full scale clips", 1.0f, 32767},
                    SampleCase{"above full scale clips", 1.5f, 32767},
                    SampleCase{"below full scale clips", -1.5f, -32768},
                    SampleCase{"two and a half steps rounds away from zero", 5.0f / 65536, 3},
                    SampleCase{"negative half steps round away from zero", -3.0f / 65536, -2},
                    SampleCase{"one and a half steps rounds to two", 3.0f / 65536, 2},
                    SampleCase{"just under half a step rounds to zero", 0.49f / 32768, 0},
                    SampleCase{"just over half a step rounds to one", 0.51f / 32768, 1},
                    SampleCase{"not a number is silence", std::nanf(""), 0}),
    zp::test::NameFromWhat{});

// The inverse divides by 32768, so -32768 maps to exactly -1 while 32767 stays just below 1.
TEST(AudioConverter, Int16ToFloatScalesByFullScale) {
    const auto floatMono = mono48k;
    auto converter = AudioConverter::create(int16Mono48k, floatMono);
    auto output = PCMBuffer::create(floatMono, 3);
    const std::vector<float> in{-32768, 16384, 32767};
    converter->convert(*output,
                       feed({makeBuffer(int16Mono48k, 3, [&](auto, auto f) { return in[f]; })}));
    EXPECT_EQ(channel(*output, 0), (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768}));
}

// Each sample is channel * 10 + frame, so channel 2's values, 20 to 23, would show in the outputs
// if it were mixed in; both layouts must just keep channels 0 and 1.
TEST(AudioConverter, FewerChannelsKeepTheFirstOnesWithoutMixing) {
    for (bool interleaved : {false, true}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
        const auto from = *Format::create(CommonFormat::float32, 48000, 3, interleaved);
        const auto to = *Format::create(CommonFormat::float32, 48000, 2, interleaved);
        auto converter = AudioConverter::create(from, to);
        ASSERT_TRUE(converter);
        auto output = PCMBuffer::create(to, 4);
        converter->convert(
            *output, feed({makeBuffer(from, 4, [](auto c, auto f) { return float(c * 10 + f); })}));
        EXPECT_EQ(channel(*output, 0), (std::vector<float>{0, 1, 2, 3}));
        EXPECT_EQ(channel(*output, 1), (std::vector<float>{10, 11, 12, 13}));
    }
}

// A mono input cannot feed a stereo output, so create gives no converter.
TEST(AudioConverter, RefusesToMakeChannelsUp) {
    EXPECT_FALSE(AudioConverter::create(mono48k, *Format::standard(48000, 2)));
}

// One 100-frame buffer meets a 60-frame output: the first call fills it and holds back 40 frames,
// which the second call returns before the callback reports the end. Input f / 32768 converts back
// to the integer f, so the values show which frames came out.
TEST(AudioConverter, KeepsWhatDoesNotFitForTheNextCall) {
    auto converter = AudioConverter::create(mono48k, int16Mono48k);
    auto output = PCMBuffer::create(int16Mono48k, 60);
    auto input = feed({makeBuffer(mono48k, 100, [](auto, auto f) { return float(f) / 32768; })});

    EXPECT_EQ(converter->convert(*output, input).status, ConverterOutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), 60u);
    EXPECT_EQ(output->int16ChannelData()[0][59], 59);

    EXPECT_EQ(converter->convert(*output, input).status, ConverterOutputStatus::endOfStream);
    ASSERT_EQ(output->frameLength(), 40u);
    EXPECT_EQ(output->int16ChannelData()[0][0], 60);
    EXPECT_EQ(output->int16ChannelData()[0][39], 99);
}

// After 30 frames the callback has no data for now, so convert stops with inputRanDry and the 30
// frames it has, rather than waiting.
TEST(AudioConverter, NoDataNowReturnsWhatIsThere) {
    auto converter = AudioConverter::create(mono48k, mono48k);
    auto output = PCMBuffer::create(mono48k, 100);
    int calls = 0;
    auto block = [&](std::uint32_t,
                     ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
        if (calls++ == 0) {
            status = ConverterInputStatus::haveData;
            return makeBuffer(mono48k, 30, [](auto, auto) { return 0.25f; });
        }
        status = ConverterInputStatus::noDataNow;
        return nullptr;
    };
    EXPECT_EQ(converter->convert(*output, block).status, ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(output->frameLength(), 30u);
}

// The callback keeps saying haveData but hands over a buffer with no frames; treating that as no
// data keeps the call from looping, and nothing comes out.
TEST(AudioConverter, AnEmptyBufferCountsAsNoDataSoTheCallEnds) {
    auto converter = AudioConverter::create(mono48k, mono16k);
    auto output = PCMBuffer::create(mono16k, 100);
    auto empty = PCMBuffer::create(mono48k, 10);
    auto block = [&](std::uint32_t,
                     ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
        status = ConverterInputStatus::haveData;
        return empty;
    };
    EXPECT_EQ(converter->convert(*output, block).status, ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);
}

// Three separate faults, each with a fresh converter: an input at 44100 Hz where 48000 was set,
// which the description must name; a null buffer claimed as haveData; and an output buffer whose
// format is not the converter's, reported even with a callback that has nothing to give.
TEST(AudioConverter, ReportsBadInputAsErrors) {
    auto output = PCMBuffer::create(mono16k, 100);
    {
        auto converter = AudioConverter::create(mono48k, mono16k);
        const auto result = converter->convert(
            *output,
            feed({makeBuffer(*Format::standard(44100, 1), 10, [](auto, auto) { return 0.f; })}));
        EXPECT_EQ(result.status, ConverterOutputStatus::error);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->domain, AudioConverter::errorDomain);
        EXPECT_EQ(result.error->code, AudioConverter::inputFormatMismatch);
        EXPECT_NE(result.error->description.find("44100"), std::string::npos);
    }
    {
        auto converter = AudioConverter::create(mono48k, mono16k);
        const auto result = converter->convert(
            *output,
            [](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
                status = ConverterInputStatus::haveData;
                return nullptr;
            });
        EXPECT_EQ(result.status, ConverterOutputStatus::error);
        EXPECT_EQ(result.error->code, AudioConverter::missingInputBuffer);
    }
    {
        auto converter = AudioConverter::create(mono48k, mono16k);
        auto wrongOutput = PCMBuffer::create(mono48k, 100);
        const auto result = converter->convert(*wrongOutput, feed({}));
        EXPECT_EQ(result.status, ConverterOutputStatus::error);
        EXPECT_EQ(result.error->code, AudioConverter::outputFormatMismatch);
    }
}

// Frame 4800 at 48 kHz is 100 ms in; at 16 kHz that is frame 1600 of the 3200 frames the 9600
// input frames make, so any uncompensated filter delay would push the peak later.
TEST(AudioConverter, CompensatesTheResamplerDelay) {
    // An impulse at 100 ms must come out at 100 ms.
    auto converter = AudioConverter::create(mono48k, mono16k);
    auto output = PCMBuffer::create(mono16k, 3200);
    converter->convert(
        *output,
        feed({makeBuffer(mono48k, 9600, [](auto, auto f) { return f == 4800 ? 1.0f : 0.0f; })}));
    const auto values = channel(*output, 0);
    ASSERT_EQ(values.size(), 3200u);
    const auto peak = std::max_element(values.begin(), values.end()) - values.begin();
    EXPECT_EQ(peak, 1600);
}

// A 1 kHz sine is fed in four 2400-frame chunks and compared sample by sample, within 1e-6, to
// soxr's one-shot SOXR_HQ resample of the whole signal, which must also give the same number of
// frames.
TEST(AudioConverter, StreamedChunksGiveWhatOneShotHighQualityResamplingGives) {
    const std::uint32_t total = 9600;
    auto sine = [](auto, std::uint32_t f) {
        return 0.5f * std::sin(2 * M_PI * 1000 * f / 48000.0f);
    };
    std::deque<std::shared_ptr<PCMBuffer>> chunks;
    for (std::uint32_t start = 0; start < total; start += 2400) {
        chunks.push_back(
            makeBuffer(mono48k, 2400, [&](auto c, auto f) { return sine(c, start + f); }));
    }
    auto converter = AudioConverter::create(mono48k, mono16k);
    auto output = PCMBuffer::create(mono16k, 4000);
    EXPECT_EQ(converter->convert(*output, feed(chunks)).status, ConverterOutputStatus::endOfStream);

    std::vector<float> in(total);
    for (std::uint32_t f = 0; f < total; ++f)
        in[f] = sine(0, f);
    std::vector<float> expected(3200);
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    std::size_t made = 0;
    // soxr_oneshot returns a null error on success and writes the number of frames it produced
    // into made.
    ASSERT_EQ(soxr_oneshot(48000, 16000, 1, in.data(), total, nullptr, expected.data(),
                           expected.size(), &made, nullptr, &quality, nullptr),
              nullptr);
    const auto values = channel(*output, 0);
    ASSERT_EQ(values.size(), made);
    for (std::size_t i = 0; i < made; ++i)
        ASSERT_NEAR(values[i], expected[i], 1e-6) << i;
}

TEST(AudioConverter, EveryOutputLayoutGetsTheSameSamples) {
    // Planar float output is written in place; other layouts are staged in
    // chunks, several for this much output.
    const auto from = *Format::standard(48000, 2);
    // One second of stereo at 48 kHz, 1 kHz on channel 0 and 3 kHz on channel 1; the 16100-frame
    // output leaves room beyond the 16000 frames expected.
    auto input = makeBuffer(from, 48000, [](auto c, auto f) {
        return 0.25f * std::sin(2 * M_PI * (c ? 3000 : 1000) * f / 48000.0f);
    });
    auto run = [&](const Format& to) {
        auto converter = AudioConverter::create(from, to);
        auto output = PCMBuffer::create(to, 16100);
        EXPECT_EQ(converter->convert(*output, feed({input})).status,
                  ConverterOutputStatus::endOfStream);
        return std::make_pair(channel(*output, 0), channel(*output, 1));
    };
    const auto planar = run(*Format::standard(16000, 2));
    ASSERT_EQ(planar.first.size(), 16000u);
    // Interleaved float must equal planar float exactly, not merely within a tolerance.
    EXPECT_EQ(run(*Format::create(CommonFormat::float32, 16000, 2, true)), planar);

    const auto integers = run(*Format::create(CommonFormat::int16, 16000, 2, true));
    ASSERT_EQ(integers.first.size(), 16000u);
    // Int16 output must equal the planar floats put through the same scaling, clipping and
    // half-away-from-zero rounding as the single-sample cases.
    for (std::size_t i = 0; i < 16000; ++i) {
        ASSERT_EQ(integers.first[i],
                  std::lround(std::clamp(planar.first[i] * 32768, -32768.f, 32767.f)));
        ASSERT_EQ(integers.second[i],
                  std::lround(std::clamp(planar.second[i] * 32768, -32768.f, 32767.f)));
    }
}

}  // namespace
}  // namespace platform::audio
