/*
 * Validates and prints audio formats. create is the only path that checks the rate, channel count
 * and sample type before building a Format, standard is create fixed to non-interleaved float32,
 * and description renders all four properties as text.
 */
#include "platform/audio/Format.hpp"

#include <cmath>
#include <sstream>

namespace platform::audio {

std::optional<Format> Format::create(CommonFormat commonFormat, double sampleRate,
                                     std::uint32_t channelCount, bool interleaved) {
    // isfinite is needed because NaN fails `<= 0` and would pass that test alone; together the two
    // tests refuse NaN, infinities, zero and negatives.
    if (!std::isfinite(sampleRate) || sampleRate <= 0)
        return std::nullopt;
    if (channelCount == 0 || channelCount > kMaxChannelCount)
        return std::nullopt;
    if (commonFormat != CommonFormat::float32 && commonFormat != CommonFormat::int16) {
        return std::nullopt;
    }
    return Format(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<Format> Format::standard(double sampleRate, std::uint32_t channelCount) {
    return create(CommonFormat::float32, sampleRate, channelCount, false);
}

std::uint32_t Format::bytesPerSample() const {
    return commonFormat_ == CommonFormat::float32 ? sizeof(float) : sizeof(std::int16_t);
}

std::string Format::description() const {
    std::ostringstream text;
    // Twelve significant digits keep fractional rates exact: 48000.125 prints whole instead of as
    // 48000.1 with the default six.
    text.precision(12);
    text << channelCount_ << " ch, " << sampleRate_ << " Hz, "
         << (commonFormat_ == CommonFormat::float32 ? "Float32" : "Int16") << ", "
         << (interleaved_ ? "interleaved" : "non-interleaved");
    return text.str();
}

}  // namespace platform::audio
