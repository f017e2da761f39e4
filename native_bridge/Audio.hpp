#pragma once

// Requests to the native audio layer and the trampoline through which its
// updates come back.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace native_bridge::audio {

// What the trampoline calls with each update. The bytes are valid only during
// the call. Called on native threads, possibly several at once.
using UpdateCallable = std::function<void(std::span<const std::uint8_t> update)>;

// Hands one serialized request to the native layer, which copies it during
// the call; the vector is freed when this returns.
void send_audio_request(std::vector<std::uint8_t> proto);

// The audio configuration's JSON text; the native buffer is released here.
std::string get_audio_configuration_json();

// The plain-convention callback for the native layer. `user_data` is the
// address of a cell holding a pointer to an UpdateCallable.
extern "C" void trampoline(const std::uint8_t* data, std::int64_t length, void* user_data);

}  // namespace native_bridge::audio
