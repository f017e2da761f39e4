// URL texts handed over by the desktop or sent by a page, parsed and
// serialised as the URL Standard says.

#include <gtest/gtest.h>

#include "platform/shell/Url.hpp"

namespace platform::shell {
namespace {

TEST(ShellUrl, ParsesAndSerialises) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Example.COM", "https://example.com/"},
        {"HTTPS://example.com:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"  https://example.com/\t\npath  ", "https://example.com/path"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://user:pa ss@example.com", "https://user:pa%20ss@example.com/"},
        {"zephandor://open/meeting?id=1", "zephandor://open/meeting?id=1"},
        {"zephandor:meeting/1", "zephandor:meeting/1"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"tel:+4912345", "tel:+4912345"},
        {"x-apple.systempreferences:com.apple.preference",
         "x-apple.systempreferences:com.apple.preference"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://[::1]:5173/", "http://[::1]:5173/"},
        {"http://[2001:db8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
        {"https://bücher.example/", "https://xn--bcher-kva.example/"},
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"http://example.com/%2e%2E/x", "http://example.com/x"},
        {"https:example.com", "https://example.com/"},
    };
    for (const auto& [input, href] : cases) {
        SCOPED_TRACE(input);
        auto url = Url::parse(input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), href);
    }
}

TEST(ShellUrl, RefusesWhatDoesNotParse) {
    for (const char* input :
         {"", "example.com", "/relative", "1http://x", "http://", "https://exa mple.com",
          "http://example.com:99999", "http://example.com:8o", "http://[::1", "http://[:::1]/",
          "http://256.0.0.1.5/", "http://1.2.3.256/", "https://a<b.com", "http://%zz%/"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(Url::parse(input));
    }
}

TEST(ShellUrl, OriginsAndApplicationPaths) {
    EXPECT_EQ(Url::parse("https://app.example.com:443/x")->origin().serialize(),
              "https://app.example.com");
    EXPECT_EQ(Url::parse("http://127.0.0.1:5173/")->origin().serialize(), "http://127.0.0.1:5173");
    EXPECT_TRUE(Url::parse("zephandor://x")->origin().opaque);
    auto base = *Url::parse("https://app.example.com/");
    EXPECT_EQ(base.join("index.html")->href(), "https://app.example.com/index.html");
    EXPECT_EQ(base.join("/prompts/upcoming")->href(), "https://app.example.com/prompts/upcoming");
    EXPECT_EQ(Url::parse("https://app.example.com/a/b")->join("c")->href(),
              "https://app.example.com/a/c");
    EXPECT_EQ(base.join("https://other.example.com/x")->href(), "https://other.example.com/x");
}

}  // namespace
}  // namespace platform::shell
