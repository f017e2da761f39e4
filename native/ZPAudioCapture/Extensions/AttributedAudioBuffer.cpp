#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Combine.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"

namespace ZPAudioCapture {

double secondsSinceReferenceDate() {
    constexpr double kReferenceDateUnixSeconds = 978307200.0;
    const auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceUnixEpoch).count() - kReferenceDateUnixSeconds;
}

namespace {
using Error = BufferCombinationError;

template <class Value>
void insertDistinct(std::vector<Value>& values, const Value& value) {
    if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}

// Whether two buffers can be concatenated as they are. A missing buffer has no
// format and shares none, so that combining reports it.
bool sameFormat(const AttributedAudioBuffer& left, const AttributedAudioBuffer& right) {
    return left.pcmBuffer && right.pcmBuffer &&
           left.pcmBuffer->format() == right.pcmBuffer->format();
}

// A group whose device changed within the window. A group with a missing
// buffer is not one: combined() reports it as it always has.
bool holdsSeveralFormats(const std::vector<AttributedAudioBuffer>& buffers) {
    bool several = false;
    for (const auto& buffer : buffers) {
        if (!buffer.pcmBuffer)
            return false;
        several = several || !sameFormat(buffer, buffers.front());
    }
    return several;
}
}  // namespace

platform::Result<std::vector<AttributedAudioBuffer>> grouped(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool) {
    if (buffers.empty())
        return platform::failure(Error(Error::BufferArrayIsEmpty{}));
    // At most one key per input and speaker: a linear search beats a hash map.
    std::vector<
        std::pair<AttributedAudioBuffer::CombinationKey, std::vector<AttributedAudioBuffer>>>
        groups;
    for (const auto& buffer : buffers) {
        const auto key = buffer.combinationKey();
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& entry) { return entry.first == key; });
        if (group == groups.end()) {
            groups.emplace_back(key, std::vector<AttributedAudioBuffer>{});
            group = std::prev(groups.end());
        }
        group->second.push_back(buffer);
    }
    std::vector<AttributedAudioBuffer> result;
    result.reserve(groups.size());
    for (const auto& [key, members] : groups) {
        // Only a window in which the device changed takes the converting path;
        // every other group is joined exactly as it arrived.
        if (holdsSeveralFormats(members)) {
            auto joined = combinedAcrossFormats(members, pool);
            if (!joined)
                return platform::failure(std::move(joined.error()));
            result.push_back(std::move(*joined));
            continue;
        }
        auto combinedBuffer = combined(members, pool);
        if (!combinedBuffer)
            return platform::failure(combinedBuffer.error());
        result.push_back(std::move(*combinedBuffer));
    }
    return result;
}

platform::Result<AttributedAudioBuffer> combinedAcrossFormats(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool) {
    if (buffers.empty())
        return platform::failure(Error(Error::BufferArrayIsEmpty{}));
    // Each run is converted as a whole, as a window of one format would be, so
    // the resampler sees no seams inside a run.
    std::vector<AttributedAudioBuffer> converted;
    for (auto run = buffers.begin(); run != buffers.end();) {
        // A missing buffer is a run of its own, which combining then refuses.
        const auto runEnd = std::find_if(std::next(run), buffers.end(), [&](const auto& buffer) {
            return !sameFormat(buffer, *run);
        });
        auto joined = combined({run, runEnd}, pool);
        if (!joined)
            return platform::failure(joined.error());
        auto pcm = convertFormat(joined->pcmBuffer, zephandorDefaultFloat(), pool);
        if (!pcm)
            return platform::failure(std::move(pcm.error()));
        converted.push_back(AttributedAudioBuffer{joined->inputType, joined->source,
                                                  std::move(*pcm), joined->createDate});
        run = runEnd;
    }
    auto result = combined(converted, pool);
    if (!result)
        return platform::failure(result.error());
    return std::move(*result);
}

tl::expected<AttributedAudioBuffer, BufferCombinationError> combined(
    const std::vector<AttributedAudioBuffer>& buffers, WindowBufferPool* pool) {
    std::vector<AudioInput> inputTypes;
    std::vector<ZPCore::SpeechSource> sources;
    for (const auto& buffer : buffers) {
        insertDistinct(inputTypes, buffer.inputType);
        insertDistinct(sources, buffer.source);
    }
    if (inputTypes.size() != 1) {
        return tl::unexpected(Error(Error::MismatchedInputTypes{std::move(inputTypes)}));
    }
    if (sources.size() != 1) {
        return tl::unexpected(Error(Error::MismatchedSpeechSources{std::move(sources)}));
    }
    std::vector<std::shared_ptr<platform::audio::PCMBuffer>> pcmBuffers;
    pcmBuffers.reserve(buffers.size());
    for (const auto& buffer : buffers)
        pcmBuffers.push_back(buffer.pcmBuffer);
    auto joined = concatenate(pcmBuffers, pool);
    if (!joined)
        return tl::unexpected(joined.error());
    if (!*joined)
        return tl::unexpected(Error(Error::BufferArrayIsEmpty{}));
    const auto& first = buffers.front();
    return AttributedAudioBuffer{first.inputType, first.source, std::move(*joined),
                                 first.createDate};
}

}  // namespace ZPAudioCapture
