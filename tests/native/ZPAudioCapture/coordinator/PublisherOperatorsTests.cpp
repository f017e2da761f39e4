/*
 * Drives the audio buffer operators with a hand-fed subject and checks what each one passes on:
 * grouping a window by input, merging a window, converting the format and turning buffers into
 * bytes. receive() subscribes once and records every value and the completion, and each test
 * checks that record right after a send, since the subject delivers at once.
 */
#include <gtest/gtest.h>

#include "CoordinatorDoubles.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/BufferCombinationError.hpp"
#include "ZPAudioCapture/Extensions/Publisher+AudioBuffers.hpp"

namespace ZPAudioCapture::test {
namespace {

using platform::reactive::AnyCancellable;
using platform::reactive::Completion;
using platform::reactive::PassthroughSubject;

// Everything a chain delivered, in order.
template <class T, class E>
struct Received {
    std::vector<T> values;
    std::optional<Completion<E>> completion;
    // Keeps the subscription alive for as long as the record lives.
    AnyCancellable handle;
};

template <class T, class E>
std::shared_ptr<Received<T, E>> receive(const platform::reactive::AnyPublisher<T, E>& publisher) {
    // The closures capture the raw pointer, not the shared_ptr, because the struct owns the handle
    // that owns the closures, and a shared_ptr inside them would keep the struct alive forever.
    auto received = std::make_shared<Received<T, E>>();
    received->handle = publisher.sink(
        [raw = received.get()](T value) { raw->values.push_back(std::move(value)); },
        [raw = received.get()](Completion<E> completion) { raw->completion = completion; });
    return received;
}

// A buffer from the microphone attributed to SpeechSource::me, with an optional create date.
AttributedAudioBuffer mic(std::shared_ptr<PCMBuffer> pcm, double date = 0) {
    return {AUDIO_INPUT_MICROPHONE, SpeechSource::me, std::move(pcm), date};
}
AttributedAudioBuffer sys(std::shared_ptr<PCMBuffer> pcm, double date = 0) {
    return {AUDIO_INPUT_SPEAKER, SpeechSource::others, std::move(pcm), date};
}

TEST(GroupBuffersOperator, OneBufferPerInputAndSpeakerThenFailsTheStreamOnAnEmptyWindow) {
    PassthroughSubject<BufferList> windows;
    auto received = receive(groupBuffers(windows.eraseToAnyPublisher()));

    // Two microphone buffers and one speaker buffer in one window give one list, in which the
    // microphone's frames add up to 100 + 30 = 130 and the speaker's to 50.
    windows.send({mic(constant(mono16k(), 100, 0.1f)), sys(constant(mono16k(), 50, 0.2f)),
                  mic(constant(mono16k(), 30, 0.3f))});
    ASSERT_EQ(received->values.size(), 1u);
    std::uint32_t micFrames = 0, sysFrames = 0;
    for (const auto& buffer : received->values[0]) {
        (buffer.inputType == AUDIO_INPUT_MICROPHONE ? micFrames : sysFrames) +=
            buffer.pcmBuffer->frameLength();
    }
    EXPECT_EQ(micFrames, 130u);
    EXPECT_EQ(sysFrames, 50u);

    // An empty window fails the stream with BufferArrayIsEmpty instead of emitting an empty list.
    windows.send(BufferList{});
    ASSERT_TRUE(received->completion.has_value());
    ASSERT_FALSE(received->completion->isFinished());
    EXPECT_EQ(received->completion->error(),
              BufferCombinationError(BufferCombinationError::BufferArrayIsEmpty{}).toError());

    // The failure cancelled the upstream: later windows reach nothing.
    windows.send({mic(constant(mono16k(), 10, 0.1f))});
    EXPECT_EQ(received->values.size(), 1u);
}

TEST(MergeBuffersOperator, AWindowWithoutFloatDataEmitsNothingAndTheStreamGoesOn) {
    const Format int16 = *Format::create(CommonFormat::int16, 16000, 1, false);
    PassthroughSubject<BufferList> windows;
    auto received = receive(mergeBuffers(windows.eraseToAnyPublisher()));

    // An int16 buffer carries no float data, so this window yields no value, and the check at the
    // end shows that it did not end the stream either.
    windows.send({mic(constant(int16, 10, 100))});
    EXPECT_TRUE(received->values.empty());

    const auto speech = constant(mono16k(), 10, 0.2f);
    windows.send({sys(constant(mono16k(), 10, 0.0f)), mic(speech)});
    ASSERT_EQ(received->values.size(), 1u);
    // With silent speaker audio beside it, the merged value is the microphone's own buffer,
    // compared by pointer.
    EXPECT_EQ(received->values[0].pcmBuffer, speech);
    EXPECT_FALSE(received->completion.has_value());
}

TEST(TryConvertAudioFormatOperator, KeepsInputSpeakerAndDateAndFailsTheStreamOnAFailedConversion) {
    PassthroughSubject<AttributedAudioBuffer> buffers;
    auto received =
        receive(tryConvertAudioFormat(buffers.eraseToAnyPublisher(), zephandorDefault()));

    // 4800 frames of 48 kHz stereo, converted to the default format, must have a capacity of 4800
    // × 16000 / 48000 = 1600 frames, with input, source and date unchanged.
    buffers.send(sys(constant(*Format::standard(48000, 2), 4800, 0.5f), 42.5));
    ASSERT_EQ(received->values.size(), 1u);
    const auto& converted = received->values[0];
    EXPECT_EQ(converted.inputType, AUDIO_INPUT_SPEAKER);
    EXPECT_EQ(converted.source, SpeechSource::others);
    EXPECT_EQ(converted.createDate, 42.5);
    EXPECT_EQ(converted.pcmBuffer->format(), zephandorDefault());
    EXPECT_EQ(converted.pcmBuffer->frameCapacity(), 1600u);

    // At 1 Hz, 20000 frames would need a 16 kHz buffer larger than any the
    // platform makes.
    buffers.send(sys(constant(*Format::standard(1, 1), 20000, 0.5f)));
    ASSERT_TRUE(received->completion.has_value());
    ASSERT_FALSE(received->completion->isFinished());
    // The failure completes the stream with a BufferConversionError of code 0 instead of finishing
    // it.
    EXPECT_EQ(received->completion->error().domain, BufferConversionError::domain);
    EXPECT_EQ(received->completion->error().code, 0);
}

TEST(ToDataOperator, PassesMissingSixteenBitDataOnAsNone) {
    PassthroughSubject<AttributedAudioBuffer> buffers;
    auto received = receive(toData(buffers.eraseToAnyPublisher()));

    buffers.send(mic(constant(mono16k(), 10, 0.5f)));  // float: no 16-bit data
    // 3200 frames in the default format give 6400 bytes, which is two bytes per frame.
    buffers.send(mic(constant(zephandorDefault(), 3200, 7)));
    ASSERT_EQ(received->values.size(), 2u);
    EXPECT_FALSE(received->values[0].has_value());
    ASSERT_TRUE(received->values[1].has_value());
    EXPECT_EQ(received->values[1]->size(), 6400u);
}

}  // namespace
}  // namespace ZPAudioCapture::test
