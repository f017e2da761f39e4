#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"

#include <cmath>
#include <limits>

#include "platform/audio/AudioConverter.hpp"

namespace ZPAudioCapture {

using platform::audio::AudioConverter;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::Format;
using platform::audio::PCMBuffer;

platform::Result<std::shared_ptr<PCMBuffer>> convertFormat(const std::shared_ptr<PCMBuffer>& buffer,
                                                           const Format& format,
                                                           WindowBufferPool* pool) {
    if (!buffer) {
        return platform::failure(
            BufferConversionError(BufferConversionError::UnableToConvertToPCMBuffer{}));
    }
    if (buffer->format() == format)
        return buffer;

    const double frames = std::trunc(double(buffer->frameLength()) * format.sampleRate() /
                                     buffer->format().sampleRate());
    // Beyond what a frame count can hold the capacity saturates, and the
    // platform then refuses the buffer.
    const std::uint32_t capacity = frames >= double(std::numeric_limits<std::uint32_t>::max())
                                       ? std::numeric_limits<std::uint32_t>::max()
                                       : static_cast<std::uint32_t>(frames);

    auto output = pool ? pool->make(format, capacity) : PCMBuffer::create(format, capacity);
    if (!output) {
        return platform::failure(
            BufferConversionError(BufferConversionError::UnableToCreateBuffer{format, capacity}));
    }
    auto converter = AudioConverter::create(buffer->format(), format);
    if (!converter) {
        return platform::failure(BufferConversionError(
            BufferConversionError::UnableToCreateConverter{buffer->format(), format}));
    }
    // The buffer is handed over once, then the input ends, so that the
    // resampler's tail is flushed from this buffer's own last frames. Handing
    // the same buffer again would fill the end of the output with the
    // window's first frames.
    bool handedOver = false;
    const auto result = converter->convert(
        *output,
        [&](std::uint32_t, ConverterInputStatus& status) -> std::shared_ptr<const PCMBuffer> {
            if (handedOver) {
                status = ConverterInputStatus::endOfStream;
                return nullptr;
            }
            handedOver = true;
            status = ConverterInputStatus::haveData;
            return buffer;
        });
    if (result.status == ConverterOutputStatus::error && result.error) {
        return platform::failure(*result.error);
    }
    return output;
}

}  // namespace ZPAudioCapture
