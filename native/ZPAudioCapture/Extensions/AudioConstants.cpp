/*
 * Builds each pipeline format once as a function-local static. The float format takes its rate and
 * channel count from the integer one, so the two always match.
 */
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"

namespace ZPAudioCapture {

const platform::audio::Format& zephandorDefault() {
    static const platform::audio::Format format =
        *platform::audio::Format::create(platform::audio::CommonFormat::int16, 16000.0, 1, false);
    return format;
}

const platform::audio::Format& zephandorDefaultFloat() {
    static const platform::audio::Format format = *platform::audio::Format::standard(
        zephandorDefault().sampleRate(), zephandorDefault().channelCount());
    return format;
}

}  // namespace ZPAudioCapture
