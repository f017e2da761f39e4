// Of the command line, only URLs are handed to the toolkit as links.

#include <gtest/gtest.h>

#include "main/Arguments.hpp"

namespace {

// Each row gives a whole argument list and what linkArguments must keep. The first entry always
// stays as the program name. After it, only entries that are URLs survive, in their original
// order, so "relative/path" between two links drops out while both links keep their places.
TEST(LinkArguments, OnlyUrlsFollowTheProgramName) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"program only", {"zephandor"}, {"zephandor"}},
        {"a link", {"zephandor", "zephandor://meeting/1"}, {"zephandor", "zephandor://meeting/1"}},
        {"words and paths are no links",
         {"zephandor", "notes.txt", "/tmp/x", "--verbose", ""},
         {"zephandor"}},
        {"links keep their order among others",
         {"zephandor", "zephandor://b", "relative/path", "https://example.com/a"},
         {"zephandor", "zephandor://b", "https://example.com/a"}},
    };
    // The row's name goes into the failure message, so a mismatch says which case broke.
    for (const auto& c : cases)
        EXPECT_EQ(zephandor_app::linkArguments(c.arguments), c.kept) << c.name;
}

}  // namespace
