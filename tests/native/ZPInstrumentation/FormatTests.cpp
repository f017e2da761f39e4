/*
 * Pins the exact text produced by the formatting helpers: file and console lines, level words,
 * circles and system-log priorities, the mapping from front-end Level to FrameworkLevel, file log
 * level parsing, metadata value text and timestamps. Most checks are tables of value-parameterised
 * cases. Each case carries a what string that serves both as its printed form and, through
 * NameFromWhat, as the test name. Every line case starts from one fixed sample message, so only
 * the varied fields change the expected text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ZPInstrumentation/AppLogger.hpp"
#include "ZPInstrumentation/Formatters.hpp"
#include "ZPInstrumentation/SystemLogger.hpp"
#include "support/CaseName.hpp"

#include <syslog.h>

namespace {

using namespace ZPInstrumentation;
using std::chrono::system_clock;

// 2024-05-01 13:45:09.750 UTC: the fraction must not round the seconds up.
system_clock::time_point sampleTime() {
    // The 750 ms fraction would carry the time to :10 if rounded; the expected text keeps :09.
    return system_clock::time_point(std::chrono::seconds(1714571109)) +
           std::chrono::milliseconds(750);
}

// File, line and message are fixed, while function and metadata are optional so cases can cover
// their absence.
LogMessage sample(FrameworkLevel level, std::optional<std::string_view> function,
                  std::optional<Metadata> metadata) {
    LogMessage message;
    message.message = "Stopped";
    message.level = level;
    message.file = "Recorder";
    message.function = function;
    message.line = 42;
    message.timestamp = sampleTime();
    message.metadata = std::move(metadata);
    return message;
}

enum class Format { file, console };

struct LineCase {
    const char* what;
    Format format;
    FrameworkLevel level;
    std::optional<std::string_view> function;
    std::optional<Metadata> metadata;
    const char* expected;
};

// gtest finds this overload when printing a failing parameter, and printing only what keeps the
// output short.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

class LineText : public testing::TestWithParam<LineCase> {};

// File lines begin with a UTC timestamp and a level word, and console lines with a level circle.
// Both continue with [file.function:line]: message, then the metadata in brackets when it is
// present.
TEST_P(LineText, IsComposedExactly) {
    const LineCase& c = GetParam();
    LogMessage message = sample(c.level, c.function, c.metadata);
    std::optional<std::string> line = c.format == Format::file
                                          ? FileLogFormatter().format(message)
                                          : ConsoleLogFormatter().format(message);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.expected);
}

// An absent function leaves [Recorder:42]. Absent metadata omits the brackets, while empty
// metadata gives []. Critical and notice pass through frameworkLevel, so they print as error and
// info.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineText,
    testing::Values(
        LineCase{"file warning with metadata", Format::file, FrameworkLevel::warning, "stop()",
                 Metadata{{"state", 3}},
                 "2024-05-01 13:45:09 +0000 WARNING [Recorder.stop():42]: Stopped [state=3]"},
        LineCase{"console warning with metadata", Format::console, FrameworkLevel::warning,
                 "stop()", Metadata{{"state", 3}},
                 "\U0001F7E1 [Recorder.stop():42]: Stopped [state=3]"},
        LineCase{"no metadata has no brackets", Format::file, FrameworkLevel::info, "stop",
                 std::nullopt, "2024-05-01 13:45:09 +0000 INFO [Recorder.stop:42]: Stopped"},
        LineCase{"empty metadata ends in empty brackets", Format::file, FrameworkLevel::info,
                 "stop", Metadata{},
                 "2024-05-01 13:45:09 +0000 INFO [Recorder.stop:42]: Stopped []"},
        LineCase{"absent function name", Format::console, FrameworkLevel::info, std::nullopt,
                 std::nullopt, "\U0001F535 [Recorder:42]: Stopped"},
        LineCase{"entries in the order given", Format::file, FrameworkLevel::error, "stop",
                 Metadata{{"device", "USB Mic"}, {"errorCode", -3815}, {"isSleeping", false}},
                 "2024-05-01 13:45:09 +0000 ERROR [Recorder.stop:42]: Stopped "
                 "[device=USB Mic errorCode=-3815 isSleeping=false]"},
        LineCase{"critical is error in the file", Format::file, frameworkLevel(Level::critical),
                 "stop", std::nullopt,
                 "2024-05-01 13:45:09 +0000 ERROR [Recorder.stop:42]: Stopped"},
        LineCase{"critical is red in the system log", Format::console,
                 frameworkLevel(Level::critical), "stop", std::nullopt,
                 "\U0001F534 [Recorder.stop:42]: Stopped"},
        LineCase{"notice is info in the file", Format::file, frameworkLevel(Level::notice), "stop",
                 std::nullopt, "2024-05-01 13:45:09 +0000 INFO [Recorder.stop:42]: Stopped"},
        LineCase{"notice is blue in the system log", Format::console, frameworkLevel(Level::notice),
                 "stop", std::nullopt, "\U0001F535 [Recorder.stop:42]: Stopped"}),
    zp::test::NameFromWhat());

// value is a raw FrameworkLevel number, so the table can hold values that name no level.
struct LevelTextCase {
    const char* what;
    std::uint32_t value;
    const char* word;
    const char* circle;
    int priority;
};

void PrintTo(const LevelTextCase& c, std::ostream* os) {
    *os << c.what;
}

class LevelText : public testing::TestWithParam<LevelTextCase> {};

TEST_P(LevelText, WordCircleAndPriority) {
    const LevelTextCase& c = GetParam();
    // The cast lets the table reach values with no enumerator, such as 2.
    auto level = static_cast<FrameworkLevel>(c.value);
    EXPECT_EQ(levelWord(level), c.word);
    EXPECT_EQ(levelCircle(level), c.circle);
    EXPECT_EQ(systemLogPriority(level), c.priority);
}

// The values 0, 1, 3, 7, 15, 31 and all bits set each have their own word and circle. An unlisted
// value such as 2 gets UNKNOWN. Off, all and unknown all map to LOG_NOTICE, and debug and verbose
// share LOG_DEBUG.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelText,
    testing::Values(LevelTextCase{"off", 0, "OFF", "\u26AB\uFE0F", LOG_NOTICE},
                    LevelTextCase{"error", 1, "ERROR", "\U0001F534", LOG_ERR},
                    LevelTextCase{"warning", 3, "WARNING", "\U0001F7E1", LOG_WARNING},
                    LevelTextCase{"info", 7, "INFO", "\U0001F535", LOG_INFO},
                    LevelTextCase{"debug", 15, "DEBUG", "\U0001F7E2", LOG_DEBUG},
                    LevelTextCase{"verbose", 31, "VERBOSE", "\U0001F7E3", LOG_DEBUG},
                    LevelTextCase{"all", 0xFFFFFFFFu, "ALL", "\u26AA\uFE0F", LOG_NOTICE},
                    LevelTextCase{"other value", 2, "UNKNOWN", "\U0001F7E4", LOG_NOTICE}),
    zp::test::NameFromWhat());

struct MappingCase {
    const char* what;
    Level level;
    FrameworkLevel framework;
};

void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << c.what;
}

class LevelMapping : public testing::TestWithParam<MappingCase> {};

// The framework has fewer levels than Level: notice folds into info, critical into error, and
// trace becomes verbose.
TEST_P(LevelMapping, FrontEndToFramework) {
    EXPECT_EQ(frameworkLevel(GetParam().level), GetParam().framework);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelMapping,
    testing::Values(MappingCase{"trace", Level::trace, FrameworkLevel::verbose},
                    MappingCase{"debug", Level::debug, FrameworkLevel::debug},
                    MappingCase{"info", Level::info, FrameworkLevel::info},
                    MappingCase{"notice", Level::notice, FrameworkLevel::info},
                    MappingCase{"warning", Level::warning, FrameworkLevel::warning},
                    MappingCase{"error", Level::error, FrameworkLevel::error},
                    MappingCase{"critical", Level::critical, FrameworkLevel::error}),
    zp::test::NameFromWhat());

struct FileLogLevelCase {
    const char* what;
    std::optional<std::string> name;
    Level level;
};

void PrintTo(const FileLogLevelCase& c, std::ostream* os) {
    *os << c.what;
}

class FileLogLevel : public testing::TestWithParam<FileLogLevelCase> {};

// Only exact lowercase names match. Capitals, trailing blanks, abbreviations, empty text and no
// value all fall back to info.
TEST_P(FileLogLevel, MatchesNamesExactly) {
    EXPECT_EQ(parseFileLogLevel(GetParam().name), GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileLogLevel,
    testing::Values(FileLogLevelCase{"trace", "trace", Level::trace},
                    FileLogLevelCase{"debug", "debug", Level::debug},
                    FileLogLevelCase{"info", "info", Level::info},
                    FileLogLevelCase{"notice", "notice", Level::notice},
                    FileLogLevelCase{"warning", "warning", Level::warning},
                    FileLogLevelCase{"error", "error", Level::error},
                    FileLogLevelCase{"critical", "critical", Level::critical},
                    FileLogLevelCase{"capital first letter", "Warning", Level::info},
                    FileLogLevelCase{"trailing blank", "warning ", Level::info},
                    FileLogLevelCase{"abbreviation", "warn", Level::info},
                    FileLogLevelCase{"empty", "", Level::info},
                    FileLogLevelCase{"none", std::nullopt, Level::info}),
    zp::test::NameFromWhat());

struct ValueCase {
    const char* what;
    MetadataValue value;
    const char* text;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.what;
}

class MetadataValueText : public testing::TestWithParam<ValueCase> {};

// Text is kept unchanged, and a whole double still shows .0. Array elements are quoted as text
// with inner quotes escaped, so the integer 2 prints as "2".
TEST_P(MetadataValueText, HasItsTextForm) {
    EXPECT_EQ(GetParam().value.text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MetadataValueText,
    testing::Values(ValueCase{"text unchanged", MetadataValue("a b=c [d]"), "a b=c [d]"},
                    ValueCase{"true", MetadataValue(true), "true"},
                    ValueCase{"negative integer", MetadataValue(-3815), "-3815"},
                    ValueCase{"largest unsigned",
                              MetadataValue(std::numeric_limits<std::uint64_t>::max()),
                              "18446744073709551615"},
                    ValueCase{"fraction", MetadataValue(2.5), "2.5"},
                    ValueCase{"whole double", MetadataValue(3.0), "3.0"},
                    ValueCase{"array", MetadataValue(MetadataValue::Array{"microphone", 2}),
                              "[\"microphone\", \"2\"]"},
                    ValueCase{"array element with quote",
                              MetadataValue(MetadataValue::Array{"say \"hi\""}),
                              "[\"say \\\"hi\\\"\"]"},
                    ValueCase{"empty array", MetadataValue(MetadataValue::Array{}), "[]"}),
    zp::test::NameFromWhat());

// One millisecond before the epoch must floor to 23:59:59 of the previous day instead of
// truncating toward zero to the epoch.
TEST(Timestamp, IsUtcInWholeSecondsAlsoBefore1970) {
    EXPECT_EQ(timestampText(sampleTime()), "2024-05-01 13:45:09 +0000");
    EXPECT_EQ(timestampText(system_clock::time_point(std::chrono::milliseconds(-1))),
              "1969-12-31 23:59:59 +0000");
}

// A repeated key keeps its first position but takes the last value, so a=1, b=2, a=3 prints [a=3
// b=2].
TEST(Metadata, SettingAKeyAgainReplacesItInPlace) {
    Metadata metadata{{"a", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(metadataText(metadata), "[a=3 b=2]");
}

}  // namespace
