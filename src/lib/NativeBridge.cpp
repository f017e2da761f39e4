#include "src/lib/NativeBridge.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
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

void writeByteArrayJson(std::span<const std::uint8_t> bytes, std::string& text) {
    // Each byte's digits and the comma after them, padded to four so that
    // every entry is copied whole and the write advances by its length.
    struct Entry {
        char text[4];
        std::uint8_t length;
    };
    static constexpr auto kEntries = [] {
        std::array<Entry, 256> entries{};
        for (int value = 0; value < 256; ++value) {
            Entry& entry = entries[static_cast<std::size_t>(value)];
            int length = 0;
            if (value >= 100)
                entry.text[length++] = static_cast<char>('0' + value / 100);
            if (value >= 10)
                entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
            entry.text[length++] = static_cast<char>('0' + value % 10);
            entry.text[length++] = ',';
            entry.length = static_cast<std::uint8_t>(length);
        }
        return entries;
    }();
    if (bytes.empty()) {
        text.assign("[]");
        return;
    }
    // "[" and four per byte: every entry fits whole, its padding included.
    text.resize(1 + 4 * bytes.size());
    char* out = text.data();
    *out++ = '[';
    for (std::uint8_t byte : bytes) {
        const Entry& entry = kEntries[byte];
        std::memcpy(out, entry.text, sizeof entry.text);
        out += entry.length;
    }
    out[-1] = ']';  // over the last comma
    text.resize(static_cast<std::size_t>(out - text.data()));
}

std::function<void(std::span<const std::uint8_t> update)> audioUpdateSender(
    platform::shell::ShellHandle handle) {
    return [handle = std::move(handle)](std::span<const std::uint8_t> update) {
        atTheBoundary([&] {
            // One per native thread, as updates may come on several at once:
            // the emission copies the text, so it is written over next time.
            thread_local std::string text;
            writeByteArrayJson(update, text);
            // There is no one to tell when the shell can no longer emit (it
            // is shutting down): the update is dropped.
            (void)handle.emitJsonText("audio-update-proto", text);
        });
    };
}

void observe_audio_responses(const platform::shell::ShellHandle& handle) {
    log::info("app_lib", "Observing audio responses");
    // Leaked on purpose, as above.
    auto* callable = new native_bridge::audio::UpdateCallable(audioUpdateSender(handle));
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
