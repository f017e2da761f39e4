#pragma once

// Who is speaking in a captured buffer: the local user (microphone audio) or
// the other participants (system audio).

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace ZPCore {

class SpeechSource {
  public:
    enum class Case { me, others };

    static const SpeechSource me;
    static const SpeechSource others;

    constexpr explicit SpeechSource(Case value) : value_(value) {}

    // The case whose text is exactly `rawValue` (letter case counts); none for
    // any other text.
    static constexpr std::optional<SpeechSource> fromRawValue(std::string_view rawValue) {
        if (rawValue == "me")
            return SpeechSource(Case::me);
        if (rawValue == "others")
            return SpeechSource(Case::others);
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const {
        return value_ == Case::me ? std::string_view("me") : std::string_view("others");
    }

    constexpr Case value() const { return value_; }
    // Lets a `switch` name the cases directly.
    constexpr operator Case() const { return value_; }

    static constexpr std::array<SpeechSource, 2> allCases() {
        return {SpeechSource(Case::me), SpeechSource(Case::others)};
    }

    friend constexpr bool operator==(SpeechSource, SpeechSource) = default;

  private:
    Case value_;
};

inline constexpr SpeechSource SpeechSource::me{SpeechSource::Case::me};
inline constexpr SpeechSource SpeechSource::others{SpeechSource::Case::others};

}  // namespace ZPCore

template <>
struct std::hash<ZPCore::SpeechSource> {
    std::size_t operator()(ZPCore::SpeechSource source) const noexcept {
        return std::hash<std::string_view>{}(source.rawValue());
    }
};
