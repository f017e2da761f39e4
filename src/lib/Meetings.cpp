#include "src/lib/Meetings.hpp"

#include <chrono>

#include "src/events/Events.hpp"
#include "src/log/Log.hpp"
#include "src/prompts/Prompts.hpp"
#include "src/window_ext/WindowExt.hpp"

namespace app_lib {

using namespace platform::shell;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "app_lib";
constexpr auto kRebuildDelay = 500ms;

// Which show asked for the prompt last. A delayed rebuild goes ahead only
// when no later show came in meanwhile: otherwise the older one could build
// the window with the older size, and the later one would then fail on the
// label that exists (or, where labels may repeat, leave a window behind
// that a selection cannot find). The lock also makes a rebuild's check and
// its build request one step against a show. Nothing under it waits for the
// main thread.
struct PromptRequests {
    std::mutex mutex;
    std::uint64_t latest = 0;  // guarded by mutex
};

PromptRequests& promptRequests() {
    static PromptRequests* requests = new PromptRequests;  // never freed, like the stored bytes
    return *requests;
}

}  // namespace

UpcomingMeetings& UPCOMING_MEETINGS() {
    static UpcomingMeetings* meetings = new UpcomingMeetings;  // created on first use, never freed
    return *meetings;
}

void show_meeting_prompt(ShellHandle handle, bool compact, std::vector<std::uint8_t> proto) {
    UpcomingMeetings& meetings = UPCOMING_MEETINGS();
    std::lock_guard bytesLock(meetings.mutex);
    // The bytes go in first, so they are readable whatever becomes of the window.
    meetings.bytes = std::move(proto);

    PromptRequests& requests = promptRequests();
    std::lock_guard requestLock(requests.mutex);
    const std::uint64_t request = ++requests.latest;

    auto existing = handle.getWindow(kPromptLabel);
    if (!existing) {
        build_and_show_prompt_window(handle, compact);
        return;
    }
    log::info(kTarget, "Prompt window already exists, destroying current window before rebuilding");
    (void)existing->destroy();
    ShellHandle clone = handle;
    handle.runtime().spawnAfter(kRebuildDelay, [clone, compact, request] {
        PromptRequests& requests = promptRequests();
        std::lock_guard lock(requests.mutex);
        if (requests.latest != request)
            return;  // a later show owns the prompt now
        build_and_show_prompt_window(clone, compact);
    });
}

std::vector<std::uint8_t> get_upcoming_meetings() {
    UpcomingMeetings& meetings = UPCOMING_MEETINGS();
    std::lock_guard lock(meetings.mutex);
    return meetings.bytes;
}

void meeting_prompt_ignore_meeting(const ShellHandle& handle, const std::string& id) {
    (void)handle.emit("meeting-ignore", events::MeetingEventPayload{id, false}.toJson());
}

void meeting_prompt_select_meeting(const ShellHandle& handle, const std::string& id, bool join) {
    if (auto prompt = handle.getWindow(kPromptLabel))
        (void)prompt->destroy();
    (void)handle.emit("meeting-join", events::MeetingEventPayload{id, join}.toJson());
}

namespace {

void stylePromptAndShow(const Result<ShellWindow>& built, bool compact) {
    if (!built) {
        log::error(kTarget,
                   "Error building prompt window: " + built.error().localizedDescription());
        return;
    }
    const ShellWindow& window = *built;
    log::info(kTarget, "Blurring prompt window");
    (void)window_ext::WindowExt::apply_vibracy_or_mica(window);

    log::info(kTarget, "Customizing prompt window");
    if (auto customized = window_ext::WindowExt::customize_prompt_title_bar(window); !customized)
        log::error(kTarget,
                   "Error customizing title bar: " + customized.error().localizedDescription());

    log::info(kTarget, "Showing prompt window");
    if (auto shown = prompts::PromptWindowExt::show_as_prompt(window, compact); !shown)
        log::error(kTarget, "Error showing as prompt: " + shown.error().localizedDescription());
}

}  // namespace

void build_and_show_prompt_window(ShellHandle handle, bool compact) {
    // Hidden until show_as_prompt has sized and placed it. GTK gives a window
    // its own title bar only before it is realized, so the transparent one
    // is asked for here; the content goes under it when it is customized.
    Result<ShellWindow> built = WebviewWindowBuilder(handle, kPromptLabel, kPromptRoute)
                                    .title("")
                                    .resizable(false)
                                    .minimizable(false)
                                    .maximizable(false)
                                    .closable(true)
                                    .visible(false)
                                    .transparent(true)
                                    .decorations(true)
                                    .titleBarStyle(TitleBarStyle::transparent)
                                    .maximized(false)
                                    .alwaysOnTop(false)
                                    .alwaysOnBottom(false)
                                    .focused(true)
                                    .contentProtected(false)
                                    .visibleOnAllWorkspaces(false)
                                    .acceptFirstMouse(true)
                                    .fileDropEnabled(true)
                                    .incognito(false)
                                    .clipboard(false)
                                    .build();
    log::info(kTarget, "Building prompt window");
    // Posted after the creation request, so it runs once the window exists.
    (void)handle.runOnMainThread(
        [built = std::move(built), compact] { stylePromptAndShow(built, compact); });
}

}  // namespace app_lib
