#pragma once

// The buffer steps of a capture pipeline as publisher operators, so that a
// window of buffers goes from the time-window collector to output bytes in one
// chain. Each operator runs its step on the thread that delivers the value (in
// the coordinator: the collect queue) and hands the result on in the same call.
//
//     collected = upstream.collectByTime(window, queue);
//     bytes = toData(tryConvertAudioFormat(mergeBuffers(groupBuffers(collected)), target)
//                        .catchError(...));

#include <optional>
#include <vector>

#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Merge.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "platform/audio/Format.hpp"
#include "platform/error/Error.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

using BufferList = std::vector<AttributedAudioBuffer>;

// Each list's grouped(): one combined buffer per input and speaker (a device
// change within the window is joined, not refused). A failure (an empty list
// among them) fails the stream with that error and cancels the upstream.
template <class E>
platform::reactive::AnyPublisher<BufferList, platform::Error> groupBuffers(
    const platform::reactive::AnyPublisher<BufferList, E>& upstream) {
    return upstream.tryMap(
        [](BufferList buffers) -> platform::Result<BufferList> { return grouped(buffers); });
}

// Each list's mergeBuffers(): the one buffer chosen for the window. A list
// that gives none (no float data in it) emits nothing. Never fails by itself.
template <class E>
platform::reactive::AnyPublisher<AttributedAudioBuffer, E> mergeBuffers(
    const platform::reactive::AnyPublisher<BufferList, E>& upstream) {
    return upstream.compactMap([](BufferList buffers) -> std::optional<AttributedAudioBuffer> {
        return mergeBuffers(buffers);
    });
}

// Each buffer with its samples converted to `format` by convertFormat(), its
// input, speaker and date kept. A failure fails the stream with that error and
// cancels the upstream.
template <class E>
platform::reactive::AnyPublisher<AttributedAudioBuffer, platform::Error> tryConvertAudioFormat(
    const platform::reactive::AnyPublisher<AttributedAudioBuffer, E>& upstream,
    const platform::audio::Format& format) {
    return upstream.tryMap(
        [format](AttributedAudioBuffer buffer) -> platform::Result<AttributedAudioBuffer> {
            auto converted = convertFormat(buffer.pcmBuffer, format);
            if (!converted)
                return platform::failure(std::move(converted.error()));
            return AttributedAudioBuffer{buffer.inputType, buffer.source, std::move(*converted),
                                         buffer.createDate};
        });
}

// One optional byte buffer per buffer: its toData(), none passed on as none
// (a buffer without 16-bit data, logged by toData()).
template <class E>
platform::reactive::AnyPublisher<std::optional<Bytes>, E> toData(
    const platform::reactive::AnyPublisher<AttributedAudioBuffer, E>& upstream) {
    return upstream.map(
        [](AttributedAudioBuffer buffer) -> std::optional<Bytes> { return toData(buffer); });
}

}  // namespace ZPAudioCapture
