// Arbitrary bytes as a URL: alone, against a few bases of every kind, and as
// the base of a few relative references. Nothing may crash, leak or hang,
// and a URL that parses must serialise to text that parses again to the
// same serialisation.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/Url.hpp"

namespace {

namespace url = platform::url;

void checkStable(const url::Url& parsed, std::string_view input) {
    const std::string href = parsed.href();
    // Every getter runs, so that none of them can fault unseen.
    const std::string parts = parsed.origin() + parsed.protocol() + parsed.username() +
                              parsed.password() + parsed.host() + parsed.hostname() +
                              parsed.port() + parsed.pathname() + parsed.search() + parsed.hash();
    (void)parts;
    const auto again = url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(
            stderr, "input  %.*s\nhref   %s\nagain  %s\n", static_cast<int>(input.size()),
            input.data(), href.c_str(),
            again ? again->href().c_str() : std::string(url::describe(again.error())).c_str());
        std::abort();
    }
}

const url::Url& baseAt(std::size_t i) {
    static const url::Url bases[] = {
        *url::parse("https://user:pw@app.example:8443/a/b/c?q#f"),
        *url::parse("file:///C:/dir/file"),
        *url::parse("file://host/share/x"),
        *url::parse("zephandor://meeting/join?id=1"),
        *url::parse("non-special:/p//q"),
        *url::parse("data:text/plain,opaque"),
    };
    return bases[i % std::size(bases)];
}
constexpr std::size_t kBases = 6;

const char* const kRelative[] = {"", "x", "../..", "//h/p", "?q", "#f", "\\\\x", "/C|/y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto alone = url::parse(input);
    if (alone) {
        checkStable(*alone, input);
        for (const char* relative : kRelative) {
            if (auto resolved = url::parse(relative, &*alone))
                checkStable(*resolved, input);
        }
    }
    for (std::size_t i = 0; i < kBases; ++i) {
        if (auto resolved = url::parse(input, &baseAt(i)))
            checkStable(*resolved, input);
    }
    (void)url::domainToAscii(input);
    (void)url::domainToAscii(input, true);
    return 0;
}
