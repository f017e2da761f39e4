/*
 * Tests the parsing and checking of minisign public keys and signatures against files that the
 * minisign tool makes at run time. The fixture creates two key pairs and a payload file in a
 * scratch folder. Each test signs through the tool and reads the result with parseSignature or
 * parseSignatureBase64. It then checks the result with verify over whole bytes, or with
 * verifyDigest over a PrehashState fed in pieces. Both the prehashed and the legacy forms are
 * covered. Broken files must fail as InvalidSignature, while well-formed but wrong ones must fail
 * as SignatureMismatch.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <span>

#include "UpdaterFixture.hpp"
#include "platform/updater/Signature.hpp"
#include "tests/support/CaseName.hpp"

using namespace platform::updater;
using namespace zp::test::updater;

namespace {

// Standard base64 with padding. sodium_base64_ENCODED_LEN counts the terminating NUL that
// sodium_bin2base64 writes, and pop_back drops it so the string holds only the characters.
std::string b64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Views the string's bytes without copying them, so the span is valid only while s lives and is
// not modified.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class SignatureTest : public testing::Test {
  protected:
    void SetUp() override {
        // Skips the test when the minisign tool is not on the PATH. sodium_init returns 0 or 1 on
        // success and a negative value on failure.
        ZP_REQUIRE_MINISIGN();
        ASSERT_GE(sodium_init(), 0);
        // The two keys get different names in the same folder, so their .pub and .key files do not
        // overwrite each other.
        key = MinisignKey::make(dir.path(), "ours");
        other = MinisignKey::make(dir.path(), "other");
        // The payload includes non-printable bytes, so it is handled as binary data and not as
        // text.
        payload = "archive bytes \x01\x02\x03";
        writeFile(dir.path() / "payload", payload);
    }
    TempDir dir;
    MinisignKey key, other;
    std::string payload;
};

TEST_F(SignatureTest, ThePublicKeySettingIs152Base64Characters) {
    // The setting is the base64 of the whole public-key file, untrusted comment line included,
    // which is the form parsePublicKeyBase64 accepts.
    auto setting = b64(key.pubFile);
    EXPECT_EQ(setting.size(), 152u);
    ASSERT_TRUE(parsePublicKeyBase64(setting).has_value());
}

TEST_F(SignatureTest, BothPrehashedAndLegacySignaturesVerify) {
    auto pk = parsePublicKey(key.pubFile).value();
    // legacy false asks the tool for the prehashed form, so the parsed prehashed flag must be the
    // opposite of legacy.
    for (bool legacy : {false, true}) {
        // The whole .minisig file is base64-encoded first, which is how a manifest carries it.
        auto sig = parseSignatureBase64(b64(key.sign(dir.path() / "payload", legacy)));
        ASSERT_TRUE(sig.has_value()) << sig.error().diagnostic();
        EXPECT_EQ(sig->prehashed, !legacy);
        // "zp test" is the trusted comment that MinisignKey::sign passes by default.
        EXPECT_EQ(sig->trustedComment, "zp test");
        EXPECT_TRUE(verify(pk, *sig, bytes(payload)).has_value())
            << (legacy ? "legacy" : "prehashed");
    }
}

TEST_F(SignatureTest, WellFormedButWrongIsAMismatch) {
    auto pk = parsePublicKey(key.pubFile).value();
    for (bool legacy : {false, true}) {
        auto good = parseSignature(key.sign(dir.path() / "payload", legacy)).value();
        // Another key: its id differs.
        auto foreign = parseSignature(other.sign(dir.path() / "payload", legacy)).value();
        // The foreign signature carries the other key's id, so it is refused before any signature
        // check.
        EXPECT_EQ(verify(pk, foreign, bytes(payload)).error().kind, ErrorKind::SignatureMismatch);
        // Another key that claims our id: the signature itself fails.
        foreign.keyId = pk.keyId;
        // Once the key id is made to match, the refusal has to come from the Ed25519 check itself.
        EXPECT_EQ(verify(pk, foreign, bytes(payload)).error().kind, ErrorKind::SignatureMismatch);
        // A tampered archive.
        auto tampered = payload;
        // Flipping the lowest bit of the first byte is enough to change the digest.
        tampered[0] ^= 1;
        EXPECT_EQ(verify(pk, good, bytes(tampered)).error().kind, ErrorKind::SignatureMismatch);
        // A tampered trusted comment, including a trailing CR.
        for (const char* comment : {"zp test!", "zp tes", "zp test\r"}) {
            auto edited = good;
            edited.trustedComment = comment;
            EXPECT_EQ(verify(pk, edited, bytes(payload)).error().kind, ErrorKind::SignatureMismatch)
                << comment;
        }
    }
}

// A download is hashed as it arrives, in pieces of whatever size the network
// gives.
TEST_F(SignatureTest, TheDigestTakenInPiecesVerifiesAsTheWholeDoes) {
    auto pk = parsePublicKey(key.pubFile).value();
    // Uses 300000 random bytes. A piece of 1 MiB takes everything in one update. A piece of 16384
    // gives 18 full pieces and a last one of 5088 bytes, and a piece of 1000 divides the data into
    // exactly 300 pieces.
    std::string large(300000, '\0');
    randombytes_buf(large.data(), large.size());
    writeFile(dir.path() / "large", large);
    auto sig = parseSignature(key.sign(dir.path() / "large")).value();
    // Feeds PrehashState in pieces, as a download would arrive, and returns finish(), which
    // verifyDigest checks in place of the bytes.
    auto digestOf = [](const std::string& data, std::size_t piece) {
        PrehashState hash;
        for (std::size_t at = 0; at < data.size(); at += piece)
            hash.update(bytes(data).subspan(at, std::min(piece, data.size() - at)));
        return hash.finish();
    };
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{16384}, std::size_t{1000}}) {
        EXPECT_TRUE(verifyDigest(pk, sig, digestOf(large, piece)).has_value()) << piece;
        auto tampered = large;
        // Flipping the last byte shows that the final short piece is hashed too.
        tampered[tampered.size() - 1] ^= 1;
        EXPECT_EQ(verifyDigest(pk, sig, digestOf(tampered, piece)).error().kind,
                  ErrorKind::SignatureMismatch)
            << piece;
    }
    // The legacy form signs the bytes, never a digest.
    auto legacy = parseSignature(key.sign(dir.path() / "large", true)).value();
    EXPECT_EQ(verifyDigest(pk, legacy, digestOf(large, 16384)).error().kind,
              ErrorKind::SignatureMismatch);
}

TEST_F(SignatureTest, ACarriageReturnInTheFileIsNotTrimmedAway) {
    auto pk = parsePublicKey(key.pubFile).value();
    // The file's lines are the untrusted comment, the signature, "trusted comment: zp test" and
    // the global signature. Adding 7 to the match skips "zp test", so the CR lands just before the
    // newline. The parse must keep it as part of the comment, and then the global signature no
    // longer matches.
    auto file = key.sign(dir.path() / "payload");
    auto at = file.find("zp test\n");
    ASSERT_NE(at, std::string::npos);
    file.insert(at + 7, "\r");
    auto sig = parseSignature(file);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(verify(pk, *sig, bytes(payload)).error().kind, ErrorKind::SignatureMismatch);
}

struct MalformedCase {
    std::string what;
    std::function<std::string(std::string)> edit;  // of a whole, good .minisig file
};

class MalformedSignature : public SignatureTest,
                           public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedSignature, IsRefusedAsMalformed) {
    // Each case edits a freshly signed, good file, so only the edit can cause the refusal.
    auto file = GetParam().edit(key.sign(dir.path() / "payload"));
    auto sig = parseSignature(file);
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().kind, ErrorKind::InvalidSignature);
    EXPECT_FALSE(sig.error().description().empty());
}

// n is a zero-based line index: the loop skips n newlines. The replacement covers the line up to
// its newline, which is kept, or to the end of the text when there is no newline. For example, n =
// 1 replaces the signature line and leaves the untrusted comment above it.
std::string replaceLine(std::string file, int n, const std::string& with) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i)
        start = file.find('\n', start) + 1;
    auto end = file.find('\n', start);
    return file.replace(start, end == std::string::npos ? std::string::npos : end - start, with);
}

// Uses the same zero-based indexing as replaceLine and returns the line without its newline. When
// the line has no newline, the npos length takes the rest of the text.
std::string line(const std::string& file, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i)
        start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedSignature,
    testing::Values(
        MalformedCase{"empty", [](std::string) { return std::string(); }},
        MalformedCase{"no untrusted comment",
                      [](std::string f) { return replaceLine(f, 0, "comment: x"); }},
        MalformedCase{"signature line one byte short",
                      [](std::string f) {
                          // The line is decoded and re-encoded one byte shorter, so it is still
                          // valid base64 but has the wrong length.
                          auto l = line(f, 1);
                          auto raw = platform::updater::decodeBase64(l, "x").value();
                          return replaceLine(f, 1, b64(raw.substr(0, raw.size() - 1)));
                      }},
        MalformedCase{"signature line one byte long",
                      [](std::string f) {
                          // Adds one byte, which again keeps the base64 valid but gives the wrong
                          // length.
                          auto raw = platform::updater::decodeBase64(line(f, 1), "x").value();
                          return replaceLine(f, 1, b64(raw + "x"));
                      }},
        MalformedCase{"signature line not base64",
                      [](std::string f) { return replaceLine(f, 1, "!!!!"); }},
        MalformedCase{"signature line with a CR",
                      [](std::string f) { return replaceLine(f, 1, line(f, 1) + "\r"); }},
        MalformedCase{"unknown algorithm",
                      [](std::string f) {
                          auto raw = platform::updater::decodeBase64(line(f, 1), "x").value();
                          // Replaces the second byte of the decoded signature line's two-byte
                          // algorithm tag, giving a tag that neither form uses.
                          raw[1] = 'X';
                          return replaceLine(f, 1, b64(raw));
                      }},
        MalformedCase{"no trusted comment",
                      [](std::string f) { return replaceLine(f, 2, "comment: zp test"); }},
        MalformedCase{"global signature short",
                      [](std::string f) { return replaceLine(f, 3, line(f, 3).substr(4)); }},
        MalformedCase{
            "global signature missing",
            [](std::string f) { return f.substr(0, f.find('\n', f.find("trusted comment")) + 1); }},
        MalformedCase{"text after the global signature",
                      [](std::string f) { return f + "more\n"; }}),
    zp::test::NameFromWhat{});

TEST(PublicKeyParsing, RefusesMalformedKeys) {
    ASSERT_GE(sodium_init(), 0);
    // 2 bytes of algorithm, an 8-byte key id and a 32-byte public key, 42 bytes in all. The key
    // does not have to be real, because only parsing is tested.
    std::string keyBytes = "Ed" + std::string(8, 'k') + std::string(32, 'p');
    auto good = "untrusted comment: x\n" + b64(keyBytes) + "\n";
    ASSERT_TRUE(parsePublicKey(good).has_value());
    // The bad keys are an empty file, a missing final newline, one byte short, the tag "ED" in
    // place of "Ed", a first line not starting with "untrusted comment:", and an extra line after
    // the key.
    for (const auto& bad : {std::string(""), "untrusted comment: x\n" + b64(keyBytes),
                            "untrusted comment: x\n" + b64(keyBytes.substr(1)) + "\n",
                            "untrusted comment: x\n" + b64("ED" + keyBytes.substr(2)) + "\n",
                            "comment: x\n" + b64(keyBytes) + "\n", good + "extra\n"}) {
        auto k = parsePublicKey(bad);
        ASSERT_FALSE(k.has_value()) << bad;
        EXPECT_EQ(k.error().kind, ErrorKind::InvalidSignature);
    }
    EXPECT_FALSE(parsePublicKeyBase64("").has_value());
    // An extra padding character after valid base64 must be refused, not ignored.
    EXPECT_FALSE(parsePublicKeyBase64(b64(good) + "=").has_value());
}

}  // namespace
