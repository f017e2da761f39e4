#include "ZPAudioCapture/Extensions/AudioConstants.hpp"

namespace ZPAudioCapture {

const platform::audio::Format& zephandorDefault() {
    static const platform::audio::Format format =
        *platform::audio::Format::create(platform::audio::CommonFormat::int16, 16000.0, 1, false);
    return format;
}

}  // namespace ZPAudioCapture
