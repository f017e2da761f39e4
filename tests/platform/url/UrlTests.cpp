// What deep links and origin checks rely on, beyond the standard's own data.

#include <gtest/gtest.h>

#include "platform/url/Url.hpp"

namespace {

namespace url = platform::url;

// Each deep link must parse to the listed href, keep the scheme lowercased as "zephandor", and
// have the opaque origin "null". Parsing that href again must give a Url equal to the first, so
// the serialisation is a fixed point.
TEST(Url, CustomSchemeDeepLinksRoundTrip) {
    struct Case {
        const char* input;
        const char* href;
    };
    // Worked cases: an uppercase scheme is lowercased but the host "Meeting" keeps its case. Outer
    // spaces are trimmed, and the tab and newline are removed from inside. "/p/../q/./r" collapses
    // to "/q/r". Non-ASCII in this scheme's host is percent-encoded, not turned into Punycode.
    const Case cases[] = {
        {"zephandor://meeting/join?id=42&from=calendar#now",
         "zephandor://meeting/join?id=42&from=calendar#now"},
        {"ZEPHANDOR://Meeting/Join", "zephandor://Meeting/Join"},
        {"zephandor://open", "zephandor://open"},
        {"zephandor:open?x=1", "zephandor:open?x=1"},
        {"zephandor://meeting/a b?q=\"x\"", "zephandor://meeting/a%20b?q=%22x%22"},
        {"  zephandor://meeting/\t1\n  ", "zephandor://meeting/1"},
        {"zephandor://user:pw@host:8080/p/../q/./r", "zephandor://user:pw@host:8080/q/r"},
        {"zephandor://caf\xC3\xA9/\xE2\x82\xAC", "zephandor://caf%C3%A9/%E2%82%AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed) << url::describe(parsed.error());
        EXPECT_EQ(parsed->href(), c.href);
        EXPECT_EQ(parsed->scheme(), "zephandor");
        EXPECT_EQ(parsed->origin(), "null");
        // The comparison uses Url's operator==, not only the href text, so any component that
        // differs after re-parsing is caught.
        const auto again = url::parse(parsed->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *parsed);
    }
}

// protocol() keeps its colon, search() keeps "?" and hash() keeps "#". The "//" makes the path
// hierarchical, so hasOpaquePath() is false here, unlike "zephandor:open?x=1".
TEST(Url, CustomSchemeComponents) {
    const auto parsed = url::parse("zephandor://meeting/join?id=42#frag");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->protocol(), "zephandor:");
    EXPECT_EQ(parsed->host(), "meeting");
    EXPECT_EQ(parsed->pathname(), "/join");
    EXPECT_EQ(parsed->search(), "?id=42");
    EXPECT_EQ(parsed->hash(), "#frag");
    EXPECT_FALSE(parsed->isSpecial());
    EXPECT_FALSE(parsed->hasOpaquePath());
}

TEST(Url, TextThatIsNoUrlFails) {
    struct Case {
        const char* input;
        url::ParseError error;
    };
    const Case cases[] = {
        {"", url::ParseError::missingSchemeNonRelativeUrl},
        {"meeting/join", url::ParseError::missingSchemeNonRelativeUrl},
        {"://meeting", url::ParseError::missingSchemeNonRelativeUrl},
        {"https://", url::ParseError::hostMissing},
        {"https://user@/x", url::ParseError::hostMissing},
        {"https://host:99999/", url::ParseError::portOutOfRange},
        {"https://host:8a/", url::ParseError::portInvalid},
        {"https://exa mple.com/", url::ParseError::domainInvalidCodePoint},
        {"https://\xE2\x80\x8D.example/", url::ParseError::domainToAscii},
        {"https://1.2.3.256/", url::ParseError::ipv4Invalid},
        {"https://[1::2::3]/", url::ParseError::ipv6Invalid},
        {"zephandor://ho<st/", url::ParseError::hostInvalidCodePoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto parsed = url::parse(c.input);
        // The streamed message is evaluated only when the assertion fails, that is when parsing
        // succeeded, so the dereference there has a value.
        ASSERT_FALSE(parsed) << parsed->href();
        EXPECT_EQ(parsed.error(), c.error) << url::describe(parsed.error());
    }
}

// The base has a query and a fragment. "?x" keeps the path but replaces the query and drops the
// fragment. "#g" keeps both path and query. "//other.example" takes only the scheme and gets the
// path "/". An absolute URL ignores the base.
TEST(Url, RelativeReferencesResolveAgainstTheBase) {
    const auto base = url::parse("https://app.zephandor.example/a/b/c?q#f");
    ASSERT_TRUE(base);
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"d", "https://app.zephandor.example/a/b/d"},
        {"../d", "https://app.zephandor.example/a/d"},
        {"/d", "https://app.zephandor.example/d"},
        {"?x", "https://app.zephandor.example/a/b/c?x"},
        {"#g", "https://app.zephandor.example/a/b/c?q#g"},
        {"//other.example", "https://other.example/"},
        {"zephandor://x", "zephandor://x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A pointer to the parsed base is passed; parsing without a base is the one-argument call.
        const auto parsed = url::parse(c.input, &*base);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->href(), c.href);
    }
}

// A special origin drops the default port 443, credentials and the path, lowercases the host, and
// gives an IDN host its "xn--" form. blob: takes the origin of its inner URL only when that is an
// https URL. about:, data:, file: and the custom scheme all give "null".
TEST(Url, OriginsOfFrames) {
    struct Case {
        const char* input;
        const char* origin;
    };
    const Case cases[] = {
        {"https://app.zephandor.example/page", "https://app.zephandor.example"},
        {"https://APP.Zephandor.example:443/", "https://app.zephandor.example"},
        {"https://app.zephandor.example:8443/", "https://app.zephandor.example:8443"},
        {"http://localhost:1420/", "http://localhost:1420"},
        {"https://user:pw@app.zephandor.example/", "https://app.zephandor.example"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example"},
        {"blob:https://app.zephandor.example/uuid", "https://app.zephandor.example"},
        {"blob:zephandor://x/uuid", "null"},
        {"about:blank", "null"},
        {"about:srcdoc", "null"},
        {"data:text/html,hi", "null"},
        {"file:///tmp/index.html", "null"},
        {"zephandor://localhost/", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto parsed = url::parse(c.input);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->origin(), c.origin);
    }
}

TEST(Url, IllFormedUtf8IsReadAsReplacementCharacters) {
    // Each ill-formed sequence becomes U+FFFD, percent-encoded in a path and
    // rejected in a domain.
    const auto inPath = url::parse("zephandor://host/\xFF\xC3(\xE2\x82");
    ASSERT_TRUE(inPath);
    // Worked: \xFF gives one U+FFFD. \xC3 cut short by "(" gives another, with "(" kept. The
    // trailing \xE2\x82 is one maximal subpart, so it gives a single U+FFFD.
    EXPECT_EQ(inPath->pathname(), "/%EF%BF%BD%EF%BF%BD(%EF%BF%BD");
    EXPECT_FALSE(
        url::parse("https://ex\xFF"
                   "ample.com/"));
}

TEST(DomainToAscii, AppliesUts46) {
    struct Case {
        const char* input;
        const char* output;  // nullptr: fails
        bool beStrict;
    };
    // beStrict adds rejections: a leading hyphen, "_" and an empty label pass or fail by it. An
    // empty input fails either way. The soft hyphen U+00AD is mapped away.
    const Case cases[] = {
        {"B\xC3\xBC"
         "cher.de",
         "xn--bcher-kva.de", false},
        {"\xE1\xBA\x9E.com", "xn--zca.com", false},  // capital sharp s maps to sharp s
        {"Example.COM", "example.com", false},
        {"xn--a", "xn--a", false},  // ASCII input is only lowercased
        {"xn--a.\xC3\x9F", nullptr, false},
        {"a\xC2\xAD"
         "b",
         "ab", false},
        {"", nullptr, false},
        {"-x.example", "-x.example", false},
        {"-x.example", nullptr, true},
        {"a_b.example", nullptr, true},
        {"a..example", nullptr, true},
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto result = url::domainToAscii(c.input, c.beStrict);
        if (c.output) {
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, c.output);
        } else {
            // As above, *result runs only when the expectation fails, that is when a result
            // exists.
            EXPECT_FALSE(result) << *result;
        }
    }
}

}  // namespace
