#pragma once

// The byte payload of an audio data message.

#include <cstdint>
#include <optional>
#include <vector>

#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"

namespace ZPAudioCapture {

using Bytes = std::vector<std::uint8_t>;

// The buffer's 16-bit samples as bytes in native order: frame length x 2 x
// channel count bytes, the frames in order with their channels side by side
// (for zephandorDefault: the mono samples, 2 bytes each). None, logged at
// error, when the buffer holds no 16-bit integer data.
std::optional<Bytes> toData(const AttributedAudioBuffer& buffer);

}  // namespace ZPAudioCapture
