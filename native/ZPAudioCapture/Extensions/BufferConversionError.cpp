#include "ZPAudioCapture/Extensions/BufferConversionError.hpp"

namespace ZPAudioCapture {

namespace {
template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;
}  // namespace

std::string BufferConversionError::localizedDescription() const {
    // The first text has no closing quote after the format; the web
    // application shows it as it has always read.
    return std::visit(
        Overloaded{
            [](const UnableToCreateBuffer& value) {
                return "Unable to create buffer with audio format '" + value.format.description() +
                       " and frame capacity " + std::to_string(value.frameCapacity);
            },
            [](const UnableToCreateConverter& value) {
                return "Unable to convert from audio format '" + value.from.description() +
                       "' to '" + value.to.description() + "'";
            },
            [](const UnableToConvertToPCMBuffer&) {
                return std::string("Unable to convert to AVAudioPCMBuffer");
            },
        },
        value());
}

}  // namespace ZPAudioCapture
