/*
 * Tests the logging front end. It covers per-file loggers from ZP_FILE_LOGGER and createLogger,
 * and the ZP_LOG macros that capture the call site and skip building their arguments below the
 * logger's level. It also covers the error helpers, sourceModule, and the rule by which
 * FrameworkLogHandler decides that a record is delivered synchronously. RecordingHandler takes the
 * place of a real handler and keeps each LogRecord, so tests can inspect exactly what a macro
 * built.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZPInstrumentation/LogFramework.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "support/CaseName.hpp"

// Defines fileLogger() for this file at global scope. The first test expects its label to be the
// file's base name and every call to return the same object.
ZP_FILE_LOGGER(fileLogger)

namespace {

using namespace ZPInstrumentation;

TEST(FrontEnd, EachFileHasOneLoggerNamedAfterIt) {
    EXPECT_EQ(fileLogger().label(), "FrontEndTests");
    EXPECT_EQ(fileLogger().logLevel(), Level::info);
    EXPECT_EQ(&fileLogger(), &fileLogger());
}

class RecordingHandler : public LogHandler {
  public:
    // A Logger built on this handler starts at this level, which is why trace and debug records
    // never reach it.
    Level defaultLevel() const override { return Level::info; }
    void log(LogRecord record) override {
        std::lock_guard lock(mutex);
        records.push_back(std::move(record));
    }
    std::mutex mutex;
    std::vector<LogRecord> records;
};

struct CreateCase {
    const char* what;
    const char* path;
    std::optional<Level> level;
    const char* label;
    Level expected;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.what;
}

class CreateLogger : public testing::TestWithParam<CreateCase> {};

// The label is the base name without its last extension. A missing, trace or debug level yields
// info, while notice, warning and critical are kept.
TEST_P(CreateLogger, LabelIsBaseNameAndLevelAtLeastNotice) {
    const CreateCase& c = GetParam();
    Logger logger = createLogger(c.path, c.level);
    EXPECT_EQ(logger.label(), c.label);
    EXPECT_EQ(logger.logLevel(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Loggers, CreateLogger,
    testing::Values(
        CreateCase{"no level", "/src/native/ZPAudio/AudioEngine.cpp", std::nullopt, "AudioEngine",
                   Level::info},
        CreateCase{"trace", "/src/AudioEngine.cpp", Level::trace, "AudioEngine", Level::info},
        CreateCase{"debug", "/src/AudioEngine.cpp", Level::debug, "AudioEngine", Level::info},
        CreateCase{"notice", "/src/AudioEngine.cpp", Level::notice, "AudioEngine", Level::notice},
        CreateCase{"warning", "/src/AudioEngine.cpp", Level::warning, "AudioEngine",
                   Level::warning},
        CreateCase{"critical", "/src/AudioEngine.cpp", Level::critical, "AudioEngine",
                   Level::critical},
        CreateCase{"only the last extension goes", "/src/Audio.Engine.mm", std::nullopt,
                   "Audio.Engine", Level::info},
        CreateCase{"no folder and no extension", "AudioEngine", std::nullopt, "AudioEngine",
                   Level::info}),
    zp::test::NameFromWhat());

// Counts how often macro arguments are evaluated, to show whether a filtered call built anything.
int evaluations = 0;
std::string counted(const char* text) {
    ++evaluations;
    return text;
}

// Trace and debug sit below info, so neither the message nor the metadata expressions run. At info
// both run, which gives 2.
TEST(FrontEnd, RecordsBelowTheLevelBuildNothing) {
    auto handler = std::make_shared<RecordingHandler>();
    Logger logger("Test", handler);
    evaluations = 0;
    ZP_LOG_TRACE(logger, counted("t"), {{"k", counted("v")}});
    ZP_LOG_DEBUG(logger, counted("d"));
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(handler->records.empty());

    ZP_LOG_INFO(logger, counted("i"), {{"k", counted("v")}});
    EXPECT_EQ(evaluations, 2);
    ASSERT_EQ(handler->records.size(), 1u);
}

TEST(FrontEnd, CapturesTheCallSiteAndTheCallsMetadata) {
    auto handler = std::make_shared<RecordingHandler>();
    Logger logger("Test", handler);
    // The macro sits on the next line, so its recorded line must be this one plus one.
    unsigned line = __LINE__ + 1;
    ZP_LOG_WARNING(logger, "Stopped", {{"state", 3}});
    // Without a metadata argument the record holds no metadata at all, not an empty Metadata.
    ZP_LOG_NOTICE(logger, "Plain");
    ASSERT_EQ(handler->records.size(), 2u);
    const LogRecord& record = handler->records[0];
    EXPECT_EQ(record.level, Level::warning);
    EXPECT_EQ(record.message, "Stopped");
    EXPECT_EQ(record.location.file, __FILE__);
    EXPECT_EQ(fileBaseName(record.location.file), "FrontEndTests");
    EXPECT_EQ(record.location.function, "TestBody");
    EXPECT_EQ(record.location.line, line);
    EXPECT_EQ(record.metadata, (Metadata{{"state", 3}}));
    EXPECT_FALSE(handler->records[1].metadata.has_value());
}

TEST(FrontEnd, ErrorAdditionsLogAtErrorWithTheErrorsDescription) {
    auto handler = std::make_shared<RecordingHandler>();
    Logger logger("Test", handler);
    // An error value adds its description under the key error. The assertion variant records only
    // the metadata passed to it.
    ZP_LOG_ERROR_VALUE(logger, "Start failed",
                       (platform::Error{"SCStreamErrorDomain", -3815, "No source", {}, {}}));
    ZP_LOG_ERROR_VALUE(logger, "Threw", std::runtime_error("bad state"));
    ZP_LOG_ERROR_WITH_ASSERTION(logger, "Broken", {{"inputs", 2}});
    ZP_LOG_ERROR_WITH_ASSERTION(logger, "Bare");
    ASSERT_EQ(handler->records.size(), 4u);
    EXPECT_EQ(handler->records[0].level, Level::error);
    EXPECT_EQ(handler->records[0].metadata, (Metadata{{"error", "No source"}}));
    EXPECT_EQ(handler->records[1].metadata, (Metadata{{"error", "bad state"}}));
    EXPECT_EQ(handler->records[2].metadata, (Metadata{{"inputs", 2}}));
    EXPECT_FALSE(handler->records[3].metadata.has_value());

    // Raising the level to critical filters both error helpers, so the count stays at four.
    logger.setLogLevel(Level::critical);
    ZP_LOG_ERROR_WITH_ASSERTION(logger, "Filtered");
    ZP_LOG_ERROR_VALUE(logger, "Filtered", std::runtime_error("x"));
    EXPECT_EQ(handler->records.size(), 4u);
}

TEST(FrontEnd, SourceIsTheModuleFolderOrNotApplicable) {
    // The folder directly above the file names the module; a bare file name has no folder and
    // yields n/a.
    EXPECT_EQ(sourceModule("/work/native/ZPCore/ThreadSafe.cpp"), "ZPCore");
    EXPECT_EQ(sourceModule("ZPCore/ThreadSafe.cpp"), "ZPCore");
    EXPECT_EQ(sourceModule("ThreadSafe.cpp"), "n/a");
}

struct SyncCase {
    const char* what;
    Level level;
    std::optional<Metadata> metadata;
    bool synchronous;
};

void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.what;
}

class SynchronousDelivery : public testing::TestWithParam<SyncCase> {};

TEST_P(SynchronousDelivery, AsOfErrorOrWhenAsked) {
    // The framework is null here, and the test only asks isSynchronous about each record.
    FrameworkLogHandler handler(nullptr, Level::info, Level::error, "log-synchronous");
    LogRecord record;
    record.level = GetParam().level;
    record.metadata = GetParam().metadata;
    EXPECT_EQ(handler.isSynchronous(record), GetParam().synchronous);
}

// Error and critical are synchronous, as is the Boolean true under log-synchronous. The Boolean
// false or the text "true" leave a record queued.
INSTANTIATE_TEST_SUITE_P(Records, SynchronousDelivery,
                         testing::Values(SyncCase{"info", Level::info, std::nullopt, false},
                                         SyncCase{"warning", Level::warning, Metadata{{"state", 1}},
                                                  false},
                                         SyncCase{"error", Level::error, std::nullopt, true},
                                         SyncCase{"critical", Level::critical, std::nullopt, true},
                                         SyncCase{"asked with true", Level::info,
                                                  Metadata{{"log-synchronous", true}}, true},
                                         SyncCase{"asked with false", Level::info,
                                                  Metadata{{"log-synchronous", false}}, false},
                                         SyncCase{"text true is no Boolean", Level::debug,
                                                  Metadata{{"log-synchronous", "true"}}, false}),
                         zp::test::NameFromWhat());

}  // namespace
