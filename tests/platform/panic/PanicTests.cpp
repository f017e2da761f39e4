/*
 * Exercises the process-wide panic hook and the failures that reach it. setHook and takeHook
 * install and remove one shared hook; panic runs it, then throws Unwinding carrying the message
 * and call site; capture turns any exception_ptr into such an Unwinding; start maps an entry
 * function's outcome to an exit status. The fixture resets the hook after every test, so no test
 * inherits another's hook.
 */
#include "platform/panic/Panic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace panic = platform::panic;

namespace {

// Each test leaves the default printer installed, as it found it.
class PanicTest : public ::testing::Test {
  protected:
    void TearDown() override { panic::setHook({}); }
};

TEST_F(PanicTest, HooksChainInOrderBeforeTheUnwind) {
    std::vector<std::string> calls;
    panic::setHook(
        [&](const panic::PanicInfo& info) { calls.push_back("capture:" + info.message); });
    // takeHook removes the capture hook and returns it, so the new hook can call it; the expected
    // order, ours then capture then unwound, shows that both hooks run before the throw.
    auto previous = panic::takeHook();
    panic::setHook([&, previous](const panic::PanicInfo& info) {
        calls.push_back("ours:" + info.message);
        previous(info);
    });
    // __LINE__ + 2 is the line of the panic::panic call, which is where the location must point.
    const auto line = __LINE__ + 2;
    try {
        panic::panic("boom");
        FAIL() << "panic returned";
    } catch (const panic::Unwinding& unwinding) {
        calls.push_back("unwound");
        EXPECT_EQ(unwinding.info().message, "boom");
        EXPECT_NE(unwinding.info().location.file.find("PanicTests.cpp"), std::string::npos);
        EXPECT_EQ(unwinding.info().location.line, line);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"ours:boom", "capture:boom", "unwound"}));
}

TEST_F(PanicTest, AnExceptionCaughtAtABoundaryRunsTheHooksOnce) {
    int calls = 0;
    std::string message;
    panic::setHook([&](const panic::PanicInfo& info) {
        ++calls;
        message = info.message;
    });
    // A non-panic exception gets the text "uncaught exception: " plus its what(); the returned
    // pointer holds an Unwinding, and passing it in again returns it without rerunning the hooks.
    auto passedOn = panic::capture(std::make_exception_ptr(std::runtime_error("disk full")));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(message, "uncaught exception: disk full");
    // Handed on through another boundary, the same failure does not run them again.
    EXPECT_EQ(panic::capture(passedOn), passedOn);
    EXPECT_EQ(calls, 1);
    try {
        std::rethrow_exception(passedOn);
    } catch (const panic::Unwinding& unwinding) {
        EXPECT_EQ(unwinding.info().message, "uncaught exception: disk full");
    }
}

void returns() {}
void panics() {
    panic::panic("from entry");
}
void throws() {
    throw std::logic_error("bad");
}
void throwsInt() {
    throw 7;
}

TEST_F(PanicTest, StartReturnsTheExitStatus) {
    int calls = 0;
    panic::setHook([&](const panic::PanicInfo&) { ++calls; });
    // An entry that returns gives status 0. A panic, a std::exception or even a thrown int gives
    // 101 and runs the hook once each, hence three calls.
    EXPECT_EQ(panic::start(returns), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(panic::start(panics), 101);
    EXPECT_EQ(panic::start(throws), 101);
    EXPECT_EQ(panic::start(throwsInt), 101);
    EXPECT_EQ(calls, 3);
}

TEST_F(PanicTest, DebugFormNamesEveryFieldAndEscapesTheMessage) {
    panic::PanicInfo info;
    info.message = "say \"hi\"\n";
    info.location = {"src/a.cpp", 12, 3};
    EXPECT_EQ(info.debug(),
              "PanicHookInfo { payload: Any { .. }, message: \"say \\\"hi\\\"\\n\", location: "
              "Location { file: "
              "\"src/a.cpp\", line: 12, col: 3 }, can_unwind: true, force_no_backtrace: false }");
}

TEST_F(PanicTest, DefaultPrinterWritesThreadLocationAndMessage) {
    testing::internal::CaptureStderr();
    // The default printer's output has the form "thread 'main' panicked at file:line:col:", then
    // the message on its own line.
    panic::defaultHook(panic::PanicInfo{"it broke", {"src/b.cpp", 4, 9}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "thread 'main' panicked at src/b.cpp:4:9:\nit broke\n");
}

TEST_F(PanicTest, TakeHookLeavesTheDefaultPrinter) {
    int calls = 0;
    panic::setHook([&](const panic::PanicInfo&) { ++calls; });
    // The taken hook can still be called directly, but the next panic reaches only the default
    // printer on stderr, so the counter stays at 1.
    auto taken = panic::takeHook();
    taken(panic::PanicInfo{});
    EXPECT_EQ(calls, 1);
    testing::internal::CaptureStderr();
    EXPECT_THROW(panic::panic("after take"), panic::Unwinding);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after take"), std::string::npos);
    EXPECT_EQ(calls, 1);
}

// EXPECT_DEATH runs the block in a child process, so the hook set there never reaches the other
// tests.
TEST(PanicDeathTest, APanicInsideTheHookAborts) {
    EXPECT_DEATH(
        {
            panic::setHook([](const panic::PanicInfo&) { panic::panic("again"); });
            panic::panic("first");
        },
        "panicked while processing panic");
}

}  // namespace
