// Any bytes as a .minisig file (plain and base64) and as a public-key file; a
// parsed signature is verified against a fixed key and the input itself, which
// must fail, never crash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/updater/Signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::updater;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    PublicKey key;
    key.key.fill(0x42);
    if (auto sig = parseSignature(text)) {
        key.keyId = sig->keyId;
        if (verify(key, *sig, std::span<const std::uint8_t>(data, size)))
            std::abort();
    }
    (void)parseSignatureBase64(text);
    (void)parsePublicKey(text);
    (void)parsePublicKeyBase64(text);
    return 0;
}
