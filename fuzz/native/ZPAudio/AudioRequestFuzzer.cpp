// Arbitrary bytes as an audio request through the exported function, with an
// observer registered, on the simulated platform and a scripted coordinator
// (so that no start request reaches the sound server). Nothing may crash,
// leak or hang, every update that comes back must be one well-formed
// NativeAudioUpdate, and no request may make a log record longer than the
// logging layer's limit.
//
// Inputs whose first byte has its high bit set are sent near the request size
// limit, where short inputs never reach: an unknown field pads the remaining
// bytes to the limit plus an offset of -512 to 511 taken from the next two
// bytes, so decoding meets the fuzzed bytes after 64 KiB of padding and the
// limit is tried from both sides.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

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
        std::size_t size = record.message.size();
        if (record.metadata) {
            for (const auto& entry : *record.metadata)
                size += entry.first.size() + entry.second.text().size();
        }
        if (size > ZPInstrumentation::kMaximumRecordText)
            std::abort();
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

// Unknown fields (number 15) of `total` bytes in all. REQUIRES: total >= 2.
std::string paddingField(std::size_t total) {
    for (std::size_t lengthBytes = 1; 1 + lengthBytes <= total; ++lengthBytes) {
        std::size_t payload = total - 1 - lengthBytes;
        std::string field(1, '\x7A');
        for (std::size_t rest = payload;; rest >>= 7) {
            field += static_cast<char>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
            if (rest < 0x80)
                break;
        }
        if (field.size() == 1 + lengthBytes)
            return field + std::string(payload, 'p');
    }
    // Just past a length that needs one more byte: a two-byte varint field first.
    return "\x78\x01" + paddingField(total - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size >= 3 && (data[0] & 0x80) != 0) {
        const int offset = ((data[1] << 8 | data[2]) & 0x3FF) - 512;
        const auto target = static_cast<std::size_t>(ZPAudio::kMaximumRequestLength + offset);
        const std::size_t tail = size - 3;
        if (target >= tail + 2) {
            std::string request = paddingField(target - tail);
            request.append(reinterpret_cast<const char*>(data + 3), tail);
            macos_send_audio_request(reinterpret_cast<const std::uint8_t*>(request.data()),
                                     static_cast<std::int64_t>(request.size()));
            return 0;
        }
    }
    macos_send_audio_request(data, static_cast<std::int64_t>(size));
    return 0;
}
