/*
 * Tests how a FrameworkLogHandler hands records to the loggers added to a LogFramework. Errors,
 * and records whose log-synchronous metadata is true, must be processed by every logger before the
 * logging call returns. Lower levels are queued and are guaranteed there only after a flush. Test
 * loggers built on RecordingLogger slow down, block, throw or log again from inside log, to expose
 * ordering, blocking and failure isolation. Each test builds its own Harness, so framework state
 * never carries between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLogger.hpp"
#include "ZPInstrumentation/AppLogger.hpp"
#include "ZPInstrumentation/LogFramework.hpp"

namespace {

using namespace ZPInstrumentation;
using zp::test::MessageOnlyFormatter;
using zp::test::RecordingLogger;
using namespace std::chrono_literals;

// Bounds the wait on a logging call that should return promptly; reaching it means the call
// blocked.
constexpr auto kDeadline = 10s;

// Slow enough that a record handed over asynchronously would not yet be there
// when the logging call returns.
class SlowLogger : public RecordingLogger {
  public:
    void log(const LogMessage& message) override {
        std::this_thread::sleep_for(20ms);
        RecordingLogger::log(message);
    }
};

// Holds its first record until the test opens the gate.
class GateLogger : public RecordingLogger {
  public:
    void log(const LogMessage& message) override {
        // A promise's future can be fetched only once, so each test sends exactly one record
        // through this logger.
        gate.get_future().wait();
        RecordingLogger::log(message);
    }
    std::promise<void> gate;
};

// Fails on every record, so the test can check that the failure stays with this logger.
class ThrowingLogger : public FrameworkLogger {
  public:
    void log(const LogMessage&) override { throw std::runtime_error("disk on fire"); }
};

struct Harness {
    // Info is the loggers' default level and error is the level from which delivery is
    // synchronous. The last argument is the metadata key that asks for synchronous delivery.
    std::shared_ptr<LogFramework> framework = std::make_shared<LogFramework>();
    Logger logger{"Test", std::make_shared<FrameworkLogHandler>(framework, Level::info,
                                                                Level::error, "log-synchronous")};
};

TEST(Delivery, ErrorHasReachedEveryLoggerWhenTheCallReturns) {
    Harness setup;
    auto first = std::make_shared<SlowLogger>();
    auto second = std::make_shared<SlowLogger>();
    setup.framework->add(first);
    setup.framework->add(second);

    // There is no flush: each slow logger sleeps 20 ms, yet both must hold the line when the call
    // returns.
    ZP_LOG_ERROR(setup.logger, "Failed", {{"error", "boom"}});
    EXPECT_EQ(first->lines(), std::vector<std::string>{"Failed"});
    EXPECT_EQ(second->lines(), std::vector<std::string>{"Failed"});
    // Processed on the logger's own queue, not on the logging thread.
    EXPECT_NE(first->threads().at(0), std::this_thread::get_id());

    // Info would normally be queued; the key set to true makes this call wait like an error.
    ZP_LOG_INFO(setup.logger, "Asked", {{"log-synchronous", true}});
    EXPECT_EQ(first->lines().size(), 2u);
    EXPECT_EQ(second->lines().size(), 2u);
}

TEST(Delivery, InfoIsQueuedWhileTheLoggerIsBusy) {
    Harness setup;
    auto gated = std::make_shared<GateLogger>();
    setup.framework->add(gated);

    // Logged from another thread, so a call that blocks is caught by the deadline instead of
    // hanging the test.
    auto call = std::async(std::launch::async, [&] { ZP_LOG_INFO(setup.logger, "Queued"); });
    ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(gated->lines().empty());
    // The gate is opened before flushing so the queued record can be processed while flush drains
    // the queue.
    gated->gate.set_value();
    setup.framework->flush();
    EXPECT_EQ(gated->lines(), std::vector<std::string>{"Queued"});
}

TEST(Delivery, EveryLoggerSeesOneOrderUnderConcurrentLogging) {
    Harness setup;
    auto first = std::make_shared<RecordingLogger>();
    auto second = std::make_shared<RecordingLogger>();
    setup.framework->add(first);
    setup.framework->add(second);

    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    // 8 threads each log 300 records, 2400 lines in total. Every 50th record per thread, at i = 0,
    // 50, …, 250, is an error and so synchronous, which gives six per thread.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                // Some synchronous records in between must not reorder anything.
                if (i % 50 == 0) {
                    ZP_LOG_ERROR(setup.logger, std::to_string(t) + ":" + std::to_string(i));
                } else {
                    ZP_LOG_INFO(setup.logger, std::to_string(t) + ":" + std::to_string(i));
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    setup.framework->flush();

    auto lines = first->lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
    // Both loggers must see the same global order, not merely the same lines.
    EXPECT_EQ(second->lines(), lines);
    // next[t] holds the index expected next from thread t, so any reordering within one thread
    // fails the assertion.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        auto colon = line.find(':');
        int t = std::stoi(line.substr(0, colon));
        int i = std::stoi(line.substr(colon + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ++next[t];
    }
}

TEST(Delivery, CallbackLoggerWithoutOnMessageDropsOnlyItsLine) {
    Harness setup;
    auto callback = std::make_shared<CallbackLogger>();
    callback->setLogFormatter(std::make_shared<MessageOnlyFormatter>());
    auto other = std::make_shared<RecordingLogger>();
    setup.framework->add(callback);
    setup.framework->add(other);

    // With no callback set, the CallbackLogger drops its line while the other logger still
    // receives it.
    AppLogger::setOnMessage(nullptr);
    ZP_LOG_ERROR(setup.logger, "Unheard");
    EXPECT_EQ(other->lines(), std::vector<std::string>{"Unheard"});

    std::vector<std::string> heard;
    std::thread::id callbackThread;
    AppLogger::setOnMessage([&](const std::string& line) {
        heard.push_back(line);
        callbackThread = std::this_thread::get_id();
    });
    ZP_LOG_ERROR(setup.logger, "Heard");
    EXPECT_EQ(heard, std::vector<std::string>{"Heard"});
    // The callback runs on the logger's own queue thread, not on the thread that logged.
    EXPECT_NE(callbackThread, std::this_thread::get_id());

    // Without a formatter the callback logger produces no line. heard stays at one entry while the
    // recording logger reaches three lines.
    callback->setLogFormatter(nullptr);
    ZP_LOG_ERROR(setup.logger, "Unformatted");
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(other->lines().size(), 3u);
    AppLogger::setOnMessage(nullptr);
}

TEST(Delivery, AThrowingLoggerLosesOnlyItsOwnLines) {
    Harness setup;
    // The throwing logger is added first, yet the second logger still receives both the
    // synchronous and the queued line.
    setup.framework->add(std::make_shared<ThrowingLogger>());
    auto other = std::make_shared<RecordingLogger>();
    setup.framework->add(other);
    ZP_LOG_ERROR(setup.logger, "One");
    ZP_LOG_INFO(setup.logger, "Two");
    setup.framework->flush();
    EXPECT_EQ(other->lines(), (std::vector<std::string>{"One", "Two"}));
}

TEST(Delivery, AnErrorLoggedFromInsideALoggerDoesNotWaitForItself) {
    Harness setup;
    // Logs an error from inside its own log call. If that inner error waited for the queue now
    // running it, the outer call would never return.
    struct Reentrant : RecordingLogger {
        const Logger* logger = nullptr;
        void log(const LogMessage& message) override {
            RecordingLogger::log(message);
            if (message.message == "Outer")
                ZP_LOG_ERROR(*logger, "Inner");
        }
    };
    auto reentrant = std::make_shared<Reentrant>();
    reentrant->logger = &setup.logger;
    setup.framework->add(reentrant);

    auto call = std::async(std::launch::async, [&] { ZP_LOG_ERROR(setup.logger, "Outer"); });
    ASSERT_EQ(call.wait_for(kDeadline), std::future_status::ready);
    setup.framework->flush();
    EXPECT_EQ(reentrant->lines(), (std::vector<std::string>{"Outer", "Inner"}));
}

TEST(Delivery, ShutdownDeliversWhatIsQueuedAndDropsTheRest) {
    auto recording = std::make_shared<RecordingLogger>();
    {
        Harness setup;
        setup.framework->add(recording);
        for (int i = 0; i < 100; ++i)
            ZP_LOG_INFO(setup.logger, "Queued");
        // Shutdown must hand all 100 queued records over before it returns. The later error and
        // the Harness destruction must add nothing.
        setup.framework->shutdown();
        EXPECT_EQ(recording->lines().size(), 100u);
        ZP_LOG_ERROR(setup.logger, "Late");
    }
    EXPECT_EQ(recording->lines().size(), 100u);
}

}  // namespace
