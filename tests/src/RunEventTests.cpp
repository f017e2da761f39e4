// Closing hides, links go to the page while "main" exists and wait for it on
// a cold start.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/src/AppLaunch.hpp"

namespace app_lib::test {
namespace {

class RunEvents : public ::testing::Test {
  protected:
    void SetUp() override { (void)get_cold_start_urls(); }  // nothing left from an earlier test
    LogRecorder log_;
};

// Waits until `count` payloads of `event` reached the page.
std::vector<Json> awaitReceived(AppLaunch& app, const std::string& event, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.received(event).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return app.received(event);
}

TEST_F(RunEvents, ALinkOnAColdStartIsReturnedOnce) {
    AppLaunch app(
        std::vector<std::string>{"zephandor://meeting/42?join=1", "HTTPS://Example.COM/a/../b"});
    auto first = app.call("get_cold_start_urls");
    ASSERT_TRUE(first && first->ok);
    // Serialised by the URL Standard.
    EXPECT_EQ(first->value, (Json{"zephandor://meeting/42?join=1", "https://example.com/b"}));
    EXPECT_EQ(app.call("get_cold_start_urls")->value, Json::array());
    EXPECT_EQ(log_.count("Received deep link event"), 1u);
    EXPECT_EQ(log_.count("Persisted cold start urls"), 1u);
    EXPECT_TRUE(app.received("open-urls").empty());
}

TEST_F(RunEvents, WithoutTheMainWindowALaterHandOverReplacesTheStoredUrls) {
    AppLaunch app(std::nullopt, /*withoutWindows=*/true);
    app.backend().handOverUrls({"zephandor://first", "zephandor://second"});
    app.backend().handOverUrls({"zephandor://third"});
    // Both hand-overs were handled on the main loop before this runs there
    // (the line is logged before the store is replaced).
    app.backend().onMain([] {});
    EXPECT_EQ(log_.count("Persisted cold start urls"), 2u);
    EXPECT_EQ(get_cold_start_urls(), (std::vector<std::string>{"zephandor://third"}));
    EXPECT_TRUE(get_cold_start_urls().empty());
}

TEST_F(RunEvents, WhileMainExistsAllUrlsOfAHandOverArriveAsOneEvent) {
    AppLaunch app;
    ASSERT_TRUE(app.call("plugin:event|listen", Json{{"event", "open-urls"}, {"handler", 3}})->ok);
    // A text that is no URL is left out by the shell; the rest keep their order.
    app.backend().handOverUrls({"zephandor://b", "not a url", "zephandor://a"});
    auto events = awaitReceived(app, "open-urls", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"urls":["zephandor://b","zephandor://a"]})");
    EXPECT_EQ(log_.count("Persisted cold start urls"), 0u);
    EXPECT_EQ(app.call("get_cold_start_urls")->value, Json::array());
}

TEST_F(RunEvents, AHandOverWithoutAUrlThatParsesIsNoLink) {
    {
        SCOPED_TRACE("while main exists: no event, no record");
        AppLaunch app;
        ASSERT_TRUE(
            app.call("plugin:event|listen", Json{{"event", "open-urls"}, {"handler", 3}})->ok);
        app.backend().handOverUrls({"not a url", "http://[oops", ""});
        app.backend().handOverUrls({"zephandor://after"});
        // Delivered in the order handed over: an event of the first would
        // come before this one.
        auto events = awaitReceived(app, "open-urls", 1);
        app.backend().onMain([] {});
        EXPECT_EQ(app.received("open-urls").size(), 1u);
        EXPECT_EQ(events.front(), (Json{{"urls", {"zephandor://after"}}}));
        EXPECT_EQ(log_.count("Received deep link event"), 1u);
    }
    {
        SCOPED_TRACE("before main exists: the stored links stay");
        AppLaunch app(std::nullopt, /*withoutWindows=*/true);
        app.backend().handOverUrls({"zephandor://kept"});
        app.backend().handOverUrls({"not a url"});
        app.backend().onMain([] {});
        EXPECT_EQ(log_.count("Persisted cold start urls"), 1u);
        EXPECT_EQ(get_cold_start_urls(), (std::vector<std::string>{"zephandor://kept"}));
    }
}

TEST_F(RunEvents, ClosingMainHidesTheApplicationAndLaterLinksStillReachThePage) {
    AppLaunch app;
    ASSERT_TRUE(app.call("plugin:event|listen", Json{{"event", "open-urls"}, {"handler", 3}})->ok);
    app.backend().userCloses("main");
    app.backend().onMain([] {});
    EXPECT_EQ(app.backend().record().hides, 1);
    EXPECT_TRUE(app.backend().record().destroyed.empty());
    EXPECT_TRUE(app.handle().getWindow("main").has_value());

    app.backend().handOverUrls({"zephandor://later"});
    auto events = awaitReceived(app, "open-urls", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"urls", {"zephandor://later"}}}));

    // The page brings the application back.
    const int shows = app.backend().record().shows;
    auto shown = app.call("show_app");
    ASSERT_TRUE(shown && shown->ok);
    EXPECT_EQ(app.backend().record().shows, shows + 1);
}

TEST_F(RunEvents, ClosingThePromptClosesIt) {
    AppLaunch app;
    app.backend().onMain([&] {
        ASSERT_TRUE(
            WebviewWindowBuilder(app.handle(), "meeting_prompt", "/prompts/upcoming").build());
    });
    app.backend().userCloses("meeting_prompt");
    app.backend().onMain([] {});
    EXPECT_EQ(app.backend().record().destroyed, (std::vector<std::string>{"meeting_prompt"}));
    EXPECT_EQ(app.backend().record().hides, 0);
}

// Waits (generously) until a forwarded native line holds `text`.
bool awaitNativeLine(const LogRecorder& log, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        for (const auto& message : log.messages())
            if (message.find(text) != std::string::npos)
                return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(RunEvents, WhenTheMainPageEndsTheNativeLayerIsAskedToStopAndThePageLoadsAgain) {
    forwardNativeLogs();
    const std::string stopping = "The main window's page has gone: stopping audio capture";
    AppLaunch app;
    app.backend().onMain([&] {
        ASSERT_TRUE(
            WebviewWindowBuilder(app.handle(), "meeting_prompt", "/prompts/upcoming").build());
    });
    // The prompt's page shows no recording: its end stops nothing.
    app.backend().endPage("meeting_prompt", PageEnd::crashed);
    EXPECT_EQ(log_.count(stopping), 0u);

    app.backend().endPage("main", PageEnd::exceededMemoryLimit);
    EXPECT_EQ(log_.count(stopping), 1u);
    // The request the page's stop sends, as the native layer read it.
    EXPECT_TRUE(awaitNativeLine(log_, "Received stop capturing request"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app.backend().record().reloads.size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto reloads = app.backend().record().reloads;
    std::sort(reloads.begin(), reloads.end());
    EXPECT_EQ(reloads, (std::vector<std::string>{"main", "meeting_prompt"}));
}

}  // namespace
}  // namespace app_lib::test
