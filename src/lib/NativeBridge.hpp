#pragma once

// The two registrations with the native audio layer, made once by the setup
// hook: native log lines into the shell's log, native updates to the pages.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/shell/Shell.hpp"

namespace app_lib {

// Every native log line becomes one info record, target "app_lib".
// Call before observe_audio_responses.
void observe_logs();

// Every native update becomes the event "audio-update-proto", a JSON array of
// its byte values, emitted to every web view. Where this sits on a chunk's way
// from the sound server to the page, thread by thread and copy by copy: the
// table at the top of ZPAudioCapture/AudioCaptureCoordinator.hpp.
void observe_audio_responses(const platform::shell::ShellHandle& handle);

// What observe_audio_responses registers: called with one update's bytes on a
// native thread, it emits them through `handle`.
std::function<void(std::span<const std::uint8_t> update)> audioUpdateSender(
    platform::shell::ShellHandle handle);

// `bytes` as the JSON text of an array of numbers 0 to 255, as Json::dump
// writes it, into `text` (its capacity is kept for the next one).
void writeByteArrayJson(std::span<const std::uint8_t> bytes, std::string& text);

// The page that could show a recording and stop it has gone: the capture
// stops as if the page had asked, by the same request and the same way in.
// A stop while nothing records changes nothing.
void stopAudioCaptureWithoutPage();

}  // namespace app_lib
