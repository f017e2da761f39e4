#pragma once

#include "platform/audio/Format.hpp"

namespace ZPAudioCapture {

// The capture engine's output: 16-bit signed integer PCM, 16000 Hz, one
// channel, non-interleaved; 2 bytes a sample in native (little-endian) order,
// so one second is 32000 bytes. Made once, safely against concurrent first use.
const platform::audio::Format& zephandorDefault();

}  // namespace ZPAudioCapture
