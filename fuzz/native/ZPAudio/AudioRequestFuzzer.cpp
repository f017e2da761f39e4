// Arbitrary bytes as an audio request through the exported function, with an
// observer registered, on the simulated platform and a scripted coordinator
// (so that no start request reaches the sound server). Nothing may crash,
// leak or hang, and every update that comes back must be one well-formed
// NativeAudioUpdate.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ScriptedAudioCoordinator.hpp"
#include "ZPAudio/ZPAudio.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "audio_update.pb.h"
#include "platform/audio/engine/SimulatedAudioSystem.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/screencapture/SimulatedScreenCapture.hpp"
#include "zephandor_audio.h"

namespace {

// Formats every record, as the product does, and drops it.
class DiscardingHandler : public ZPInstrumentation::LogHandler {
  public:
    ZPInstrumentation::Level defaultLevel() const override {
        return ZPInstrumentation::Level::info;
    }
    void log(ZPInstrumentation::LogRecord record) override {
        if (record.metadata) {
            for (const auto& entry : *record.metadata)
                (void)entry.second.text();
        }
    }
};

void checkUpdate(const std::uint8_t* data, std::int64_t length, void*) {
    zephandor::harbor::audio::NativeAudioUpdate update;
    if (length <= 0 || !update.ParseFromArray(data, static_cast<int>(length)) ||
        update.content_case() == zephandor::harbor::audio::NativeAudioUpdate::CONTENT_NOT_SET) {
        std::abort();
    }
}

void setUp() {
    ZPInstrumentation::LoggingSystem::bootstrap(
        [](const std::string&) { return std::make_shared<DiscardingHandler>(); });
    platform::audio::AudioSystem::installForTesting(
        std::make_shared<platform::audio::SimulatedAudioSystem>());
    platform::screencapture::ScreenCaptureSystem::installForTesting(
        std::make_shared<platform::screencapture::SimulatedScreenCapture>());
    auto coordinator = std::make_shared<ZPAudio::test::ScriptedAudioCoordinator>();
    ZPAudio::Testing::setAudioCoordinatorFactory([coordinator] { return coordinator; });
    // A clock nobody advances: the poll never fires, so runs stay repeatable.
    ZPAudio::Testing::setPermissionsPollScheduler(
        std::make_shared<platform::dispatch::VirtualScheduler>());
    macos_observe_audio_responses(checkUpdate, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    macos_send_audio_request(data, static_cast<std::int64_t>(size));
    return 0;
}
