#pragma once

#include "platform/audio/Format.hpp"

namespace ZPAudioCapture {

// The capture engine's output: 16-bit signed integer PCM, 16000 Hz, one
// channel, non-interleaved; 2 bytes a sample in native (little-endian) order,
// so one second is 32000 bytes. Made once, safely against concurrent first use.
const platform::audio::Format& zephandorDefault();

// zephandorDefault()'s rate and channel count in 32-bit float, non-interleaved:
// what a group of buffers in several formats (an input device that changed
// within a window) is brought to before its parts are joined. Float, because
// merging classifies a group by its float samples. Made once, like the above.
const platform::audio::Format& zephandorDefaultFloat();

}  // namespace ZPAudioCapture
