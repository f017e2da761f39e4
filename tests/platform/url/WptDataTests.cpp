// The URL Standard's conformance data from web-platform-tests:
// urltestdata.json (parsing against an optional base: success cases give the
// serialisation and every component, failure cases must fail), toascii.json
// and IdnaTestV2.json (a host alone, through "https://<host>/x"). Each case
// of the first two is a test of its own, named after its index and input.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/url/Url.hpp"
#include "support/CaseName.hpp"
#include "support/RealStack.hpp"

namespace {

namespace url = platform::url;
using nlohmann::json;

const std::filesystem::path kDataDir = ZP_WPT_URL_DIR;

// Cases that are expected to fail, by data file and input, with the reason.
// Kept empty unless a case cannot pass for a reason given here.
const std::map<std::pair<std::string, std::string>, std::string> kKnownFailures = {};

std::optional<std::string> knownFailure(const std::string& file, const std::string& input) {
    const auto it = kKnownFailures.find({file, input});
    if (it == kKnownFailures.end())
        return std::nullopt;
    return it->second;
}

bool isSurrogateEscape(const std::string& text, std::size_t at, unsigned low, unsigned high) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return false;
    const unsigned value = static_cast<unsigned>(std::stoul(text.substr(at + 2, 4), nullptr, 16));
    return value >= low && value <= high;
}

// The data holds lone surrogates, which the URL API's string conversion
// turns into U+FFFD before parsing; the JSON parser rejects them, so they
// become U+FFFD here.
std::string replaceLoneSurrogates(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        if (isSurrogateEscape(text, i, 0xD800, 0xDBFF) &&
            isSurrogateEscape(text, i + 6, 0xDC00, 0xDFFF)) {
            out.append(text, i, 12);
            i += 11;
        } else if (isSurrogateEscape(text, i, 0xD800, 0xDFFF)) {
            out += "\\uFFFD";
            i += 5;
        } else {
            out.append(text, i, 2);
            ++i;
        }
    }
    return out;
}

std::optional<json> loadData(const std::string& name) {
    std::ifstream in(kDataDir / name);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(replaceLoneSurrogates(text.str()));
}

// Printable ASCII for test names and messages.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

struct DataCase {
    std::string what;  // the test's name
    std::size_t index = 0;
    json data;
};

// Without the data folder there is one placeholder case, which fails in CI
// and skips elsewhere.
std::vector<DataCase> loadCases(const std::string& file) {
    std::vector<DataCase> cases;
    const auto data = loadData(file);
    if (!data) {
        cases.push_back({"DataMissing", 0, json()});
        return cases;
    }
    std::size_t index = 0;
    for (const auto& entry : *data) {
        if (!entry.is_object())
            continue;  // comments
        const std::string input = entry.at("input").get<std::string>();
        std::string name = "Case" + std::to_string(index) + "_" + zp::test::identifierFrom(input);
        if (name.size() > 80)
            name.resize(80);
        cases.push_back({name, index, entry});
        ++index;
    }
    return cases;
}

#define ZP_REQUIRE_DATA(param)                                                  \
    do {                                                                        \
        if ((param).data.is_null()) {                                           \
            if (zp::test::inCI())                                               \
                FAIL() << "CI must run with the URL test data in " << kDataDir; \
            GTEST_SKIP() << "no URL test data in " << kDataDir;                 \
        }                                                                       \
    } while (0)

std::string describeResult(const tl::expected<url::Url, url::ParseError>& result) {
    return result ? "parsed as " + escaped(result->href())
                  : "failed with " + std::string(url::describe(result.error()));
}

class UrlTestData : public testing::TestWithParam<DataCase> {};

TEST_P(UrlTestData, MatchesExpectation) {
    const auto& param = GetParam();
    ZP_REQUIRE_DATA(param);
    const json& c = param.data;
    const std::string input = c.at("input").get<std::string>();
    if (auto reason = knownFailure("urltestdata.json", input))
        GTEST_SKIP() << "known failure: " << *reason;

    std::optional<url::Url> base;
    std::string baseText = "(none)";
    if (c.contains("base") && c["base"].is_string()) {
        baseText = c["base"].get<std::string>();
        auto parsedBase = url::parse(baseText);
        ASSERT_TRUE(parsedBase) << "base " << escaped(baseText) << " does not parse";
        base = std::move(*parsedBase);
    }
    SCOPED_TRACE("input " + escaped(input) + " against base " + escaped(baseText));
    const auto result = url::parse(input, base ? &*base : nullptr);

    if (c.value("failure", false)) {
        EXPECT_FALSE(result) << describeResult(result);
        return;
    }
    ASSERT_TRUE(result) << describeResult(result);
    EXPECT_EQ(result->href(), c.at("href").get<std::string>());
    if (c.contains("origin")) {
        EXPECT_EQ(result->origin(), c["origin"].get<std::string>());
    }
    EXPECT_EQ(result->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(result->username(), c.at("username").get<std::string>());
    EXPECT_EQ(result->password(), c.at("password").get<std::string>());
    EXPECT_EQ(result->host(), c.at("host").get<std::string>());
    EXPECT_EQ(result->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(result->port(), c.at("port").get<std::string>());
    EXPECT_EQ(result->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(result->search(), c.at("search").get<std::string>());
    EXPECT_EQ(result->hash(), c.at("hash").get<std::string>());

    // A URL's serialisation parses back to the same URL.
    const auto again = url::parse(result->href());
    ASSERT_TRUE(again) << "href " << escaped(result->href()) << " does not parse again";
    EXPECT_EQ(again->href(), result->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(loadCases("urltestdata.json")),
                         zp::test::NameFromWhat());

// A host case: `output` null means the host, and so the URL, must not parse.
// Returns what went wrong, if anything.
std::optional<std::string> hostMismatch(const json& c) {
    const std::string input = c.at("input").get<std::string>();
    const auto result = url::parse("https://" + input + "/x");
    const std::string what = "host " + escaped(input) + " ";
    if (c.at("output").is_null()) {
        if (result)
            return what + "should fail but " + describeResult(result);
        return std::nullopt;
    }
    const std::string expected = c["output"].get<std::string>();
    if (!result)
        return what + "should give " + escaped(expected) + " but " + describeResult(result);
    if (result->host() != expected || result->hostname() != expected || result->pathname() != "/x")
        return what + "should give " + escaped(expected) + " but " + describeResult(result);
    return std::nullopt;
}

class ToAsciiData : public testing::TestWithParam<DataCase> {};

TEST_P(ToAsciiData, MatchesExpectation) {
    const auto& param = GetParam();
    ZP_REQUIRE_DATA(param);
    const std::string input = param.data.at("input").get<std::string>();
    if (auto reason = knownFailure("toascii.json", input))
        GTEST_SKIP() << "known failure: " << *reason;
    const auto mismatch = hostMismatch(param.data);
    EXPECT_FALSE(mismatch) << *mismatch;
}

INSTANTIATE_TEST_SUITE_P(Wpt, ToAsciiData, testing::ValuesIn(loadCases("toascii.json")),
                         zp::test::NameFromWhat());

// IdnaTestV2.json has some 2,600 cases; one test runs them all and names
// each one that fails.
TEST(IdnaTestV2Data, EveryCaseMatches) {
    const auto data = loadData("IdnaTestV2.json");
    if (!data) {
        if (zp::test::inCI())
            FAIL() << "CI must run with the URL test data in " << kDataDir;
        GTEST_SKIP() << "no URL test data in " << kDataDir;
    }
    std::size_t cases = 0, failed = 0, known = 0;
    for (const auto& c : *data) {
        if (!c.is_object())
            continue;
        // "https:///x" is no test of an empty host: the slashes run together
        // and "x" becomes the host. web-platform-tests leaves it out too.
        if (c.at("input").get<std::string>().empty())
            continue;
        ++cases;
        if (knownFailure("IdnaTestV2.json", c.at("input").get<std::string>())) {
            ++known;
            continue;
        }
        if (const auto mismatch = hostMismatch(c)) {
            ++failed;
            ADD_FAILURE() << *mismatch;
        }
    }
    EXPECT_GT(cases, 0u);
    std::printf("IdnaTestV2.json: %zu cases, %zu passed, %zu failed, %zu known failures\n", cases,
                cases - failed - known, failed, known);
}

}  // namespace
