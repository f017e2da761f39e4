#include "src/lib/NativeBridge.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <vector>

#include "native_bridge/Audio.hpp"
#include "native_bridge/Logs.hpp"
#include "platform/panic/Panic.hpp"
#include "src/log/Log.hpp"
#include "zephandor_audio.h"

namespace app_lib {

namespace {

// Called from native threads with C frames below: a failure here is reported
// as a panic and ends only this delivery, so that nothing unwinds into the
// native layer.
template <class F>
void atTheBoundary(F&& work) noexcept {
    try {
        work();
    } catch (...) {
        platform::panic::report(std::current_exception());
    }
}

}  // namespace

void observe_logs() {
    // Both the callable and its cell are leaked on purpose: the native layer
    // keeps calling them until the process ends.
    auto* callable = new native_bridge::logs::LogCallable([](const char* message) {
        atTheBoundary([message] {
            if (!message)
                return;
            // The native line carries its own time, level, source and
            // metadata; it is logged unchanged. The level gate of the log
            // pipeline decides whether an info record passes.
            std::string line(message, std::strlen(message));
            log::info("app_lib", std::move(line));
        });
    });
    auto** cell = new native_bridge::logs::LogCallable*(callable);
    macos_audio_observe_logs(&native_bridge::logs::log_trampoline, cell);
}

void observe_audio_responses(const platform::shell::ShellHandle& handle) {
    platform::shell::ShellHandle clone = handle;
    log::info("app_lib", "Observing audio responses");
    // Leaked on purpose, as above.
    auto* callable =
        new native_bridge::audio::UpdateCallable([clone](std::span<const std::uint8_t> update) {
            atTheBoundary([&] {
                platform::shell::Json bytes = platform::shell::Json::array();
                for (std::uint8_t byte : update)
                    bytes.push_back(byte);
                // There is no one to tell when the shell can no longer emit
                // (it is shutting down): the update is dropped.
                (void)clone.emit("audio-update-proto", bytes);
            });
        });
    auto** cell = new native_bridge::audio::UpdateCallable*(callable);
    macos_observe_audio_responses(&native_bridge::audio::trampoline, cell);
}

void stopAudioCaptureWithoutPage() {
    // A NativeAudioRequest whose content is its field 2, stop_capturing, an
    // empty message: the bytes the page sends for a stop.
    static constexpr std::uint8_t kStopCapturing[] = {0x12, 0x00};
    log::info("app_lib", "The main window's page has gone: stopping audio capture");
    native_bridge::audio::send_audio_request(
        std::vector<std::uint8_t>(std::begin(kStopCapturing), std::end(kStopCapturing)));
}

}  // namespace app_lib
