#pragma once

// Failures of converting buffers to another format. The code of each case is
// its position in `Case`, fixed because it travels to the web application.

#include <cstdint>
#include <string>
#include <variant>

#include "ZPAudioCapture/ErrorEnumeration.hpp"
#include "platform/audio/Format.hpp"

namespace ZPAudioCapture {

struct BufferConversionErrorCases {
    struct UnableToCreateBuffer {
        platform::audio::Format format;  // the target format
        std::uint32_t frameCapacity;
        friend bool operator==(const UnableToCreateBuffer&, const UnableToCreateBuffer&) = default;
    };
    struct UnableToCreateConverter {
        platform::audio::Format from;
        platform::audio::Format to;
        friend bool operator==(const UnableToCreateConverter&,
                               const UnableToCreateConverter&) = default;
    };
    // A captured sample buffer that has no PCM form.
    struct UnableToConvertToPCMBuffer {
        friend bool operator==(const UnableToConvertToPCMBuffer&,
                               const UnableToConvertToPCMBuffer&) = default;
    };

    using Case =
        std::variant<UnableToCreateBuffer, UnableToCreateConverter, UnableToConvertToPCMBuffer>;
};

class BufferConversionError
    : public ErrorEnumeration<BufferConversionError, BufferConversionErrorCases> {
  public:
    using ErrorEnumeration::ErrorEnumeration;

    static constexpr const char* domain = "ZPAudioCapture.BufferConversionError";

    std::string localizedDescription() const;
};

}  // namespace ZPAudioCapture
