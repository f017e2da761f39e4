/*
 * Checks that a WindowBufferPool handing out reused buffers changes nothing the pipeline produces.
 * process() takes one window through grouping, merging, conversion to the default format, and byte
 * serialisation. Each window runs once with no pool and once with the pool, and the bytes and
 * buffer capacities must match across a sequence of windows that change size, rate and channel
 * count. Other tests check that a released buffer comes back for the same format, resized and
 * wiped, and that a buffer a caller still holds is never handed out again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "TestBuffers.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Merge.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"

namespace ZPAudioCapture::test {
namespace {

using Window = std::vector<AttributedAudioBuffer>;

std::shared_ptr<PCMBuffer> tone(const Format& format, std::uint32_t frames, double frequency,
                                float amplitude) {
    // Each channel is shifted by 7 frames, so the channels differ and any mixup between them shows
    // in the output.
    return makeBuffer(format, frames, [&](std::uint32_t channel, std::uint32_t frame) {
        return amplitude *
               float(std::sin(2 * M_PI * frequency * (frame + 7 * channel) / format.sampleRate()));
    });
}

// Concatenates the channels one after another, each up to frameLength, so buffers of any layout
// compare by content.
std::vector<float> allSamples(const PCMBuffer& buffer) {
    std::vector<float> values;
    for (std::uint32_t channel = 0; channel < buffer.format().channelCount(); ++channel) {
        const auto channelSamples = channelValues(buffer, channel);
        values.insert(values.end(), channelSamples.begin(), channelSamples.end());
    }
    return values;
}

// One window as the pipeline takes it: grouped, merged, converted, bytes.
struct Processed {
    std::optional<AttributedAudioBuffer> chosen;
    std::shared_ptr<PCMBuffer> converted;
    std::optional<Bytes> bytes;
};

// Each stage stops at the first failure, leaving later fields empty. Grouping or conversion errors
// also fail the current test with their description.
Processed process(const Window& window, WindowBufferPool* pool) {
    Processed out;
    auto groups = grouped(window, pool);
    EXPECT_TRUE(groups) << groups.error().localizedDescription();
    if (!groups)
        return out;
    out.chosen = mergeBuffers(*groups);
    if (!out.chosen)
        return out;
    auto converted = convertFormat(out.chosen->pcmBuffer, zephandorDefault(), pool);
    EXPECT_TRUE(converted) << converted.error().localizedDescription();
    if (!converted)
        return out;
    out.converted = *converted;
    // Both runs serialise with date 0, so any byte difference comes from the samples or the
    // attribution.
    out.bytes = toData({out.chosen->inputType, out.chosen->source, out.converted, 0});
    return out;
}

// Windows of different sizes and shapes one after another, as a capture
// meets them: each must come out as it would with buffers of its own.
std::vector<Window> windowSequence() {
    const auto mono44k = *Format::standard(44100, 1);
    // The speaker buffers are silent, and the three microphone tones total 4096 + 4096 + 1408 =
    // 9600 frames, 200 ms at 48 kHz, so the microphone side is taken.
    const Window microphoneSpeech = {
        speaker(constantBuffer(mono16k(), 320, 0.0f)),
        microphone(tone(stereo48k(), 4096, 440, 0.3f)),
        speaker(constantBuffer(mono16k(), 320, 0.0f)),
        microphone(tone(stereo48k(), 4096, 660, 0.2f)),
        microphone(tone(stereo48k(), 1408, 880, 0.1f)),
    };
    // The speaker buffer carries a tone well above the silence threshold, so the speaker side is
    // chosen over the microphone.
    const Window speakerSpeech = {
        microphone(tone(stereo48k(), 2400, 300, 0.4f)),
        speaker(tone(mono16k(), 1600, 500, 0.3f)),
    };
    // The microphone format changes mid-window, from 48 kHz stereo to 44.1 kHz mono.
    const Window deviceChange = {
        microphone(tone(stereo48k(), 2000, 440, 0.3f)),
        microphone(tone(mono44k, 1000, 440, 0.3f)),
    };
    const Window shortMicrophone = {microphone(tone(stereo48k(), 480, 1000, 0.5f))};
    // Shapes are interleaved so each window follows one of a different size or format, and the 200
    // ms shape recurs after the others.
    return {microphoneSpeech, speakerSpeech, deviceChange,    microphoneSpeech,
            shortMicrophone,  deviceChange,  microphoneSpeech};
}

TEST(WindowBufferPool, ConsecutiveWindowsComeOutAsWithFreshBuffers) {
    WindowBufferPool pool;
    int index = 0;
    for (const auto& window : windowSequence()) {
        SCOPED_TRACE(index++);
        // The run without a pool is the reference that the pooled run must reproduce.
        const auto fresh = process(window, nullptr);
        const auto pooled = process(window, &pool);
        ASSERT_TRUE(fresh.bytes);
        ASSERT_TRUE(pooled.bytes);
        EXPECT_EQ(*pooled.bytes, *fresh.bytes);
        // Capacities must match too, so a pooled buffer is sized to the request, not left at an
        // earlier, larger size.
        EXPECT_EQ(pooled.converted->frameCapacity(), fresh.converted->frameCapacity());
        EXPECT_EQ(pooled.chosen->pcmBuffer->frameCapacity(),
                  fresh.chosen->pcmBuffer->frameCapacity());
    }
}

TEST(WindowBufferPool, HandsTheSameBufferOutOnceItIsReleased) {
    WindowBufferPool pool;
    const PCMBuffer* first = nullptr;
    {
        // 9600 frames is 200 ms of 48 kHz stereo. The last sample of channel 1 is written so the
        // next user could see it if it were not cleared.
        auto buffer = pool.make(stereo48k(), 9600);
        ASSERT_TRUE(buffer);
        first = buffer.get();
        buffer->floatChannelData()[1][9599] = 0.5f;
        buffer->setFrameLength(9600);
    }
    // The only holder went out of scope, so the pool returns the same object, now at 4800 frames
    // with length zero.
    const auto again = pool.make(stereo48k(), 4800);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(again->frameCapacity(), 4800u);
    EXPECT_EQ(again->frameLength(), 0u);
    EXPECT_EQ(allSamples(*again), std::vector<float>{});
    // Once its length is set, every sample reads zero, including the one written above.
    again->setFrameLength(4800);
    const auto samples = allSamples(*again);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));

    // Another format is another buffer.
    EXPECT_NE(pool.make(mono16k(), 4800).get(), first);
}

// Whoever keeps a window's buffer past the window keeps it as it was, however
// many windows the pool serves meanwhile.
TEST(WindowBufferPool, NeverReusesABufferThatIsStillHeld) {
    WindowBufferPool pool;
    const auto windows = windowSequence();
    // Window 0's chosen and converted buffers are held for the whole test, so the pool must treat
    // them as still in use.
    const auto kept = process(windows[0], &pool);
    ASSERT_TRUE(kept.converted);
    const auto keptChosen = allSamples(*kept.chosen->pcmBuffer);
    const auto keptConverted = allSamples(*kept.converted);
    // Every later window, including repeats of window 0's shape, must get other buffers, and the
    // held samples must stay unchanged.
    for (std::size_t index = 1; index < windows.size(); ++index) {
        const auto later = process(windows[index], &pool);
        ASSERT_TRUE(later.converted);
        EXPECT_NE(later.converted, kept.converted);
        EXPECT_NE(later.chosen->pcmBuffer, kept.chosen->pcmBuffer);
    }
    EXPECT_EQ(allSamples(*kept.chosen->pcmBuffer), keptChosen);
    EXPECT_EQ(allSamples(*kept.converted), keptConverted);
}

}  // namespace
}  // namespace ZPAudioCapture::test
