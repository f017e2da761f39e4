// The base-directory lookup every user of a user folder shares, with the
// environment set and put back by the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/UserFolders.hpp"

namespace platform::folders {
namespace {

namespace fs = std::filesystem;

// Sets (or, given none, removes) one variable for the test's life.
class ScopedVariable {
  public:
    // The old value is copied into a string before setenv runs, because a later setenv may
    // invalidate the pointer getenv returned.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable when there was none, so a variable absent
    // before the test is absent again afterwards.
    ~ScopedVariable() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is deleted because two copies would each restore the variable when destroyed.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// Counts calls to either home provider, so a test can check that userFolder asks for the home
// folder only when the variable does not decide.
int homeAsked = 0;
std::optional<fs::path> fakeHome() {
    ++homeAsked;
    return fs::path("/home/someone");
}
std::optional<fs::path> noHome() {
    ++homeAsked;
    return std::nullopt;
}

TEST(UserFolders, VariableWhenAbsoluteElseDefaultBelowHome) {
    struct Case {
        UserFolder folder;
        const char* variable;
        const char* value;  // none: unset
        const char* expected;
    };
    const Case cases[] = {
        {UserFolder::config, "XDG_CONFIG_HOME", "/x/config", "/x/config"},
        {UserFolder::data, "XDG_DATA_HOME", "/x/data", "/x/data"},
        {UserFolder::cache, "XDG_CACHE_HOME", "/x/cache", "/x/cache"},
        {UserFolder::state, "XDG_STATE_HOME", "/x/state", "/x/state"},
        {UserFolder::config, "XDG_CONFIG_HOME", nullptr, "/home/someone/.config"},
        {UserFolder::data, "XDG_DATA_HOME", nullptr, "/home/someone/.local/share"},
        {UserFolder::cache, "XDG_CACHE_HOME", nullptr, "/home/someone/.cache"},
        {UserFolder::state, "XDG_STATE_HOME", nullptr, "/home/someone/.local/state"},
        // A relative value and an empty one are to be ignored.
        {UserFolder::state, "XDG_STATE_HOME", "relative/state", "/home/someone/.local/state"},
        {UserFolder::config, "XDG_CONFIG_HOME", "", "/home/someone/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        ScopedVariable variable(c.variable, c.value);
        homeAsked = 0;
        // Only the "/x/..." results come from the variable, and their second character is 'x', so
        // they expect no home lookup; the "/home/..." results have 'h' there and expect exactly
        // one.
        EXPECT_EQ(userFolder(c.folder, fakeHome), fs::path(c.expected));
        // The home folder, which may cost a user-database lookup, only when needed.
        EXPECT_EQ(homeAsked, c.expected[1] == 'x' ? 0 : 1);
    }
}

// A relative variable and no home folder leave nothing to build on, so the result is an empty
// path.
TEST(UserFolders, EmptyWithNeitherVariableNorHome) {
    ScopedVariable variable("XDG_CONFIG_HOME", "relative");
    EXPECT_TRUE(userFolder(UserFolder::config, noHome).empty());
}

TEST(UserFolders, HomeOnlyWhenAbsolute) {
    {
        // The inner braces let this variable restore HOME before the loop sets it again.
        ScopedVariable home("HOME", "/home/someone");
        EXPECT_EQ(absoluteHome(), fs::path("/home/someone"));
    }
    // The cast gives all three elements the type const char*, so the initializer list can be
    // deduced.
    for (const char* value : {"relative/home", "", static_cast<const char*>(nullptr)}) {
        ScopedVariable home("HOME", value);
        EXPECT_EQ(absoluteHome(), std::nullopt) << (value ? value : "(unset)");
    }
}

}  // namespace
}  // namespace platform::folders
