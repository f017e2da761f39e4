/*
 * Checks the update manifest reader and its semantic version rules. parseSemVer must refuse each
 * malformed string with InvalidVersion, and compare must order parsed versions by precedence while
 * ignoring build metadata. parseManifest takes the raw JSON body and a platform key and keeps only
 * that platform's url and signature. It reports each malformed body through the ErrorKind the
 * parameterized cases expect, always with a non-empty description.
 */
#include <gtest/gtest.h>

#include "platform/updater/Manifest.hpp"
#include "tests/support/CaseName.hpp"

using namespace platform::updater;

namespace {

// The list covers each precedence rule. Numeric parts compare as numbers, so 0.9.9 < 0.4520.0 and
// beta.2 < beta.11. A prerelease sorts below its release. A shorter identifier list sorts below a
// longer one with the same start (alpha < alpha.1). A numeric identifier sorts below an
// alphanumeric one (alpha.1 < alpha.beta).
TEST(SemVerOrder, FollowsPrecedence) {
    // Each is lower than the next.
    const char* ordered[] = {"0.9.9",
                             "0.4520.0",
                             "0.4520.1-alpha",
                             "0.4520.1-alpha.1",
                             "0.4520.1-alpha.beta",
                             "0.4520.1-beta.2",
                             "0.4520.1-beta.11",
                             "0.4520.1-rc.1",
                             "0.4520.1",
                             "0.4520.2",
                             "0.4521.0",
                             "1.0.0",
                             "10.0.0"};
    // i + 1 < size keeps ordered[i + 1] in range, so the 13 entries give 12 adjacent pairs.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parseSemVer(ordered[i]).value();
        auto b = parseSemVer(ordered[i + 1]).value();
        EXPECT_LT(compare(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        // Each pair is also checked in reverse, so a compare that returned a negative value for
        // both orders would fail.
        EXPECT_GT(compare(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata after the plus sign is accepted but plays no part in precedence, so the two
    // versions compare equal.
    EXPECT_EQ(compare(parseSemVer("1.2.3+build.5").value(), parseSemVer("1.2.3").value()), 0);
}

TEST(SemVerParsing, RefusesWhatIsNotASemanticVersion) {
    // Each string breaks one rule: too few or too many parts, a prefix letter, or a leading zero
    // in a core part or in a numeric prerelease identifier. Others have an empty prerelease, build
    // part or identifier, an underscore, surrounding spaces, a minus sign or a non-numeric part.
    // One has a major part one past the largest 64-bit unsigned value, which must be refused
    // rather than wrap to zero.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-",
                            "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                            "18446744073709551616.0.0", "-1.2.3", "1.2.x"}) {
        auto v = parseSemVer(bad);
        ASSERT_FALSE(v.has_value()) << bad;
        EXPECT_EQ(v.error().kind, ErrorKind::InvalidVersion);
    }
}

// This body has two platform entries, so the test can show that only the requested one is read.
const char* good = R"({"version": "0.4521.0", "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z",
  "platforms": {"linux-x86_64": {"url": "https://h/a.tar.gz", "signature": "c2ln"},
                "darwin-aarch64": {"url": "https://h/b", "signature": "x"}}})";

TEST(ManifestParsing, ReadsTheEntryForThePlatform) {
    auto m = parseManifest(good, "linux-x86_64");
    // The diagnostic is printed before the ASSERT stops the test, because dereferencing m after a
    // failure would be invalid.
    ASSERT_TRUE(m.has_value()) << m.error().diagnostic();
    EXPECT_EQ(m->version.text, "0.4521.0");
    EXPECT_EQ(m->notes, "Fixes");
    EXPECT_EQ(m->pubDate, "2026-12-01T00:00:00Z");
    EXPECT_EQ(m->entry.url, "https://h/a.tar.gz");
    EXPECT_EQ(m->entry.signature, "c2ln");
    // Notes and date are optional.
    EXPECT_TRUE(
        parseManifest(R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":"s"}}})", "p"));
}

// Describes one refused body: what names the case, body is the raw text, and kind is the ErrorKind
// parseManifest must report for it.
struct BadManifest {
    std::string what;
    std::string body;
    ErrorKind kind;
};

class BadManifests : public testing::TestWithParam<BadManifest> {};

// Every case is parsed for linux-x86_64. Besides the expected kind, each error must carry a
// non-empty description.
TEST_P(BadManifests, AreRefusedWithTheirKind) {
    auto m = parseManifest(GetParam().body, "linux-x86_64");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind, GetParam().kind) << m.error().diagnostic();
    EXPECT_FALSE(m.error().description().empty());
}

// The case with a non-semantic version has an empty platforms object and still gets
// InvalidVersion, so the version is validated before any platform entry is looked up. The
// truncated case keeps only the first 60 characters of the good body. Wrong types, such as a
// numeric version, numeric notes or an entry that is a string, count as InvalidManifest, the same
// as missing fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifests,
    testing::Values(
        BadManifest{"not json", "<html>oops</html>", ErrorKind::InvalidManifest},
        BadManifest{"empty", "", ErrorKind::InvalidManifest},
        BadManifest{"truncated", std::string(good).substr(0, 60), ErrorKind::InvalidManifest},
        BadManifest{"an array", "[]", ErrorKind::InvalidManifest},
        BadManifest{"no version", R"({"platforms":{}})", ErrorKind::InvalidManifest},
        BadManifest{"version a number", R"({"version":1,"platforms":{}})",
                    ErrorKind::InvalidManifest},
        BadManifest{"version not semver", R"({"version":"1.0","platforms":{}})",
                    ErrorKind::InvalidVersion},
        BadManifest{"notes not text", R"({"version":"1.0.0","notes":3,"platforms":{}})",
                    ErrorKind::InvalidManifest},
        BadManifest{"no platforms", R"({"version":"1.0.0"})", ErrorKind::InvalidManifest},
        BadManifest{
            "no entry for this platform",
            R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
            ErrorKind::NoPlatformEntry},
        BadManifest{"entry not an object",
                    R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})",
                    ErrorKind::InvalidManifest},
        BadManifest{"entry without signature",
                    R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
                    ErrorKind::InvalidManifest},
        BadManifest{"entry without url",
                    R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
                    ErrorKind::InvalidManifest}),
    zp::test::NameFromWhat{});

}  // namespace
