// The process's coordinator, apart from the rest so that only programs that
// use it link the product's recorders.

#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"

namespace ZPAudioCapture {

std::shared_ptr<AudioCaptureCoordinator> AudioCaptureCoordinator::shared() {
    // Deliberately leaked for the process's life: the bridge's callbacks may
    // reach the coordinator until the very end, so no static destructor may
    // take it (and its recorders) away first.
    static const auto* const instance = new std::shared_ptr<AudioCaptureCoordinator>(
        std::make_shared<AudioCaptureCoordinator>(200, makeAvailableRecorders()));
    return *instance;
}

}  // namespace ZPAudioCapture
