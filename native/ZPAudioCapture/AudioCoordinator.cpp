/*
 * Formats platform errors for log lines and gives AudioCoordinatorError its list of recorder
 * errors and its sentence.
 */
#include "ZPAudioCapture/AudioCoordinator.hpp"

namespace ZPAudioCapture {

namespace {

// Joins with "," and no space, unlike printed's ", ". For example, descriptions "a" and "b" give
// "a,b".
std::string joinedDescriptions(const std::vector<platform::Error>& errors) {
    std::string text;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0)
            text += ",";
        text += errors[i].localizedDescription();
    }
    return text;
}

}  // namespace

std::string printed(const platform::Error& error) {
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
           error.localizedDescription() + "\"";
}

std::string printed(const std::vector<platform::Error>& errors) {
    std::string text = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += printed(errors[i]);
    }
    return text + "]";
}

// Both cases hold an errors vector, so the visit returns that member whichever case is held.
const std::vector<platform::Error>& AudioCoordinatorError::errors() const {
    return std::visit(
        [](const auto& value) -> const std::vector<platform::Error>& { return value.errors; },
        value());
}

// The start case gets the start sentence; the only other case, pause, gets the pause sentence.
std::string AudioCoordinatorError::localizedDescription() const {
    const char* sentence = std::holds_alternative<RecordersFailedToStartCapturing>(value())
                               ? "Unable to start capturing for every requested audio recorder: "
                               : "Unable to pause capturing for every requested audio recorder: ";
    return sentence + joinedDescriptions(errors());
}

}  // namespace ZPAudioCapture
