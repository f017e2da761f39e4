#pragma once

// Failures of converting buffers to another format. The code of each case is
// its position in `Case`, fixed because it travels to the web application.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/audio/Format.hpp"
#include "platform/error/Error.hpp"

namespace ZPAudioCapture {

class BufferConversionError {
  public:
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

    static constexpr const char* domain = "ZPAudioCapture.BufferConversionError";

    template <class Value>
    requires std::is_constructible_v<Case, Value> BufferConversionError(Value value)
        : value_(std::move(value)) {}

    const Case& value() const { return value_; }
    template <class Value>
    const Value* as() const {
        return std::get_if<Value>(&value_);
    }

    std::int64_t code() const { return static_cast<std::int64_t>(value_.index()); }
    std::string localizedDescription() const;

    platform::Error toError() const {
        return platform::Error{domain, code(), localizedDescription(), {}, {}};
    }
    operator platform::Error() const { return toError(); }

    friend bool operator==(const BufferConversionError&, const BufferConversionError&) = default;

  private:
    Case value_;
};

}  // namespace ZPAudioCapture
