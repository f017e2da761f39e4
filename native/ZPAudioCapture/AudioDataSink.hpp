#pragma once

// The end of both capture coordinators' pipelines: the bytes of each window
// become one AudioData on the coordinator's output subject.

#include <memory>
#include <optional>
#include <utility>

#include "ZPAudioCapture/AudioCoordinator.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPCore/ThreadSafe.hpp"
#include "platform/reactive/Reactive.hpp"

namespace ZPAudioCapture {

// Subscribes to `bytes` and adds the subscription to `subscriptions`, whose
// holder cancels it. The sink holds `owner` weakly, so that it neither keeps
// the owner alive nor sends once the owner is gone; a window without bytes
// sends nothing.
template <class Owner, class E>
void sinkAudioData(const platform::reactive::AnyPublisher<std::optional<Bytes>, E>& bytes,
                   std::weak_ptr<Owner> owner,
                   platform::reactive::PassthroughSubject<AudioData> Owner::*output,
                   const ZPCore::ThreadSafe<platform::reactive::CancellableSet>& subscriptions) {
    const auto sink = bytes.sink([owner = std::move(owner), output](std::optional<Bytes> data) {
        if (!data)
            return;
        const auto alive = owner.lock();
        if (!alive)
            return;
        AudioData audioData;
        audioData.set_data(data->data(), data->size());
        ((*alive).*output).send(std::move(audioData));
    });
    auto current = subscriptions.get();
    current.insert(sink);
    subscriptions.set(std::move(current));
}

}  // namespace ZPAudioCapture
