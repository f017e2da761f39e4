#pragma once

// Minisign public keys and signatures: parsing and verification with
// libsodium. Parsing is strict: every base64 field must decode to exactly its
// expected length, and lines end in "\n" only, so a stray "\r" stays part of
// what is signed and fails verification instead of being trimmed away.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/updater/Error.hpp"

namespace platform::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the file
    KeyId keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> globalSignature{};
};

// A whole public-key file ("untrusted comment: ...\n" and the key line).
Expected<PublicKey> parsePublicKey(std::string_view file);
// The base64 of a whole public-key file, as the settings carry it.
Expected<PublicKey> parsePublicKeyBase64(std::string_view base64);
// A whole .minisig file.
Expected<Signature> parseSignature(std::string_view file);
// The base64 of a whole .minisig file, as the manifest carries it.
Expected<Signature> parseSignatureBase64(std::string_view base64);

// Checks the key id, the signature of the data and the global signature over
// the signature and the trusted comment.
Expected<void> verify(const PublicKey& key, const Signature& signature,
                      std::span<const std::uint8_t> data);

using Digest = std::array<std::uint8_t, 64>;

// Unkeyed BLAKE2b-512, what the prehashed form signs, taken piece by piece
// as the data arrives, so that the data need not be held or read again.
class PrehashState {
  public:
    PrehashState();
    ~PrehashState();
    PrehashState(const PrehashState&) = delete;
    PrehashState& operator=(const PrehashState&) = delete;

    void update(std::span<const std::uint8_t> piece);
    // Once, after the last piece.
    Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The checks of verify() for a prehashed signature, given the digest of the
// data. A legacy signature is refused: it signs the data itself.
Expected<void> verifyDigest(const PublicKey& key, const Signature& signature, const Digest& digest);

// Standard base64 with padding, decoded whole; nullopt on any fault.
Expected<std::string> decodeBase64(std::string_view text, const char* what);

}  // namespace platform::updater
