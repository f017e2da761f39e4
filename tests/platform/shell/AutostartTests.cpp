// The login-item registrar over an XDG autostart entry, in a configuration
// folder of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/shell/Plugins.hpp"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

// Checks the autostart manager, which writes, reads and removes a desktop entry in the autostart
// folder under XDG_CONFIG_HOME. The fixture points XDG_CONFIG_HOME at a fresh temporary folder
// before each test and restores the earlier value, or unsets it, afterwards, so the tests never
// touch the real configuration. Checks cover enabling and disabling, entries that exist yet do not
// count as enabled, a file where the folder should be, a relative config home, and a program path
// with characters that need quoting.
class ShellAutostart : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, so the pattern must be a writable
        // array rather than a string literal.
        char pattern[] = "/tmp/zp-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The earlier value is kept only when set, so TearDown can tell an unset variable from one
        // to restore.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        if (old)
            saved_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    // Restores or unsets the variable before removing the folder, so later tests see the
    // environment they started with.
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    // Writes text as a whole entry file, creating parent folders first; the temporary stream is
    // flushed and closed at the end of the statement.
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    fs::path root_;
    std::optional<std::string> saved_;
    // The program path contains a space, so the entry's Exec line is expected with the path in
    // double quotes.
    AutostartManager manager_{"Zephandor", "/opt/zephandor app/zephandor", {}};
};

TEST_F(ShellAutostart, EnableWritesAnEntryThatStartsTheInstalledProgram) {
    EXPECT_EQ(*manager_.isEnabled(), false);
    ASSERT_TRUE(manager_.enable());
    EXPECT_EQ(*manager_.isEnabled(), true);
    std::ifstream in(root_ / "autostart" / "Zephandor.desktop");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exact Exec line shows the quoted path followed by a newline.
    EXPECT_NE(text.find("Exec=\"/opt/zephandor app/zephandor\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    // Enabling again keeps one entry.
    ASSERT_TRUE(manager_.enable());
    // A single file in the folder shows the second enable rewrote the same entry instead of adding
    // one.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "autostart"), fs::directory_iterator()),
              1);
    ASSERT_TRUE(manager_.disable());
    EXPECT_EQ(*manager_.isEnabled(), false);
}

TEST_F(ShellAutostart, EntriesThatDoNotStartIt) {
    const fs::path entry = root_ / "autostart" / "Zephandor.desktop";
    const std::string exec = "Exec=\"/opt/zephandor app/zephandor\"\n";
    // Each entry text is paired with what isEnabled must report: Hidden=true, autostart turned
    // off, another program or no Exec line at all read as not enabled.
    const std::pair<std::string, bool> cases[] = {
        {"[Desktop Entry]\nType=Application\n" + exec, true},
        {"[Desktop Entry]\nType=Application\n" + exec + "Hidden=true\n", false},
        {"[Desktop Entry]\nType=Application\n" + exec + "X-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n", false},
        {"[Desktop Entry]\nType=Application\n", false},
        // Keys of another group are not the entry's.
        {"[Desktop Entry]\n" + exec + "[Desktop Action x]\nHidden=true\n", true},
    };
    // The same entry file is overwritten for each case, so each result depends only on that case's
    // text.
    for (const auto& [text, enabled] : cases) {
        SCOPED_TRACE(text);
        write(entry, text);
        auto result = manager_.isEnabled();
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(*result, enabled);
    }
}

TEST_F(ShellAutostart, AFolderThatIsAFileIsAnErrorWithAReason) {
    // A regular file where the autostart folder should be makes isEnabled fail with the path and
    // the system's reason in its description.
    write(root_ / "autostart", "not a folder");
    auto enabled = manager_.isEnabled();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().description.find((root_ / "autostart").string()), std::string::npos);
    EXPECT_NE(enabled.error().description.find("Not a directory"), std::string::npos)
        << enabled.error().description;
    // enable fails too, with its own reason about creating the folder.
    auto enable = manager_.enable();
    ASSERT_FALSE(enable);
    EXPECT_NE(enable.error().description.find("cannot create the autostart folder"),
              std::string::npos)
        << enable.error().description;
}

TEST_F(ShellAutostart, ARelativeConfigHomeIsIgnored) {
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // With a relative XDG_CONFIG_HOME the entry path is still absolute and still lies in a folder
    // named autostart.
    auto path = manager_.entryPath();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->parent_path().filename(), "autostart");
}

TEST_F(ShellAutostart, ProgramsWithSpecialCharactersRoundTrip) {
    // The path mixes a double quote, a dollar sign, a backslash and a percent sign; isEnabled must
    // read back true, so whatever escaping enable writes is undone when the entry is read.
    AutostartManager odd("Zephandor", "/opt/a\"b$c\\d%e/zephandor", {"--flag"});
    ASSERT_TRUE(odd.enable());
    EXPECT_EQ(*odd.isEnabled(), true);
    EXPECT_EQ(*manager_.isEnabled(), false);  // the same entry starts another program
}

}  // namespace
}  // namespace platform::shell
