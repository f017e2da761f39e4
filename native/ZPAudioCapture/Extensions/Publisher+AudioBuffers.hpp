#pragma once

// The buffer steps of a capture pipeline as publisher operators, so that a
// window of buffers goes from the time-window collector to output bytes in one
// chain. Each operator runs its step on the thread that delivers the value (in
// the coordinator: the collect queue) and hands the result on in the same call.
//
//     pool = std::make_shared<WindowBufferPool>();
//     collected = upstream.collectByTime(window, queue);
//     bytes = toData(tryConvertAudioFormat(mergeBuffers(groupBuffers(collected, pool)), target,
//                                          pool)
//                        .catchError(...));
//
// The pool, when given, is the pipeline's own: its closures hold it, and it is
// used only where they run, which must be one thread or serial queue.

#include <memory>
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
    const platform::reactive::AnyPublisher<BufferList, E>& upstream,
    std::shared_ptr<WindowBufferPool> pool = nullptr) {
    return upstream.tryMap([pool](BufferList buffers) -> platform::Result<BufferList> {
        return grouped(buffers, pool.get());
    });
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
    const platform::audio::Format& format, std::shared_ptr<WindowBufferPool> pool = nullptr) {
    return upstream.tryMap(
        [format, pool](AttributedAudioBuffer buffer) -> platform::Result<AttributedAudioBuffer> {
            auto converted = convertFormat(buffer.pcmBuffer, format, pool.get());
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
