// The bridge core on the headless backend: dispatch and the shell's own
// rejections, event fan-out across threads, pages that reload, windows and
// the main queue, the run events.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ShellFixture.hpp"
#include "platform/shell/CallLimits.hpp"
#include "platform/dispatch/Queue.hpp"

namespace platform::shell::test {
namespace {

using Reply = HeadlessBackend::Reply;

// Drives the shell's bridge through the headless backend and ShellFixture: pages are opened as
// documents with an origin, calls enter through call, invoke or invokeArrived, and answers, event
// deliveries, window specs and run events are read back from the backend. Most tests start the
// shell with startDefault and an optional command handler that returns false to decline a command.
// Checks cover which calls are refused before the handler, when arguments are read and on which
// thread, the order of calls and event fan-out, what a reload discards, windows built from workers
// versus the main thread, run events, restart and failures no caller hears.
class ShellBridge : public ShellFixture {};

TEST_F(ShellBridge, CallsReachTheHandlerOnlyWhenGrantedAndItsDeclineIsNotFound) {
    std::atomic<int> reached{0};
    // The handler counts every call it sees and answers only echo; returning false is what becomes
    // the not-found answer.
    startDefault([&](Invoke& call) {
        ++reached;
        if (call.command != "echo")
            return false;
        call.answerer.resolve(std::get<Json>(call.body));
        return true;
    });
    auto page = backend_->openDocument("main", kRemote);
    auto echoed = backend_->call(page, "echo", Json{{"a", 1}});
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->ok);
    EXPECT_EQ(echoed->value, (Json{{"a", 1}}));

    // Names match exactly: a different case or a trailing space makes another command, which the
    // handler declines.
    for (const char* name : {"nope", "Show_app", "show_app "}) {
        auto declined = backend_->call(page, name);
        ASSERT_TRUE(declined);
        EXPECT_FALSE(declined->ok);
        EXPECT_EQ(declined->value, Json(std::string("Command ") + name + " not found"));
    }
    // Four: echo and the three declined names.
    EXPECT_EQ(reached, 4);

    // Refused before the handler sees it.
    auto foreign = backend_->openDocument("main", Origin::parse("https://evil.example.org"));
    // The same command from a page of another origin is refused with a text naming the window and
    // the origin.
    auto refused = backend_->call(foreign, "echo", Json::object());
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(
        refused->value,
        Json("Command echo not allowed for window \"main\" from origin https://evil.example.org"));
    // An opaque origin is written as null in the refusal.
    auto opaque = backend_->openDocument("main", Origin::opaqueOrigin());
    EXPECT_EQ(backend_->call(opaque, "echo")->value,
              Json("Command echo not allowed for window \"main\" from origin null"));
    // Sent as from the settings window, the call is refused too, and reached is still four.
    auto otherWindow = backend_->call(page, "echo", Json::object(), "settings");
    EXPECT_FALSE(otherWindow->ok);
    EXPECT_EQ(reached, 4);

    // An ungranted plugin command never reaches its plugin.
    auto exit = backend_->call(page, "plugin:process|exit", Json{{"code", 0}});
    // The refusal names the page's own origin, the same form as any other ungranted command.
    EXPECT_EQ(exit->value, Json("Command plugin:process|exit not allowed for window \"main\" from "
                                "origin https://app.example.com"));
}

// Arguments as a page's arrive: unread until the core asks, which it says.
class FakeArguments final : public ArrivedArguments {
  public:
    // A claimedSize of zero means the data's real size; a larger claim lets a test present huge
    // arguments without allocating them.
    FakeArguments(bool raw, std::string data, std::size_t claimedSize = 0,
                  std::shared_future<void> gate = {})
        : raw_(raw),
          data_(std::move(data)),
          size_(claimedSize ? claimedSize : data_.size()),
          gate_(std::move(gate)) {}
    bool raw() const override { return raw_; }
    std::size_t size() const override { return size_; }
    // Records the reading thread before waiting on the gate, so a test can tell how often and on
    // which thread the arguments were read.
    std::string_view read() const override {
        {
            std::lock_guard lock(mutex_);
            readers_.push_back(std::this_thread::get_id());
        }
        // A default-constructed future is not valid, so arguments without a gate return at once.
        if (gate_.valid())
            gate_.wait();
        return data_;
    }
    std::vector<std::thread::id> readers() const {
        std::lock_guard lock(mutex_);
        return readers_;
    }

  private:
    const bool raw_;
    const std::string data_;
    const std::size_t size_;
    const std::shared_future<void> gate_;
    mutable std::mutex mutex_;
    // Mutable, with the mutex, so the const read can record its caller from any thread.
    mutable std::vector<std::thread::id> readers_;
};

TEST_F(ShellBridge, ARefusedOrOversizedCallIsAnsweredWithoutItsArgumentsBeingRead) {
    std::atomic<int> reached{0};
    // The handler only counts and declines; none of the refused cases below may reach it.
    startDefault([&](Invoke&) {
        ++reached;
        return false;
    });
    auto page = backend_->openDocument("main", kRemote);
    auto foreign = backend_->openDocument("main", Origin::parse("https://ads.example.org"));
    // A name of 310 bytes, over the 128-byte limit.
    const std::string longName = "plugin:os|" + std::string(300, 'p');
    struct Case {
        const char* what;
        DocumentId document;
        std::string command;
        std::size_t claimedSize;
        std::optional<std::string> window;
        std::string refusal;
    };
    // Every row is refused by its origin, its window, its name length or its claimed size, and
    // must be answered without read being called.
    const std::vector<Case> cases = {
        {"a foreign frame", foreign, "plugin:os|platform", std::size_t{1} << 30, std::nullopt,
         "Command plugin:os|platform not allowed for window \"main\" from origin "
         "https://ads.example.org"},
        {"a window without a grant", page, "get_cold_start_urls", std::size_t{1} << 30, "settings",
         "Command get_cold_start_urls not allowed for window \"settings\" from origin "
         "https://app.example.com"},
        {"a name over the limit, quoted only by its start", page, longName, 2, std::nullopt,
         "a command name may be at most 128 bytes long: "
         "plugin:os|pppppppppppppppppppppppppppppp\u2026"},
        {"arguments over the limit", page, "plugin:os|platform", kMaxCallArgumentBytes + 1,
         std::nullopt,
         "the arguments of command plugin:os|platform are larger than the limit of 4 MiB (4194304 "
         "bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh arguments for each row hold only an empty object but claim the row's size, so
        // readers() shows whether this call was read.
        auto arguments = std::make_shared<FakeArguments>(false, "{}", c.claimedSize);
        auto reply = backend_->invokeArrived(c.document, c.command, arguments, c.window);
        // The wait is bounded so a missing answer fails the test instead of hanging it.
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto answer = reply.get();
        ASSERT_TRUE(answer);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->value, Json(c.refusal));
        EXPECT_TRUE(arguments->readers().empty()) << "the arguments were read";
    }
    EXPECT_EQ(reached, 0);

    // At the limit the call is read and dispatched.
    auto atLimit = std::make_shared<FakeArguments>(true, "", kMaxCallArgumentBytes);
    // Raw arguments claiming exactly kMaxCallArgumentBytes pass the size check, are read once and
    // reach the handler, which declines them.
    auto reply = backend_->invokeArrived(page, "no_such_command", atLimit).get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, Json("Command no_such_command not found"));
    EXPECT_EQ(atLimit->readers().size(), 1u);
}

TEST_F(ShellBridge, LargeArgumentsAreReadOffTheLoopAndTheWindowsCallsStayInOrder) {
    std::mutex mutex;
    std::vector<std::string> order;
    std::thread::id loop;
    // The handler runs on the loop, records that thread and the order of commands, and answers
    // with the byte count or the length of the text field.
    startDefault([&](Invoke& call) {
        std::lock_guard lock(mutex);
        loop = std::this_thread::get_id();
        order.push_back(call.command);
        if (const auto* bytes = std::get_if<Bytes>(&call.body)) {
            call.answerer.resolve(Json(bytes->size()));
        } else {
            call.answerer.resolve(std::get<Json>(call.body).value("text", std::string()).size());
        }
        return true;
    });
    auto page = backend_->openDocument("main", kRemote);
    auto prompt = backend_->openDocument("meeting_prompt", kRemote);
    // One mebibyte of text; the test expects arguments this large to be read off the loop thread.
    const std::string text(std::size_t{1} << 20, 'x');
    // Read only once the test lets it, so that the calls after it arrive while it is read.
    std::promise<void> open;
    // Its read blocks until open is set, so the calls after it arrive while it is still being
    // read.
    auto large = std::make_shared<FakeArguments>(false, Json{{"text", text}}.dump(), 0,
                                                 open.get_future().share());
    auto largeBytes = std::make_shared<FakeArguments>(true, text);
    // The text opens 524288 arrays, so the call is refused as nested too deeply and never reaches
    // the handler.
    auto broken = std::make_shared<FakeArguments>(
        false, "{\"text\": " + std::string(std::size_t{1} << 19, '[') + "]}");
    // Small arguments, which the test expects to be read on the loop itself.
    auto small = std::make_shared<FakeArguments>(false, "{\"text\": \"abc\"}");

    // The first five calls come from one page, and second to fifth must wait behind first although
    // first is still being read.
    auto first = backend_->invokeArrived(page, "first", large);
    auto second = backend_->invoke(page, "second", Json{{"text", "ab"}});
    auto third = backend_->invokeArrived(page, "third", largeBytes);
    auto fourth = backend_->invokeArrived(page, "fourth", broken);
    auto fifth = backend_->invokeArrived(page, "fifth", small);
    // Another window's call waits for none of them.
    auto elsewhere = backend_->call(prompt, "elsewhere", Json{{"text", "a"}});
    // The prompt window's call completes while first is still held at its gate.
    ASSERT_TRUE(elsewhere && elsewhere->ok);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, std::vector<std::string>{"elsewhere"})
            << "the window's calls waited for its first";
    }
    // The loop is free while the large call is read.
    backend_->onMain([] {});
    // Releasing the gate lets first finish reading, and the page's calls then run in the order
    // sent.
    open.set_value();

    EXPECT_EQ(first.get()->value, Json(text.size()));
    EXPECT_EQ(second.get()->value, Json(2));
    EXPECT_EQ(third.get()->value, Json(text.size()));
    auto refused = fourth.get();
    EXPECT_FALSE(refused->ok);
    // The broken call is answered with a refusal and is missing from the handler's order.
    EXPECT_EQ(refused->value, Json("the arguments of command fourth are nested too deeply"));
    EXPECT_EQ(fifth.get()->value, Json(3));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"elsewhere", "first", "second", "third", "fifth"}));
    // Each large or broken payload is read exactly once, and never on the loop thread.
    for (const auto* arguments : {large.get(), largeBytes.get(), broken.get()}) {
        ASSERT_EQ(arguments->readers().size(), 1u);
        EXPECT_NE(arguments->readers()[0], loop) << "a large call was read on the loop";
    }
    EXPECT_EQ(small->readers(), std::vector<std::thread::id>{loop});
}

TEST_F(ShellBridge, AHandlerThatThrowsEndsTheLoopAsAPanicWithoutAnsweringItsCall) {
    // Every call makes the handler throw.
    startDefault([](Invoke&) -> bool { throw std::runtime_error("broken"); });
    auto page = backend_->openDocument("main", kRemote);
    auto reply = backend_->invoke(page, "anything", Json::object());
    // The loop thread ends by itself, and the fixture records the failure text.
    loop_.join();
    EXPECT_EQ(failure_, "uncaught exception: broken");
    // Not answered: the page learns nothing of a failure of the program.
    EXPECT_NE(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(ShellBridge, EventsReachEveryListenerInEmissionOrderFromAnyThread) {
    startDefault();
    auto mainPage = backend_->openDocument("main", kRemote);
    auto promptPage = backend_->openDocument("meeting_prompt", kRemote);
    // Each page registers a handler id for tick, 7 on main and 9 on the prompt, and each delivery
    // carries that id back.
    auto listenMain =
        backend_->call(mainPage, "plugin:event|listen", Json{{"event", "tick"}, {"handler", 7}});
    auto listenPrompt =
        backend_->call(promptPage, "plugin:event|listen", Json{{"event", "tick"}, {"handler", 9}});
    ASSERT_TRUE(listenMain && listenMain->ok && listenPrompt && listenPrompt->ok);

    std::vector<int> native;
    std::mutex nativeMutex;
    // A native listener on the handle receives the same emissions as the pages.
    handle_.listen("tick", [&](const Json& payload) {
        std::lock_guard lock(nativeMutex);
        native.push_back(payload.get<int>());
    });

    constexpr int kCount = 200;
    // All emissions come from one worker, so every listener must see 0 to 199 in order.
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(handle_.emit("tick", i));
    });
    worker.join();
    // Two pages with one listener each, so twice kCount deliveries.
    ASSERT_TRUE(backend_->waitForDeliveries(2 * kCount));
    std::vector<int> toMain, toPrompt;
    for (const auto& d : backend_->deliveries()) {
        ASSERT_EQ(d.event.at("event"), "tick");
        if (d.document == mainPage) {
            EXPECT_EQ(d.handler, 7u);
            toMain.push_back(d.event.at("payload").get<int>());
        } else {
            EXPECT_EQ(d.handler, 9u);
            toPrompt.push_back(d.event.at("payload").get<int>());
        }
    }
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i)
        expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(toMain, expected);
    EXPECT_EQ(toPrompt, expected);
    EXPECT_EQ(native, expected);

    // To one label only, from the page too.
    auto before = backend_->deliveries().size();
    // emit_to with meeting_prompt as target adds exactly one delivery, to the prompt page.
    ASSERT_TRUE(backend_
                    ->call(mainPage, "plugin:event|emit_to",
                           Json{{"target", "meeting_prompt"}, {"event", "tick"}, {"payload", -1}})
                    ->ok);
    ASSERT_TRUE(backend_->waitForDeliveries(before + 1));
    auto deliveries = backend_->deliveries();
    ASSERT_EQ(deliveries.size(), before + 1);
    EXPECT_EQ(deliveries.back().document, promptPage);

    // Unlisten ends one listener.
    ASSERT_TRUE(backend_
                    ->call(mainPage, "plugin:event|unlisten",
                           Json{{"event", "tick"}, {"eventId", listenMain->value}})
                    ->ok);
    // The value returned by listen is the id that unlisten takes, so after unlisten an emit from
    // the prompt page reaches only the prompt page's listener.
    ASSERT_TRUE(
        backend_->call(promptPage, "plugin:event|emit", Json{{"event", "tick"}, {"payload", -2}})
            ->ok);
    ASSERT_TRUE(backend_->waitForDeliveries(before + 2));
    deliveries = backend_->deliveries();
    ASSERT_EQ(deliveries.size(), before + 2);
    EXPECT_EQ(deliveries.back().document, promptPage);

    // An event name with a space is refused for listen, emit and emitJsonText alike.
    auto bad = backend_->call(mainPage, "plugin:event|listen",
                              Json{{"event", "no spaces"}, {"handler", 1}});
    EXPECT_FALSE(bad->ok);
    EXPECT_FALSE(handle_.emit("no spaces", 1));
    EXPECT_FALSE(handle_.emitJsonText("no spaces", "1"));
}

TEST_F(ShellBridge, AnEmissionIsWrittenOnceForAllOfItsListeners) {
    startDefault();
    auto mainPage = backend_->openDocument("main", kRemote);
    auto promptPage = backend_->openDocument("meeting_prompt", kRemote);
    // Three listeners on main and one on the prompt, registered in this order; deliveries are
    // expected in the same order.
    const std::vector<std::pair<DocumentId, std::uint64_t>> listeners = {
        {mainPage, 1}, {mainPage, 2}, {promptPage, 3}, {mainPage, 4}};
    for (const auto& [page, handler] : listeners)
        ASSERT_TRUE(
            backend_
                ->call(page, "plugin:event|listen", Json{{"event", "big"}, {"handler", handler}})
                ->ok);

    // A byte that is not UTF-8 is replaced, as in any text the page gets.
    const Json payload{{"samples", std::vector<int>(6400, 255)}, {"name", "caf\xc3\xa9 \xff"}};
    // The first payload holds 6400 numbers and a name with an invalid byte; the second is a plain
    // string.
    const Json payloads[] = {payload, Json("second")};
    for (const auto& each : payloads)
        ASSERT_TRUE(handle_.emit("big", each));
    // Two emissions times four listeners.
    ASSERT_TRUE(backend_->waitForDeliveries(8));
    auto deliveries = backend_->deliveries();
    ASSERT_EQ(deliveries.size(), 8u);
    for (std::size_t emission = 0; emission < 2; ++emission) {
        SCOPED_TRACE(emission);
        const auto& first = deliveries[emission * 4];
        ASSERT_TRUE(first.text);
        // The shared text is the event object dumped with invalid UTF-8 replaced instead of
        // raising an error.
        EXPECT_EQ(*first.text, (Json{{"event", "big"}, {"payload", payloads[emission]}})
                                   .dump(-1, ' ', false, Json::error_handler_t::replace));
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& delivery = deliveries[emission * 4 + i];
            EXPECT_EQ(delivery.document, listeners[i].first);
            EXPECT_EQ(delivery.handler, listeners[i].second);
            // Compares pointers: all four deliveries of one emission share one serialised text.
            EXPECT_EQ(delivery.text.get(), first.text.get())
                << "handler " << delivery.handler << " got a text of its own";
        }
    }
    // Each emission has a text of its own.
    EXPECT_NE(deliveries[0].text.get(), deliveries[4].text.get());
}

TEST_F(ShellBridge, AReloadedPageLosesItsListenersAndItsPendingCalls) {
    std::mutex mutex;
    std::vector<Answerer> held;
    // The handler keeps the Answerer of every slow call without answering, so the call is still
    // pending at the reload.
    startDefault([&](Invoke& call) {
        if (call.command != "slow")
            return false;
        std::lock_guard lock(mutex);
        held.push_back(call.answerer);
        return true;
    });
    auto page = backend_->openDocument("main", kRemote);
    ASSERT_TRUE(
        backend_->call(page, "plugin:event|listen", Json{{"event", "e"}, {"handler", 1}})->ok);
    auto pending = backend_->invoke(page, "slow", Json::object());
    // Lets the loop handle the queued slow call so its Answerer is held before the reload.
    backend_->onMain([] {});

    // The reloaded page gets a new document id; listeners and calls of the old one are discarded.
    auto reloaded = backend_->navigate(page, kRemote);
    // The answer comes from another thread after the reload: it is dropped.
    std::thread([&] {
        std::lock_guard lock(mutex);
        ASSERT_EQ(held.size(), 1u);
        // Answering from another thread after the reload is ignored.
        held[0].resolve("late");
    }).join();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The pending call ends with no reply instead of the late value.
    EXPECT_FALSE(pending.get());

    // Emitted before the reloaded page listens, with the old listener gone, so it reaches no one;
    // only the second emission is delivered.
    ASSERT_TRUE(handle_.emit("e", 1));
    ASSERT_TRUE(
        backend_->call(reloaded, "plugin:event|listen", Json{{"event", "e"}, {"handler", 2}})->ok);
    ASSERT_TRUE(handle_.emit("e", 2));
    ASSERT_TRUE(backend_->waitForDeliveries(1));
    auto deliveries = backend_->deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].document, reloaded);
    EXPECT_EQ(deliveries[0].event, (Json{{"event", "e"}, {"payload", 2}}));
}

TEST_F(ShellBridge, WindowsBuiltFromAWorkerAreQueuedInOrderWithPostedClosures) {
    startDefault();
    ASSERT_TRUE(handle_.getWindow("main"));
    std::promise<bool> existedInClosure;
    std::thread worker([&] {
        // Built from a worker, the window is queued for creation, yet build returns a window at
        // once.
        auto built = WebviewWindowBuilder(handle_, "meeting_prompt", "/prompts/upcoming")
                         .resizable(false)
                         .minimizable(false)
                         .maximizable(false)
                         .visible(false)
                         .transparent(true)
                         .focused(true)
                         .acceptFirstMouse(true)
                         .fileDropEnabled(true)
                         .clipboard(false)
                         .build();
        ASSERT_TRUE(built);
        // The label counts as taken as soon as the first build returns, before the loop has
        // created the window.
        auto duplicate =
            WebviewWindowBuilder(handle_, "meeting_prompt", "/prompts/upcoming").build();
        ASSERT_FALSE(duplicate);
        EXPECT_EQ(duplicate.error().description,
                  "a window labelled \"meeting_prompt\" already exists");
        // Main-thread operations from here fail and change nothing.
        auto size = built->setSize({439, 120});
        ASSERT_FALSE(size);
        EXPECT_EQ(size.error().description,
                  "ShellWindow::setSize must be called on the main thread");
        EXPECT_FALSE(built->show());
        EXPECT_FALSE(built->currentMonitor());
        // The closure is queued behind the creation, so inside it the window exists and is still
        // hidden as built.
        ASSERT_TRUE(handle_.runOnMainThread([w = *built, &existedInClosure] {
            existedInClosure.set_value(w.exists() && !*w.isVisible());
        }));
    });
    worker.join();
    auto future = existedInClosure.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(future.get());

    // Two specs: the configured main window first, then the prompt.
    auto record = backend_->record();
    ASSERT_EQ(record.specs.size(), 2u);
    const auto& main = record.specs[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "https://app.example.com/index.html");
    EXPECT_EQ(main.size, (LogicalSize{777, 777}));
    EXPECT_EQ(main.minSize, (LogicalSize{439, 475}));
    EXPECT_TRUE(main.transparent);
    EXPECT_EQ(main.titleBarStyle, TitleBarStyle::transparent);
    EXPECT_EQ(main.iconRgba.size(), 4096u);
    const auto& prompt = record.specs[1];
    EXPECT_EQ(prompt.url, "https://app.example.com/prompts/upcoming");
    // Every option set on the builder reaches the spec, the false ones and the true ones.
    EXPECT_FALSE(prompt.resizable || prompt.minimizable || prompt.maximizable || prompt.visible ||
                 prompt.clipboard);
    EXPECT_TRUE(prompt.transparent && prompt.focus && prompt.acceptFirstMouse &&
                prompt.fileDropEnabled);

    // On the main thread: size, place, show; the monitor as the backend knows it.
    backend_->setMonitors({Monitor{"m", {0, -1080}, {2560, 1440}, 1.25}});
    // Inside onMain the window calls succeed, and the monitor reported is the one set on the
    // backend, with its scale factor.
    backend_->onMain([&] {
        auto w = *handle_.getWindow("meeting_prompt");
        ASSERT_TRUE(w.setSize({439, 120}));
        ASSERT_TRUE(w.setPosition({1961, -1018}));
        ASSERT_TRUE(w.show());
        EXPECT_EQ(*w.outerPosition(), (PhysicalPosition{1961, -1018}));
        EXPECT_TRUE(*w.isVisible());
        EXPECT_EQ(w.currentMonitor()->value().scaleFactor, 1.25);
        EXPECT_TRUE(w.nativeWindow());
    });
    // With no monitors, currentMonitor succeeds with an empty value instead of failing.
    backend_->setMonitors({});
    backend_->onMain(
        [&] { EXPECT_EQ(*handle_.getWindow("meeting_prompt")->currentMonitor(), std::nullopt); });

    // Destroy from a worker: queued, returns at once; then the label is free.
    std::thread([&] { ASSERT_TRUE(handle_.getWindow("meeting_prompt")->destroy()); }).join();
    // Two empty closures let the loop run the queued destroy before the checks.
    backend_->onMain([] {});
    backend_->onMain([] {});
    EXPECT_FALSE(handle_.getWindow("meeting_prompt"));
    EXPECT_EQ(backend_->record().destroyed, std::vector<std::string>{"meeting_prompt"});
    // The freed label can be used again.
    EXPECT_TRUE(WebviewWindowBuilder(handle_, "meeting_prompt", "/prompts/upcoming").build());
}

TEST_F(ShellBridge, ClosingCanBeCancelledByAWindowListener) {
    ShellBuilder builder;
    // The listener hides main and cancels its close; any other window closes.
    builder.onWindowEvent([](const ShellWindow& window, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::closeRequested && window.label() == "main") {
            (void)window.handle().hide();
            event.closeRequest.preventClose();
        }
    });
    addPlugins(builder, &logs_, &logMutex_);
    start(std::move(builder));
    ASSERT_TRUE(WebviewWindowBuilder(handle_, "meeting_prompt", "/prompts/upcoming").build());
    // Simulated user close requests for both windows.
    backend_->userCloses("main");
    backend_->userCloses("meeting_prompt");
    backend_->onMain([] {});
    backend_->onMain([] {});
    EXPECT_TRUE(handle_.getWindow("main"));
    EXPECT_FALSE(handle_.getWindow("meeting_prompt"));
    // Only main was hidden, and only once.
    EXPECT_EQ(backend_->record().hides, 1);
    int closeRequests = 0;
    for (const auto& e : runEvents())
        if (e.kind == RunEvent::Kind::windowEvent &&
            e.windowEvent.kind == WindowEvent::Kind::closeRequested)
            ++closeRequests;
    // Both close requests are raised as run events, the cancelled one too.
    EXPECT_EQ(closeRequests, 2);
}

TEST_F(ShellBridge, RunEventsReadyUrlsReopen) {
    startDefault();
    // Only the two strings that parse as URLs are raised, and the host of the second is given in
    // lower case.
    backend_->handOverUrls({"zephandor://meeting/1", "not a url", "https://App.example.com/x"});
    // The relaunch raises reopen and shows a window once.
    backend_->relaunch();
    backend_->onMain([] {});
    auto events = runEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, RunEvent::Kind::ready);
    EXPECT_EQ(events[1].kind, RunEvent::Kind::openedUrls);
    EXPECT_EQ(events[1].urls,
              (std::vector<std::string>{"zephandor://meeting/1", "https://app.example.com/x"}));
    EXPECT_EQ(events[2].kind, RunEvent::Kind::reopen);
    EXPECT_EQ(backend_->record().shows, 1);
}

TEST_F(ShellBridge, RestartGoesThroughTheInstallLocationAndTheQueueEndsWithTheLoop) {
    startDefault();
    auto page = backend_->openDocument("main", kRemote);
    // The page's restart call is answered ok, then the loop ends.
    auto restart = backend_->call(page, "plugin:process|restart");
    ASSERT_TRUE(restart);
    EXPECT_TRUE(restart->ok);
    loop_.join();
    auto record = backend_->record();
    ASSERT_EQ(record.restarts.size(), 1u);
    // The restart runs the install location.
    EXPECT_EQ(record.restarts[0].first, "/opt/zephandor/zephandor");
    EXPECT_EQ(handle_.installLocation(), "/opt/zephandor/zephandor");
    // Once the loop has ended, posting to the main thread and emitting both fail.
    auto late = handle_.runOnMainThread([] {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().description, "the event loop has ended");
    EXPECT_FALSE(handle_.emit("e", 1));
}

TEST_F(ShellBridge, TheLogFilterIsOffUntilTheLogPluginIsSetUp) {
    LevelFilter seenByEarlierPlugin = LevelFilter::trace;
    // Probe is added before the log plugins, so its setup reads the level before they have set it.
    class Probe : public Plugin {
      public:
        explicit Probe(LevelFilter* seen) : seen_(seen) {}
        std::string name() const override { return "probe"; }
        Result<void> setup(ShellHandle& handle) override {
            *seen_ = handle.logLevel();
            return {};
        }
        bool handle(const std::string&, Invoke&) override { return false; }
        LevelFilter* seen_;
    };
    ShellBuilder builder;
    builder.plugin(std::make_unique<Probe>(&seenByEarlierPlugin));
    addPlugins(builder, &logs_, &logMutex_);
    start(std::move(builder));
    // The level is off before the log plugin's setup and debug after it; trace is finer than
    // debug, so it stays disabled.
    EXPECT_EQ(seenByEarlierPlugin, LevelFilter::off);
    EXPECT_EQ(handle_.logLevel(), LevelFilter::debug);
    EXPECT_TRUE(handle_.logEnabled(LevelFilter::debug));
    EXPECT_FALSE(handle_.logEnabled(LevelFilter::trace));
}

TEST_F(ShellBridge, TheSetupHookSeesMainAndItsFailureEndsTheProgram) {
    bool sawMain = false;
    ShellBuilder builder;
    // The setup hook runs once main exists; its failure ends the loop, and the fixture records it
    // prefixed with the setup failure text.
    builder.setup([&](ShellHandle& handle) -> Result<void> {
        sawMain = handle.getWindow("main").has_value() && handle.getWindow("main")->exists();
        return failure(shellError("boom"));
    });
    start(std::move(builder));
    loop_.join();
    EXPECT_TRUE(sawMain);
    EXPECT_EQ(failure_, "Failed to setup app: boom");
}

TEST(ShellBuild, FailuresHaveADebugForm) {
    class Failing : public Plugin {
      public:
        std::string name() const override { return "failing"; }
        Result<void> setup(ShellHandle&) override { return failure(shellError("no luck")); }
        bool handle(const std::string&, Invoke&) override { return false; }
    };
    ShellBuilder builder;
    builder.plugin(std::make_unique<Failing>());
    // build fails with the plugin's setup error, whose debug form names the plugin and the
    // message.
    auto built = builder.build(generatedContext(false), std::make_unique<HeadlessBackend>());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().debug(), "PluginSetup { plugin: \"failing\", message: \"no luck\" }");

    ShellBuilder twice;
    // Adding the same plugin twice fails the build with kind duplicatePlugin.
    twice.plugin(makeOsPlugin()).plugin(makeOsPlugin());
    auto duplicate = twice.build(generatedContext(false), std::make_unique<HeadlessBackend>());
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, BuildError::Kind::duplicatePlugin);
}

TEST(ShellRuntime, SpawnsAndWaitsWithoutHoldingTheCaller) {
    std::promise<std::thread::id> ran;
    auto start = std::chrono::steady_clock::now();
    // The task runs on another thread, no sooner than 50 ms after it was spawned.
    AsyncRuntime::shared().spawnAfter(std::chrono::milliseconds(50),
                                      [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    std::promise<void> blocking;
    // A blocking task runs as well, and the shared runtime has at least two threads.
    AsyncRuntime::shared().spawnBlocking([&] { blocking.set_value(); });
    EXPECT_EQ(blocking.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_GE(AsyncRuntime::shared().threads(), 2u);
}

}  // namespace
}  // namespace platform::shell::test

namespace platform::shell::test {
namespace {

TEST_F(ShellBridge, AColdStartThroughALinkRaisesItsUrlsBeforeTheWindowsExist) {
    bool mainExisted = true;
    ShellBuilder builder;
    auto backend = std::make_unique<HeadlessBackend>();
    // The app is launched as if by a link, with one valid URL and one string that is not a URL.
    backend->launchWithUrls({"zephandor://join/1", "::"});
    // A plain pointer is kept before ownership moves into build.
    backend_ = backend.get();
    auto built = builder.build(generatedContext(false), std::move(backend));
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    loop_ = std::thread([this, &mainExisted] {
        // The run callback records opened URLs and whether main existed when they were raised.
        app_->run([&](const ShellHandle& handle, const RunEvent& event) {
            if (event.kind == RunEvent::Kind::openedUrls) {
                mainExisted = handle.getWindow("main").has_value();
                std::lock_guard lock(eventsMutex_);
                runEvents_.push_back(event);
            }
        });
    });
    ASSERT_TRUE(backend_->waitUntilRunning());
    backend_->onMain([] {});
    auto events = runEvents();
    // Only the valid URL is raised, and before main is created.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].urls, std::vector<std::string>{"zephandor://join/1"});
    EXPECT_FALSE(mainExisted);
    // This test builds its own app, so it ends the loop itself.
    backend_->exit(0);
    loop_.join();
}

TEST_F(ShellBridge, TheMainWindowKeepsItsMinimumSize) {
    startDefault();
    auto page = backend_->openDocument("main", kRemote);
    // A request for 100 by 100 logical leaves main at its minimum size of 439 by 475.
    ASSERT_TRUE(backend_
                    ->call(page, "plugin:window|set_size",
                           Json{{"value", {{"type", "Logical"}, {"width", 100}, {"height", 100}}}})
                    ->ok);
    EXPECT_EQ(backend_->call(page, "plugin:window|inner_size")->value,
              (Json{{"width", 439}, {"height", 475}}));
}

TEST_F(ShellBridge, ACallFromAWebviewWithoutItsWindowIsNotAWebviewWindow) {
    startDefault([](Invoke& call) {
        if (call.command != "show_app")
            return false;
        auto window = call.webviewWindow();
        if (!window)
            call.answerer.reject(window.error().description);
        else
            call.answerer.resolve(nullptr);
        return true;
    });
    auto mainPage = backend_->openDocument("main", kRemote);
    EXPECT_TRUE(backend_->call(mainPage, "show_app")->ok);
    // The prompt's page speaks while its window is already gone.
    auto promptPage = backend_->openDocument("meeting_prompt", kRemote);
    // The prompt page exists but no window with its label does, so webviewWindow fails and the
    // handler rejects with its description.
    auto reply = backend_->call(promptPage, "show_app");
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, "current webview is not a WebviewWindow");
}

TEST_F(ShellBridge, TheNativeLayersMainQueueRunsOnTheLoop) {
    ShellBuilder builder;
    auto backend = std::make_unique<HeadlessBackend>();
    // With the hook enabled, work posted to the main dispatch queue is expected to run on the loop
    // thread.
    backend->installDispatchHook(true);
    backend_ = backend.get();
    auto built = builder.build(generatedContext(false), std::move(backend));
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    handle_ = app_->handle();
    loop_ = std::thread([this] { app_->run(); });
    ASSERT_TRUE(backend_->waitUntilRunning());
    // The loop counts as running a moment before it installs its hook, and it
    // installs it before it runs what is posted to it: once this has run, the
    // main queue is the loop's.
    backend_->onMain([] {});
    std::promise<bool> onLoop;
    // isMainThread inside the block tells whether it ran on the loop.
    platform::dispatch::Queue::main()->async([&] { onLoop.set_value(handle_.isMainThread()); });
    auto future = onLoop.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace platform::shell::test

namespace platform::shell::test {
namespace {

TEST_F(ShellBridge, EmissionsOfSeveralThreadsReachEveryListenerInOneOrder) {
    startDefault();
    auto first = backend_->openDocument("main", kRemote);
    auto second = backend_->openDocument("meeting_prompt", kRemote);
    ASSERT_TRUE(
        backend_->call(first, "plugin:event|listen", Json{{"event", "n"}, {"handler", 1}})->ok);
    ASSERT_TRUE(
        backend_->call(second, "plugin:event|listen", Json{{"event", "n"}, {"handler", 2}})->ok);
    // Four threads of 100 emissions each; the payload t*1000+i names thread and index, so thread
    // 2's fifth emission is 2004.
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    // Half of them emit payloads they have written as JSON text themselves.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int n = t * 1000 + i;
                // Odd threads pass JSON text they wrote themselves, even threads pass a value.
                ASSERT_TRUE(t % 2 ? handle_.emitJsonText("n", std::to_string(n))
                                  : handle_.emit("n", n));
            }
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(backend_->waitForDeliveries(2 * kThreads * kEach));
    std::vector<int> seenByFirst, seenBySecond;
    for (const auto& d : backend_->deliveries())
        (d.document == first ? seenByFirst : seenBySecond)
            .push_back(d.event.at("payload").get<int>());
    // Both pages must see the same interleaving of all threads.
    EXPECT_EQ(seenByFirst, seenBySecond);
    // Each thread's own emissions keep their order.
    for (int t = 0; t < kThreads; ++t) {
        // Scanning in delivery order, each thread's indices must rise and end at 99.
        int last = -1;
        for (int v : seenByFirst)
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
        EXPECT_EQ(last, kEach - 1);
    }
}

TEST_F(ShellBridge, AFailedLaunchIsTheOpenersRejection) {
    startDefault();
    // The next attempt to open a URI fails with this reason.
    backend_->failOpenUri("no handler for the scheme");
    auto page = backend_->openDocument("main", kRemote);
    auto reply =
        backend_->call(page, "plugin:shell|open", Json{{"path", "mailto:someone@example.com"}});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    // The failure text goes back to the page unchanged as the rejection.
    EXPECT_EQ(reply->value, "no handler for the scheme");
}

}  // namespace
}  // namespace platform::shell::test

namespace platform::shell::test {
namespace {

// Failures that no caller hears: the configured window, a queued creation and
// a queued restart. Each reaches the reporter once and nothing goes to
// standard error.
TEST(ShellErrors, FailuresWithoutACallerGoToTheReporterOnce) {
    auto backend = std::make_unique<HeadlessBackend>();
    auto* fake = backend.get();
    // The configured main window's creation fails, and so does any restart.
    fake->failNextCreate("no display");
    fake->failRestart("no such program");
    ShellBuilder builder;
    builder.installLocation("/opt/zephandor/zephandor");
    auto app = builder.build(generatedContext(false), std::move(backend));
    ASSERT_TRUE(app) << app.error().debug();
    const ShellHandle handle = app->handle();
    std::mutex mutex;
    std::vector<std::string> reported;
    handle.setErrorReporter([&](const std::string& message) {
        std::lock_guard lock(mutex);
        reported.push_back(message);
    });
    // Standard error is captured to check the failures are not printed as well.
    testing::internal::CaptureStderr();
    std::thread loop([&] { app->run(); });
    ASSERT_TRUE(fake->waitUntilRunning());
    fake->onMain([] {});
    // The next creation fails too, but only on the loop, after build has already returned here.
    fake->failNextCreate("out of memory");
    // From this thread the creation is queued: the caller has its window.
    EXPECT_TRUE(WebviewWindowBuilder(handle, "later", "/").build());
    // The restart is queued; its failure has no caller and goes only to the reporter.
    handle.restart();
    fake->onMain([] {});
    fake->exit(0);
    loop.join();
    const std::string errors = testing::internal::GetCapturedStderr();
    // Each failure is reported exactly once, in the order it happened.
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "The window \"main\" could not be created: no display",
                            "Creating the window \"later\" failed: out of memory",
                            "Restarting /opt/zephandor/zephandor failed: no such program"}));
    // No text tagged shell: reached standard error.
    EXPECT_EQ(errors.find("shell:"), std::string::npos) << errors;
}

}  // namespace
}  // namespace platform::shell::test
