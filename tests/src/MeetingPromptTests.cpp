// The meeting prompt's commands, the prompt window and the setup hook's
// steps, against the shell on the headless backend.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/events/Events.hpp"
#include "src/lib/MainWindow.hpp"
#include "src/lib/Meetings.hpp"
#include "src/prompts/Prompts.hpp"
#include "tests/src/AppFixture.hpp"

namespace app_lib::test {
namespace {

namespace fs = std::filesystem;

// What the test sees of the prompt window. The defaults (not there, hidden, default size and
// position) stand whenever the window is missing.
struct Seen {
    bool exists = false;
    bool visible = false;
    PhysicalSize size;
    PhysicalPosition position;
};

// Reads on the shell's main thread through onMain. A missing or no longer existing window gives
// the default Seen. A failed query falls back to false or to a default-built size or position.
Seen prompt(Launch& launch) {
    return launch.onMain([&] {
        Seen seen;
        auto window = launch.handle().getWindow(kPromptLabel);
        if (!window || !window->exists())
            return seen;
        seen.exists = true;
        seen.visible = window->isVisible().value_or(false);
        seen.size = window->innerSize().value_or(PhysicalSize{});
        seen.position = window->outerPosition().value_or(PhysicalPosition{});
        return seen;
    });
}

// As the dispatcher runs it: a task on the async runtime.
void show(Launch& launch, bool compact, std::vector<std::uint8_t> bytes) {
    // Runs show_meeting_prompt as a task and blocks up to 10 s until the task returns. The window
    // may become visible only later, so callers follow this with waitShown. The ASSERT only leaves
    // this helper, not the calling test.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // compact and bytes are captured by value and the bytes moved into the call. The sync objects
    // are captured by reference, so this helper must not return before the task signals.
    launch.handle().runtime().spawn([&, compact, bytes]() mutable {
        show_meeting_prompt(launch.handle(), compact, std::move(bytes));
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return finished; }));
}

// Counts every build of a window with the prompt label over the whole launch, rebuilds included.
std::size_t promptsCreated(Launch& launch) {
    std::size_t n = 0;
    for (const auto& label : launch.backend().record().created)
        n += label == kPromptLabel;
    return n;
}

// logs_ is declared before launch_, so the recorder is installed before the shell starts and is
// destroyed only after the loop has been joined.
class MeetingPrompt : public ::testing::Test {
  protected:
    LogRecorder logs_;
    Launch launch_;

    // Polls on the main thread, up to 10 s, until a window with the prompt label exists and
    // reports itself visible.
    bool waitShown() {
        return launch_.waitUntil([&] {
            auto w = launch_.handle().getWindow(kPromptLabel);
            return w && w->exists() && w->isVisible().value_or(false);
        });
    }
};

// Expected sizes and places per monitor. Compact on a 1920x1080 monitor at scale 1 gives 439x120
// at (1431, 50). Non-compact at scale 2 gives 878x340, which is 439x170 doubled, with y 100. The
// monitor starting at x -1920 moves the compact x to 1431 - 1920 = -489.
TEST_F(MeetingPrompt, ShownLastAtTheComputedPlaceAndSizeWithItsLogLinesInOrder) {
    struct Case {
        bool compact;
        Monitor monitor;
        PhysicalSize size;
        PhysicalPosition position;
    };
    const Case cases[] = {
        {true, {"a", {0, 0}, {1920, 1080}, 1.0}, {439, 120}, {1431, 50}},
        {false, {"b", {0, 0}, {3024, 1964}, 2.0}, {878, 340}, {2096, 100}},
        {true, {"c", {-1920, 0}, {1920, 1080}, 1.0}, {439, 120}, {-489, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor.name.value_or(""));
        // Each case replaces the monitor list and clears the log, so its lines are compared on
        // their own.
        launch_.backend().setMonitors({c.monitor});
        logs_.clear();
        show(launch_, c.compact, {1, 2, 3});
        ASSERT_TRUE(waitShown());
        Seen seen = prompt(launch_);
        EXPECT_EQ(seen.size, c.size);
        EXPECT_EQ(seen.position, c.position);

        // Eight info lines in this exact order: four from app_lib about building, blurring,
        // customizing and showing, then four from app_lib::prompts about placing it.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"app_lib", "Building prompt window"},           {"app_lib", "Blurring prompt window"},
            {"app_lib", "Customizing prompt window"},        {"app_lib", "Showing prompt window"},
            {"app_lib::prompts", "Acquired current screen"}, {"app_lib::prompts", "Setting size"},
            {"app_lib::prompts", "Setting position"},        {"app_lib::prompts", "Showing window"},
        };
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : logs_.records()) {
            // Every line of a successful show must be at info level.
            EXPECT_EQ(r.level, log::Level::info) << r.message;
            got.emplace_back(r.target, r.message);
        }
        EXPECT_EQ(got, expected);

        // Selecting closes the prompt, so the next case starts with no window. "close" is only an
        // id here.
        meeting_prompt_select_meeting(launch_.handle(), "close", false);
        ASSERT_TRUE(launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));
    }

    // Built hidden, with the prompt's attributes, then given its looks.
    const auto record = launch_.backend().record();
    // The last spec is the third case's build, and the checks below read only that one.
    ASSERT_FALSE(record.specs.empty());
    const WebviewWindowSpec& spec = record.specs.back();
    EXPECT_EQ(spec.label, kPromptLabel);
    // The URL must end in "/prompts/upcoming". The length test comes first because compare throws
    // when the start position lies past the end of a shorter string.
    EXPECT_TRUE(spec.url.size() >= 17 &&
                spec.url.compare(spec.url.size() - 17, 17, "/prompts/upcoming") == 0)
        << spec.url;
    EXPECT_EQ(spec.title, "");
    EXPECT_FALSE(spec.visible);
    EXPECT_FALSE(spec.resizable);
    EXPECT_FALSE(spec.minimizable);
    EXPECT_FALSE(spec.maximizable);
    EXPECT_TRUE(spec.closable);
    EXPECT_TRUE(spec.transparent);
    EXPECT_TRUE(spec.decorations);
    EXPECT_TRUE(spec.focus);
    EXPECT_TRUE(spec.acceptFirstMouse);
    EXPECT_TRUE(spec.fileDropEnabled);
    EXPECT_FALSE(spec.clipboard);
    EXPECT_FALSE(spec.incognito);
    EXPECT_FALSE(spec.alwaysOnTop);
    // No size or position is in the spec. Both are set after the build, as the "Setting size" and
    // "Setting position" lines show.
    EXPECT_FALSE(spec.size.has_value());
    EXPECT_FALSE(spec.position.has_value());
    // Material and full-size content are applied once per build, and the loop built three times.
    EXPECT_EQ(std::count(record.materials.begin(), record.materials.end(), kPromptLabel), 3);
    EXPECT_EQ(
        std::count(record.fullSizeContent.begin(), record.fullSizeContent.end(), kPromptLabel), 3);
}

// With no monitor, the window is still built but never shown or sized. The error is logged with
// the missing-screen error's localized description.
TEST_F(MeetingPrompt, WithoutAMonitorItStaysHiddenAndUnsized) {
    launch_.backend().setMonitors({});
    show(launch_, true, {});
    ASSERT_TRUE(logs_.waitFor("Error showing as prompt: Expected non-null screen"));
    Seen seen = prompt(launch_);
    EXPECT_TRUE(seen.exists);
    EXPECT_FALSE(seen.visible);
    EXPECT_EQ(seen.size, (PhysicalSize{800, 600}));  // the shell's default, not the prompt's
    EXPECT_EQ(logs_.count("Setting size"), 0u);
    // The error's debug form is its type name, while the logged text comes from its localized
    // description.
    EXPECT_EQ(prompts::MissingScreenError{}.debug(), "MissingScreenError");
    EXPECT_EQ(platform::Error(prompts::MissingScreenError{}).localizedDescription(),
              "Expected non-null screen");
}

// A failing title bar step adds one error line at index 3, right after "Customizing prompt
// window", making 9 records in all. The remaining steps still run, and the non-compact size
// 439x170 is applied.
TEST_F(MeetingPrompt, AFailedTitleBarIsLoggedAndThePromptStillShown) {
    launch_.backend().failFullSizeContent("no title bar to reach under");
    show(launch_, false, {});
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(prompt(launch_).size, (PhysicalSize{439, 170}));
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 9u);
    EXPECT_EQ(records[3].level, log::Level::error);
    EXPECT_EQ(records[3].target, "app_lib");
    EXPECT_EQ(records[3].message, "Error customizing title bar: no title bar to reach under");
    EXPECT_EQ(records[4].message, "Showing prompt window");
    EXPECT_EQ(records[8].message, "Showing window");
}

// The build fails on the label taken by this hidden window. After the error line, nothing else is
// logged and the prompt stays hidden.
TEST_F(MeetingPrompt, AFailedBuildIsLoggedOnTheMainThreadAndNothingElseHappens) {
    // A window of the prompt's label that is not ours makes the build fail.
    ASSERT_TRUE(
        WebviewWindowBuilder(launch_.handle(), kPromptLabel, "/other").visible(false).build());
    launch_.handle().runtime().spawn(
        [h = launch_.handle()] { build_and_show_prompt_window(h, true); });
    ASSERT_TRUE(logs_.waitFor(
        "Error building prompt window: a window labelled \"meeting_prompt\" already exists"));
    // A round trip through the main thread before reading the whole list, so the comparison is not
    // made while a show is still running there.
    launch_.onMain([] {});
    EXPECT_EQ(
        logs_.messages(),
        (std::vector<std::string>{
            "Building prompt window",
            "Error building prompt window: a window labelled \"meeting_prompt\" already exists"}));
    // prompt() sees the hidden window built above, not a prompt.
    EXPECT_FALSE(prompt(launch_).visible);
}

// A show while a prompt exists stores the new bytes at once, logs one destroy line and destroys
// the old window. It builds the new one no sooner than 450 ms after the second show began.
TEST_F(MeetingPrompt, ASecondShowDestroysAndRebuildsAfterTheDelay) {
    show(launch_, true, {1});
    ASSERT_TRUE(waitShown());
    const auto before = std::chrono::steady_clock::now();
    show(launch_, false, {2, 2});
    // The new bytes are there at once, before the new window.
    EXPECT_EQ(get_upcoming_meetings(), (std::vector<std::uint8_t>{2, 2}));
    EXPECT_EQ(
        logs_.count("Prompt window already exists, destroying current window before rebuilding"),
        1u);
    ASSERT_TRUE(launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));
    ASSERT_TRUE(waitShown());
    // Only a lower bound on the rebuild's delay is checked.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);
    EXPECT_EQ(prompt(launch_).size, (PhysicalSize{439, 170}));
    // The first show and the rebuild make two builds in this launch.
    EXPECT_EQ(promptsCreated(launch_), 2u);
}

// Two shows within the rebuild's delay: the older rebuild must not build a
// prompt of the older size, nor fail on the label the newer one built.
TEST_F(MeetingPrompt, TwoShowsCloseTogetherLeaveOnePromptOfTheLaterSize) {
    // waitForTheOldToGo: the third show runs only after the second show's destroy has removed the
    // window.
    struct Case {
        const char* name;
        bool waitForTheOldToGo;  // the second show finds no window and builds at once
    };
    // Each run starts from one shown prompt, then shows twice more. The build count is taken after
    // the first show so that only later builds are counted.
    for (const Case c : {Case{"old window still there", false}, Case{"old window gone", true}}) {
        SCOPED_TRACE(c.name);
        show(launch_, true, {1});
        ASSERT_TRUE(waitShown());
        const std::size_t created = promptsCreated(launch_);
        logs_.clear();
        show(launch_, true, {2});
        if (c.waitForTheOldToGo) {
            ASSERT_TRUE(
                launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));
        }
        show(launch_, false, {3});
        ASSERT_TRUE(waitShown());
        // Past every delayed rebuild.
        std::this_thread::sleep_for(1200ms);
        launch_.onMain([] {});
        Seen seen = prompt(launch_);
        EXPECT_TRUE(seen.visible);
        EXPECT_EQ(seen.size, (PhysicalSize{439, 170}));
        // Two shows after the first yield exactly one new build, of the third show's non-compact
        // size, and no error line.
        EXPECT_EQ(promptsCreated(launch_), created + 1);
        for (const auto& r : logs_.records()) {
            EXPECT_NE(r.level, log::Level::error) << r.message;
        }
        // The stored bytes are the ones from the last show.
        EXPECT_EQ(get_upcoming_meetings(), (std::vector<std::uint8_t>{3}));

        // An empty id with join true closes the prompt, so the next run starts without a window.
        meeting_prompt_select_meeting(launch_.handle(), "", true);
        ASSERT_TRUE(launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));
    }
}

// Listeners record each event name with its payload as JSON text. A mutex guards the list because
// the listeners and the test both touch it.
TEST_F(MeetingPrompt, SelectDestroysAndEmitsJoinIgnoreOnlyEmits) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    for (const char* name : {"meeting-join", "meeting-ignore"}) {
        launch_.handle().listen(name, [&, name = std::string(name)](const Json& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload.dump());
        });
    }
    auto seenEvents = [&] {
        std::lock_guard lock(mutex);
        return events;
    };

    show(launch_, true, {});
    ASSERT_TRUE(waitShown());
    // Ignoring emits an event but leaves the prompt open and visible.
    meeting_prompt_ignore_meeting(launch_.handle(), "m1");
    launch_.onMain([] {});
    EXPECT_TRUE(prompt(launch_).visible);

    meeting_prompt_select_meeting(launch_.handle(), "m1", true);
    ASSERT_TRUE(launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));

    show(launch_, true, {});
    ASSERT_TRUE(waitShown());
    meeting_prompt_select_meeting(launch_.handle(), "m2", false);
    ASSERT_TRUE(launch_.waitUntil([&] { return !launch_.handle().getWindow(kPromptLabel); }));

    // No prompt: only the event. Ids pass through as they came.
    meeting_prompt_select_meeting(launch_.handle(), "", false);
    // Quotes come out escaped in the payload, and the non-ASCII bytes are kept as they are.
    meeting_prompt_ignore_meeting(launch_.handle(), "a \"quoted\" \xC3\xA9 id");
    // Five events are expected, in the order of the calls. Ignore payloads always carry join
    // false.
    ASSERT_TRUE(launch_.waitUntil([&] { return seenEvents().size() >= 5; }));
    EXPECT_EQ(seenEvents(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"meeting-ignore", R"({"id":"m1","join":false})"},
                  {"meeting-join", R"({"id":"m1","join":true})"},
                  {"meeting-join", R"({"id":"m2","join":false})"},
                  {"meeting-join", R"({"id":"","join":false})"},
                  {"meeting-ignore", "{\"id\":\"a \\\"quoted\\\" \xC3\xA9 id\",\"join\":false}"},
              }));
    // The payload serialises id first, then join.
    EXPECT_EQ((events::MeetingEventPayload{"abc", false}.dump()), R"({"id":"abc","join":false})");
}

// All 256 byte values survive storing and reading. A later show with no bytes empties the store.
TEST_F(MeetingPrompt, StoredBytesRoundTrip) {
    EXPECT_TRUE(get_upcoming_meetings().empty());
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    show(launch_, true, all);
    EXPECT_EQ(get_upcoming_meetings(), all);
    EXPECT_EQ(get_upcoming_meetings(), all);  // reading does not clear them
    show(launch_, false, {});
    EXPECT_TRUE(get_upcoming_meetings().empty());
}

// --- The setup hook's steps ---------------------------------------------------------

TEST(MainWindow, CustomizedWhenThereIsOneSilentlyWithoutOne) {
    // The recorder outlives both launches, so the final check shows neither customization logged
    // anything.
    LogRecorder logs;
    {
        Launch launch;
        launch.onMain([&] { customize_main_window(launch.handle()); });
        const auto record = launch.backend().record();
        EXPECT_EQ(record.materials, std::vector<std::string>{"main"});
        EXPECT_EQ(record.fullSizeContent, std::vector<std::string>{"main"});
    }
    // Without configured windows there is no "main" to customize, and nothing is applied.
    Context context = generatedContext(false);
    context.config.app.windows.clear();
    Launch launch(std::move(context));
    launch.onMain([&] { customize_main_window(launch.handle()); });
    EXPECT_TRUE(launch.backend().record().materials.empty());
    EXPECT_TRUE(logs.records().empty());
}

// Points XDG_CONFIG_HOME at a fresh temporary folder for each test, so the autostart entry is
// written there. Afterwards it restores the old value, or unsets it if there was none, and removes
// the folder.
class LoginItem : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path.
        char pattern[] = "/tmp/zp-login-item-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            saved_ = old;
        ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }
    // Registers autostart once on the main thread of a fresh launch and returns only that launch's
    // lines. They are read before the launch is torn down.
    std::vector<log::Record> launchOnce() {
        LogRecorder logs;
        Launch launch;
        launch.onMain([&] { register_auto_start(launch.handle()); });
        return logs.records();
    }
    fs::path root_;
    std::optional<std::string> saved_;
};

// The first launch writes Zephandor.desktop, with the Exec path from Launch's installLocation. The
// second launch finds that entry and reports autolaunch as already enabled.
TEST_F(LoginItem, OffThenOnAcrossTwoLaunches) {
    auto first = launchOnce();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].level, log::Level::info);
    EXPECT_EQ(first[0].target, "app_lib");
    EXPECT_EQ(first[0].message, "Autolaunch successfully enabled");
    std::ifstream entry(root_ / "autostart" / "Zephandor.desktop");
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=/opt/zephandor/zephandor"), std::string::npos) << text;

    auto second = launchOnce();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].level, log::Level::info);
    EXPECT_EQ(second[0].message, "Autolaunch is already enabled");
}

TEST_F(LoginItem, AnAutostartFolderThatIsAFileIsLoggedWithTheReason) {
    // Tests run as root: a folder without permissions would still be readable.
    std::ofstream(root_ / "autostart") << "not a folder";
    // A regular file where the autostart folder belongs makes the enabled check fail. The error
    // names the check and the system's reason, and the file is left in place.
    auto records = launchOnce();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::error);
    // rfind with start position 0 returning 0 is a starts-with test.
    EXPECT_EQ(records[0].message.rfind("Error checking if autolaunch is enabled: ", 0), 0u)
        << records[0].message;
    EXPECT_NE(records[0].message.find("Not a directory"), std::string::npos) << records[0].message;
    EXPECT_TRUE(fs::is_regular_file(root_ / "autostart"));
}

}  // namespace
}  // namespace app_lib::test
