/*
 * Parses minisign public-key and signature files and checks data against them with libsodium's
 * Ed25519 and BLAKE2b. Parsing splits the text at '\n', decodes each base64 line to a fixed size,
 * checks the two-byte algorithm tag and copies the key id and key or signature out by offset.
 * verify and verifyDigest both end in verifySigned, which checks the key id, the signature over
 * the data or its digest, then the global signature over the signature and trusted comment.
 * PrehashState hashes data in pieces for verifyDigest, and sodiumReady initialises libsodium once,
 * on first use.
 */
#include "platform/updater/Signature.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace platform::updater {
namespace {

// A function-local static is initialised once, even with concurrent callers; the result is cached,
// so a failed initialisation is not retried.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits off one line ending in "\n"; false when no newline is left.
bool takeLine(std::string_view& rest, std::string_view& line) {
    // Only '\n' ends a line; a "\r" before it stays in `line`.
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos)
        return false;
    line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return true;
}

// Decodes `text` to exactly `size` bytes.
Expected<std::vector<std::uint8_t>> decodeExact(std::string_view text, std::size_t size,
                                                const char* what) {
    // Three spare bytes let a slightly too long text decode fully so the length check, not the
    // buffer size, rejects it. A key line, for instance, must decode to 42 bytes.
    std::vector<std::uint8_t> out(size + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (!sodiumReady())
        return fail(ErrorKind::InvalidSignature, "libsodium did not initialise");
    // With no ignore set, any whitespace or stray character stops decoding early, and the `end`
    // check then refuses the text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size)
        return fail(ErrorKind::InvalidSignature,
                    std::string(what) + " is not base64 of " + std::to_string(size) + " bytes");
    out.resize(size);
    return out;
}

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

}  // namespace

Expected<std::string> decodeBase64(std::string_view text, const char* what) {
    if (!sodiumReady())
        return fail(ErrorKind::InvalidSignature, "libsodium did not initialise");
    // Room for the largest decoding plus slack: 8 characters give 9 bytes of room for at most 6
    // decoded bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(ErrorKind::InvalidSignature, std::string(what) + " is not valid base64");
    // Trims the buffer to the bytes actually decoded.
    out.resize(length);
    return out;
}

// Exactly two lines, both ending in '\n'; nothing may follow the key line.
Expected<PublicKey> parsePublicKey(std::string_view file) {
    std::string_view line;
    if (!takeLine(file, line) || !line.starts_with(kUntrustedPrefix))
        return fail(ErrorKind::InvalidSignature,
                    "public key: the first line is not an untrusted comment");
    if (!takeLine(file, line) || !file.empty())
        return fail(ErrorKind::InvalidSignature, "public key: expected exactly two lines");
    // 42 bytes: a 2-byte tag, an 8-byte key id at offset 2 and a 32-byte key at offset 10.
    auto bytes = decodeExact(line, 42, "public key line");
    if (!bytes)
        return tl::unexpected(bytes.error());
    // Only the "Ed" tag is accepted for a key; it serves both signature forms.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail(ErrorKind::InvalidSignature, "public key: the algorithm is not Ed25519");
    PublicKey key;
    std::memcpy(key.keyId.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

// Two base64 layers: the whole file here, then the key line inside it.
Expected<PublicKey> parsePublicKeyBase64(std::string_view base64) {
    auto file = decodeBase64(base64, "public key");
    if (!file)
        return tl::unexpected(file.error());
    return parsePublicKey(*file);
}

Expected<Signature> parseSignature(std::string_view file) {
    std::string_view line;
    if (!takeLine(file, line) || !line.starts_with(kUntrustedPrefix))
        return fail(ErrorKind::InvalidSignature,
                    "signature: the first line is not an untrusted comment");
    if (!takeLine(file, line))
        return fail(ErrorKind::InvalidSignature, "signature: the signature line is missing");
    // 74 bytes: a 2-byte tag, an 8-byte key id at offset 2 and a 64-byte signature at offset 10.
    auto bytes = decodeExact(line, 74, "signature line");
    if (!bytes)
        return tl::unexpected(bytes.error());
    Signature sig;
    // The tag picks the form: "ED" signs the BLAKE2b-512 digest, "Ed" the data itself; any other
    // tag is refused.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        sig.prehashed = true;
    else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
        sig.prehashed = false;
    else
        return fail(ErrorKind::InvalidSignature, "signature: unknown algorithm");
    std::memcpy(sig.keyId.data(), bytes->data() + 2, 8);
    std::memcpy(sig.signature.data(), bytes->data() + 10, 64);
    if (!takeLine(file, line) || !line.starts_with(kTrustedPrefix))
        return fail(ErrorKind::InvalidSignature, "signature: the trusted comment is missing");
    // Kept verbatim, including any "\r", since the global signature covers these exact bytes.
    sig.trustedComment = std::string(line.substr(kTrustedPrefix.size()));
    // The last line may lack its newline; nothing may follow it.
    std::string_view globalLine;
    // If no newline is left, the whole remainder is the global line and `file` is emptied so the
    // next check passes.
    if (!takeLine(file, globalLine)) {
        globalLine = file;
        file = {};
    }
    if (!file.empty())
        return fail(ErrorKind::InvalidSignature, "signature: text after the global signature");
    // The global signature is bare: 64 bytes with no tag or key id.
    auto global = decodeExact(globalLine, 64, "global signature");
    if (!global)
        return tl::unexpected(global.error());
    std::memcpy(sig.globalSignature.data(), global->data(), 64);
    return sig;
}

Expected<Signature> parseSignatureBase64(std::string_view base64) {
    auto file = decodeBase64(base64, "signature");
    if (!file)
        return tl::unexpected(file.error());
    return parseSignature(*file);
}

namespace {

// The key id, then the signature over `signed_` (the data, or its digest for
// the prehashed form), then the global signature.
Expected<void> verifySigned(const PublicKey& key, const Signature& sig,
                            std::span<const std::uint8_t> signed_) {
    if (!sodiumReady())
        return fail(ErrorKind::SignatureMismatch, "libsodium did not initialise");
    // The key id is checked before any cryptography, so a file signed with another key gets its
    // own message.
    if (key.keyId != sig.keyId)
        return fail(ErrorKind::SignatureMismatch, "signed by another key");
    if (crypto_sign_verify_detached(sig.signature.data(), signed_.data(), signed_.size(),
                                    key.key.data()) != 0)
        return fail(ErrorKind::SignatureMismatch, "the archive's signature does not verify");
    // The global message is the 64 signature bytes followed by the trusted comment, so changing
    // the comment or swapping signatures breaks it.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
    if (crypto_sign_verify_detached(sig.globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return fail(ErrorKind::SignatureMismatch,
                    "the trusted comment's signature does not verify");
    return {};
}

}  // namespace

// A legacy signature is checked over the data directly; a prehashed one hashes the whole span in
// one update and then takes the same path as a streamed digest.
Expected<void> verify(const PublicKey& key, const Signature& sig,
                      std::span<const std::uint8_t> data) {
    if (!sig.prehashed)
        return verifySigned(key, sig, data);
    PrehashState hash;
    hash.update(data);
    return verifyDigest(key, sig, hash.finish());
}

// Holds the libsodium state so the header need not include sodium.h.
struct PrehashState::State {
    crypto_generichash_state blake2b;
};

// Digest must match BLAKE2b's 64-byte maximum output, which finish() requests.
static_assert(std::tuple_size_v<Digest> == crypto_generichash_BYTES_MAX);

PrehashState::PrehashState() : state_(std::make_unique<State>()) {
    // Picks the implementation for this processor; verifySigned() reports a failure.
    (void)sodiumReady();
    // No key (nullptr, 0) and a 64-byte output: the unkeyed BLAKE2b-512 the prehashed form signs.
    crypto_generichash_init(&state_->blake2b, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PrehashState::~PrehashState() = default;

void PrehashState::update(std::span<const std::uint8_t> piece) {
    crypto_generichash_update(&state_->blake2b, piece.data(), piece.size());
}

Digest PrehashState::finish() {
    Digest digest{};
    crypto_generichash_final(&state_->blake2b, digest.data(), digest.size());
    return digest;
}

// Refuses legacy signatures because a digest cannot stand in for the data they sign.
Expected<void> verifyDigest(const PublicKey& key, const Signature& sig, const Digest& digest) {
    if (!sig.prehashed)
        return fail(ErrorKind::SignatureMismatch,
                    "a legacy signature signs the archive itself, not its digest");
    return verifySigned(key, sig, digest);
}

}  // namespace platform::updater
