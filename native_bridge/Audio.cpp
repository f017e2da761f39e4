/*
 * Bridges audio requests and the audio configuration to the native layer, and forwards native
 * updates to a C++ callable. Configuration text is copied out of the native buffer and repaired
 * into valid UTF-8 before that buffer is freed.
 */
#include "native_bridge/Audio.hpp"

#include <cstdlib>
#include <cstring>

#include "zephandor_audio.h"

namespace native_bridge::audio {

namespace {

// Invalid UTF-8 sequences become U+FFFD, so that the text can always be sent
// to the page as a JSON string.
std::string validUtf8(const char* text, std::size_t length) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        std::size_t need = 0;
        std::uint32_t min = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            min = 0x10000;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two-, three- and
        // four-byte sequences; e.g. E2 82 AC decodes to 0x20AC.
        std::uint32_t code = lead & (0x3F >> need);
        std::size_t j = 1;
        for (; j <= need && i + j < length; ++j) {
            if ((bytes[i + j] & 0xC0) != 0x80)
                break;
            code = (code << 6) | (bytes[i + j] & 0x3F);
        }
        // Rejects truncated sequences, overlong forms (E0 80 80 decodes to 0, below the 0x800
        // minimum), values past U+10FFFF and UTF-16 surrogates.
        if (j <= need || code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += kReplacement;
            i += j;  // the maximal valid prefix counts as one bad sequence
            continue;
        }
        out.append(text + i, need + 1);
        i += need + 1;
    }
    return out;
}

}  // namespace

void send_audio_request(std::vector<std::uint8_t> proto) {
    macos_send_audio_request(proto.data(), static_cast<std::int64_t>(proto.size()));
}

std::string get_audio_configuration_json() {
    char* text = macos_audio_get_configuration_json();
    if (!text)
        return std::string();
    // Copied and repaired before std::free releases the native buffer, which this function owns
    // once it is returned.
    std::string owned = validUtf8(text, std::strlen(text));
    std::free(text);
    return owned;
}

extern "C" void trampoline(const std::uint8_t* data, std::int64_t length, void* user_data) {
    // A negative length gives an empty span rather than a huge size_t.
    auto* callable = *static_cast<UpdateCallable**>(user_data);
    (*callable)(
        std::span<const std::uint8_t>(data, length > 0 ? static_cast<std::size_t>(length) : 0));
}

}  // namespace native_bridge::audio
