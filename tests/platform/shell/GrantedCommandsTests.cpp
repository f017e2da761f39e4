// Every one of the 49 granted commands works from a page of the window
// "main"; every other command of the manifests is refused.

#include <filesystem>

#include "ShellFixture.hpp"

namespace platform::shell::test {
namespace {

// One granted command, the JSON arguments it is called with, and an optional check of its answer.
struct GrantedCase {
    const char* command;
    Json args;
    // Checks the answer's value; null when any success will do.
    std::function<bool(const Json&)> check;
};

// Only the keys are checked, not their values, so any monitor layout passes.
bool isMonitor(const Json& v) {
    return v.is_object() && v.contains("position") && v.contains("size") &&
           v.contains("scaleFactor");
}
bool isPosition(const Json& v) {
    return v.is_object() && v.contains("x") && v.contains("y");
}
bool isSize(const Json& v) {
    return v.is_object() && v.contains("width") && v.contains("height");
}
// The expected value is captured by copy, so the returned check stays usable after this call
// returns.
auto equals(Json expected) {
    return [expected](const Json& v) { return v == expected; };
}
// is_focused accepts either boolean, unlike the other is_* cases, which each expect one value.
auto isBool = [](const Json& v) { return v.is_boolean(); };

// An empty subclass, so these tests get their own suite name over the shared fixture.
class ShellGrantedCommands : public ShellFixture {};

TEST_F(ShellGrantedCommands, AllFortyNineWork) {
    startDefault();
    // The returned id is the rid that "plugin:resources|close" gets below, so that call has a live
    // resource to close.
    std::uint64_t resource = handle_.addResource(std::make_shared<int>(5));
    // Every call below goes through this page, so the grants tested are those of the window "main"
    // at the kRemote origin.
    auto page = backend_->openDocument("main", kRemote);
    // A second window is built so that "plugin:window|close" has a window other than "main" to
    // destroy.
    ASSERT_TRUE(WebviewWindowBuilder(handle_, "meeting_prompt", "/prompts/upcoming").build());

    // Order matters: inner_size runs before set_size, so it still reads the configured 777 × 777.
    // close and restart come last, after every other window call. join of "a", "../b", "c" gives
    // "b/c", since ".." cancels "a". resolve of "/x", "y", ".." gives "/x".
    const std::vector<GrantedCase> cases = {
        {"plugin:app|harbor_version", Json::object(), equals(kShellVersion)},
        {"plugin:app|name", Json::object(), equals("Zephandor")},
        {"plugin:app|version", Json::object(), equals("0.4520.1")},
        {"plugin:clipboard-manager|write", Json{{"text", "copied"}}, equals(nullptr)},
        {"plugin:event|listen", Json{{"event", "e"}, {"handler", 1}},
         [](const Json& v) { return v.is_number(); }},
        {"plugin:event|unlisten", Json{{"event", "e"}, {"eventId", 1}}, equals(nullptr)},
        {"plugin:event|emit", Json{{"event", "e"}, {"payload", 1}}, equals(nullptr)},
        {"plugin:event|emit_to", Json{{"target", "main"}, {"event", "e"}, {"payload", 1}},
         equals(nullptr)},
        {"plugin:log|log",
         Json{{"level", 3}, {"message", "from the page"}, {"location", "app.js:1"}},
         equals(nullptr)},
        {"plugin:os|os_type", Json::object(), equals("linux")},
        {"plugin:os|platform", Json::object(), equals("linux")},
        {"plugin:os|version", Json::object(),
         [](const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }},
        {"plugin:path|basename", Json{{"path", "/a/b.txt"}, {"ext", ".txt"}}, equals("b")},
        {"plugin:path|dirname", Json{{"path", "/a/b.txt"}}, equals("/a")},
        {"plugin:path|extname", Json{{"path", "/a/b.txt"}}, equals("txt")},
        {"plugin:path|is_absolute", Json{{"path", "a/b"}}, equals(false)},
        {"plugin:path|join", Json{{"paths", {"a", "../b", "c"}}}, equals("b/c")},
        {"plugin:path|normalize", Json{{"path", "/a/./b/../c/"}}, equals("/a/c")},
        {"plugin:path|resolve", Json{{"paths", {"/x", "y", ".."}}}, equals("/x")},
        {"plugin:path|resolve_directory", Json{{"directory", 21}, {"path", "docs"}},
         [](const Json& v) { return v.is_string() && v.get<std::string>().ends_with("/docs"); }},
        {"plugin:resources|close", Json{{"rid", resource}}, equals(nullptr)},
        {"plugin:shell|open", Json{{"path", "https://example.com/help"}}, equals(nullptr)},
        {"plugin:window|available_monitors", Json::object(),
         [](const Json& v) { return v.is_array() && v.size() == 1 && isMonitor(v[0]); }},
        {"plugin:window|current_monitor", Json::object(), isMonitor},
        {"plugin:window|primary_monitor", Json::object(), isMonitor},
        {"plugin:window|inner_position", Json::object(), isPosition},
        {"plugin:window|outer_position", Json::object(), isPosition},
        {"plugin:window|inner_size", Json::object(), equals(Json{{"width", 777}, {"height", 777}})},
        {"plugin:window|outer_size", Json::object(), isSize},
        {"plugin:window|scale_factor", Json::object(), equals(1.0)},
        {"plugin:window|is_closable", Json::object(), equals(true)},
        {"plugin:window|is_decorated", Json::object(), equals(true)},
        {"plugin:window|is_focused", Json::object(), isBool},
        {"plugin:window|is_fullscreen", Json::object(), equals(false)},
        {"plugin:window|is_maximizable", Json::object(), equals(true)},
        {"plugin:window|is_maximized", Json::object(), equals(false)},
        {"plugin:window|is_minimizable", Json::object(), equals(true)},
        {"plugin:window|is_minimized", Json::object(), equals(false)},
        {"plugin:window|is_resizable", Json::object(), equals(true)},
        {"plugin:window|is_visible", Json::object(), equals(true)},
        {"plugin:window|theme", Json::object(), equals("light")},
        {"plugin:window|title", Json::object(), equals("")},
        {"plugin:window|internal_toggle_maximize", Json::object(), equals(nullptr)},
        {"plugin:window|set_focus", Json::object(), equals(nullptr)},
        {"plugin:window|set_position",
         Json{{"value", {{"type", "Physical"}, {"x", 300}, {"y", 400}}}}, equals(nullptr)},
        {"plugin:window|set_size",
         Json{{"value", {{"type", "Logical"}, {"width", 500}, {"height", 300}}}}, equals(nullptr)},
        {"plugin:window|start_dragging", Json::object(), equals(nullptr)},
        {"plugin:window|close", Json{{"label", "meeting_prompt"}}, equals(nullptr)},
        {"plugin:process|restart", Json::object(), equals(nullptr)},
    };
    // Keeps the table in step with the 49 in the file's header; adding or removing a case means
    // changing both.
    ASSERT_EQ(cases.size(), 49u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = backend_->call(page, c.command, c.args);
        // With no reply at all, the remaining cases are skipped instead of dereferencing an empty
        // reply.
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok) << reply->value.dump();
        // The value check runs only on success, so a refused call is reported once, by the line
        // above.
        if (reply->ok && c.check) {
            EXPECT_TRUE(c.check(reply->value)) << reply->value.dump();
        }
    }

    // Their effects, where one shows.
    loop_.join();
    auto record = backend_->record();
    EXPECT_EQ(record.clipboard, std::vector<std::string>{"copied"});
    EXPECT_EQ(record.openedUris, std::vector<std::string>{"https://example.com/help"});
    // Only "meeting_prompt" was destroyed; "main" is still there.
    EXPECT_EQ(record.destroyed, std::vector<std::string>{"meeting_prompt"});
    EXPECT_EQ(record.restarts.size(), 1u);
    // logs_ is written under logMutex_, so it is held while the entries are read.
    std::lock_guard lock(logMutex_);
    ASSERT_EQ(logs_.size(), 1u);
    // The location argument becomes the entry's target, and level 3 arrives as info.
    EXPECT_EQ(logs_[0].target, "app.js:1");
    EXPECT_EQ(logs_[0].message, "from the page");
    EXPECT_EQ(logs_[0].level, LevelFilter::info);
}

TEST_F(ShellGrantedCommands, TheirArgumentsAreChecked) {
    startDefault();
    auto page = backend_->openDocument("main", kRemote);
    // Refused in order: a file URL, a space, an explicit program, a negative width, an unknown
    // unit, an out-of-range coordinate, an unknown window, a rid never added in this test, a level
    // out of range, an unknown directory, a path climbing out with "..", a non-string target and a
    // bytes payload.
    const std::pair<const char*, Json> cases[] = {
        {"plugin:shell|open", Json{{"path", "file:///etc/passwd"}}},
        {"plugin:shell|open", Json{{"path", "https://example.com/a b"}}},
        {"plugin:shell|open", Json{{"path", "https://example.com"}, {"with", "firefox"}}},
        {"plugin:window|set_size",
         Json{{"value", {{"type", "Logical"}, {"width", -1}, {"height", 300}}}}},
        {"plugin:window|set_size",
         Json{{"value", {{"type", "Inches"}, {"width", 1}, {"height", 1}}}}},
        {"plugin:window|set_position",
         Json{{"value", {{"type", "Physical"}, {"x", 1e12}, {"y", 0}}}}},
        {"plugin:window|is_visible", Json{{"label", "nowhere"}}},
        {"plugin:resources|close", Json{{"rid", 999}}},
        {"plugin:log|log", Json{{"level", 9}, {"message", "x"}}},
        {"plugin:path|resolve_directory", Json{{"directory", 99}}},
        {"plugin:path|resolve_directory", Json{{"directory", 21}, {"path", "../../etc"}}},
        {"plugin:event|emit_to", Json{{"target", 5}, {"event", "e"}}},
        {"plugin:clipboard-manager|write", Bytes{1, 2}},
    };
    for (const auto& [command, args] : cases) {
        SCOPED_TRACE(std::string(command) + " " + args.dump());
        auto reply = backend_->call(page, command, args);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_TRUE(reply->value.is_string());
    }
    // A bytes payload is refused with this exact wording, which names the missing key text.
    auto bytes = backend_->call(page, "plugin:clipboard-manager|write", Bytes{1});
    EXPECT_EQ(
        bytes->value,
        "invalid args `text` for command `plugin:clipboard-manager|write`: command "
        "plugin:clipboard-manager|write expected a value for key text but the IPC call used a "
        "bytes payload");
    // None of the refused calls left an effect in the record.
    EXPECT_TRUE(backend_->record().openedUris.empty());
    EXPECT_TRUE(backend_->record().clipboard.empty());
}

// Walks every command that any manifest permission allows and calls each one that is not granted.
TEST_F(ShellGrantedCommands, EveryOtherManifestCommandIsRefused) {
    startDefault();
    auto page = backend_->openDocument("main", kRemote);
    const auto& acl = handle_.context().acl;
    int refused = 0;
    for (const auto& [plugin, manifest] : acl.manifests) {
        for (const auto& permission : manifest.permissions) {
            for (const auto& command : permission.commandsAllow) {
                std::string key = "plugin:" + plugin + "|" + command;
                // Keys are built as "plugin:<plugin>|<command>", the same form used in
                // allowedCommands, so each of the 49 granted commands is skipped.
                if (acl.allowedCommands.count(key))
                    continue;
                SCOPED_TRACE(key);
                auto reply = backend_->call(page, key, Json::object());
                ASSERT_TRUE(reply);
                EXPECT_FALSE(reply->ok);
                EXPECT_EQ(
                    reply->value,
                    "Command " + key +
                        " not allowed for window \"main\" from origin https://app.example.com");
                ++refused;
            }
        }
    }
    // Guards against the loops silently running over no commands at all.
    EXPECT_GT(refused, 100);
    // No restart happened and "main" still exists, so none of the refused calls took effect.
    EXPECT_TRUE(backend_->record().restarts.empty());
    EXPECT_TRUE(handle_.getWindow("main"));
}

}  // namespace
}  // namespace platform::shell::test
