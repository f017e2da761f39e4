#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"

#include <algorithm>
#include <utility>

#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Combine.hpp"

namespace ZPAudioCapture {

namespace {
using Error = BufferCombinationError;

template <class Value>
void insertDistinct(std::vector<Value>& values, const Value& value) {
    if (std::find(values.begin(), values.end(), value) == values.end())
        values.push_back(value);
}
}  // namespace

tl::expected<std::vector<AttributedAudioBuffer>, BufferCombinationError> grouped(
    const std::vector<AttributedAudioBuffer>& buffers) {
    if (buffers.empty())
        return tl::unexpected(Error(Error::BufferArrayIsEmpty{}));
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
        auto combinedBuffer = combined(members);
        if (!combinedBuffer)
            return tl::unexpected(combinedBuffer.error());
        result.push_back(std::move(*combinedBuffer));
    }
    return result;
}

tl::expected<AttributedAudioBuffer, BufferCombinationError> combined(
    const std::vector<AttributedAudioBuffer>& buffers) {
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
    auto joined = concatenate(pcmBuffers);
    if (!joined)
        return tl::unexpected(joined.error());
    if (!*joined)
        return tl::unexpected(Error(Error::BufferArrayIsEmpty{}));
    const auto& first = buffers.front();
    return AttributedAudioBuffer{first.inputType, first.source, std::move(*joined),
                                 first.createDate};
}

}  // namespace ZPAudioCapture
