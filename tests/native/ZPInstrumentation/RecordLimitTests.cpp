// The bound on what one record carries: the cut itself, then every target
// (system log, rolling file, the shell's callback, standard error before the
// set-up) fed a record far beyond it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZPInstrumentation/AppLogger.hpp"
#include "ZPInstrumentation/FileLogger.hpp"
#include "ZPInstrumentation/LogFramework.hpp"
#include "ZPInstrumentation/SystemLogger.hpp"
#include "support/CaseName.hpp"

namespace {

using namespace ZPInstrumentation;
namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;

// The suffix a cut appends, carrying the record's original byte count; the leading ellipsis takes
// three bytes in UTF-8, so mark(300) is 3 + 12 + 3 + 14 = 32 bytes and mark(1100) is 33.
std::string mark(std::size_t originalSize) {
    return "\u2026[truncated, " + std::to_string(originalSize) + " bytes in all]";
}

// Concatenates count copies of unit; reserving the full size first keeps the multi-megabyte
// messages below from being built by repeated reallocation.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Strict UTF-8: no sequence cut short, no stray continuation byte.
bool isUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the character's length; bytes 0x80 to 0xC1 cannot start a character,
        // so they give length 0 and fail the check.
        std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC2 ? 2
                                            : 0;
        // Fails on a bad lead byte or on a sequence that runs past the end, which is what a cut
        // inside a character leaves behind.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            // Every byte after the lead must be a continuation byte, with 10 as its top two bits.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// Measures a record the way the limit is checked in these tests: message bytes plus each metadata
// key and each value's text, with no separators or brackets counted. For example, "Stopped" with
// {"k", "xyz"} gives 7 + 1 + 3 = 11.
std::size_t recordText(const std::string& message, const std::optional<Metadata>& metadata) {
    std::size_t size = message.size();
    if (metadata) {
        for (const auto& [key, value] : *metadata)
            size += key.size() + value.text().size();
    }
    return size;
}

// --- the cut, with a small limit so that the expected texts can be written out ---

struct CutCase {
    const char* what;
    std::string message;
    std::optional<Metadata> metadata;
    std::string expectedMessage;
    std::optional<Metadata> expectedMetadata;
};

// Lets gtest show a failing case by its description instead of dumping its 300-byte strings.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.what;
}

class RecordCut : public testing::TestWithParam<CutCase> {};

// Small enough that the expected texts below can be spelled out in terms of the mark's size.
constexpr std::size_t kSmallLimit = 128;

TEST_P(RecordCut, KeepsTheRecordWithinTheLimit) {
    const CutCase& c = GetParam();
    std::string message = c.message;
    std::optional<Metadata> metadata = c.metadata;
    // limitRecordText works in place on copies of the case's inputs and reports whether it changed
    // anything.
    const bool cut = limitRecordText(message, metadata, kSmallLimit);
    EXPECT_EQ(message, c.expectedMessage);
    EXPECT_EQ(metadata, c.expectedMetadata);
    // The result must be true exactly when the message or the metadata changed, so an untouched
    // record reports no cut.
    EXPECT_EQ(cut, message != c.message || metadata != c.metadata);
    EXPECT_LE(recordText(message, metadata), kSmallLimit);
}

const std::string a300(300, 'a');
const std::string b300(300, 'b');
// ["speaker", "speaker", ...]: 1100 bytes of text.
const MetadataValue kSpeakers(MetadataValue::Array(100, MetadataValue("speaker")));

// With mark(300) at 32 bytes: 124 + 1 + 3 = 128 is left alone; a lone 300-byte message keeps 96
// bytes; beside error=boom it keeps 128 - 5 - 4 - 32 = 87; with key e, the message and the value
// share the 127 bytes left, 63 and 64; true and -3815 keep their texts while the error gets 128 -
// 29 - 6 - 4 - 5 = 84 bytes; the array becomes a string of 83 bytes of its text plus the 33-byte
// mark(1100).
INSTANTIATE_TEST_SUITE_P(
    Records, RecordCut,
    testing::Values(
        CutCase{"within the limit exactly", std::string(124, 'a'), Metadata{{"k", "xyz"}},
                std::string(124, 'a'), Metadata{{"k", "xyz"}}},
        CutCase{"within the limit, empty metadata", "Stopped", Metadata{}, "Stopped", Metadata{}},
        CutCase{"long message alone", a300, std::nullopt,
                std::string(128 - mark(300).size(), 'a') + mark(300), std::nullopt},
        CutCase{"long message beside a short error: the error stays whole", a300,
                Metadata{{"error", "boom"}},
                std::string(128 - 5 - 4 - mark(300).size(), 'a') + mark(300),
                Metadata{{"error", "boom"}}},
        CutCase{"long error beside a short message: the message stays whole", "Failed",
                Metadata{{"error", b300}}, "Failed",
                Metadata{{"error", std::string(128 - 5 - 6 - mark(300).size(), 'b') + mark(300)}}},
        CutCase{"long message and long value share what the keys leave", a300,
                Metadata{{"e", b300}}, std::string(63 - mark(300).size(), 'a') + mark(300),
                Metadata{{"e", std::string(64 - mark(300).size(), 'b') + mark(300)}}},
        CutCase{
            "Booleans and numbers stay as they are", "Failed",
            Metadata{{"log-synchronous", true}, {"errorCode", -3815}, {"error", b300}}, "Failed",
            Metadata{
                {"log-synchronous", true},
                {"errorCode", -3815},
                {"error", std::string(128 - 29 - 6 - 4 - 5 - mark(300).size(), 'b') + mark(300)}}},
        CutCase{"an array is cut as its text", "Failed", Metadata{{"inputs", kSpeakers}}, "Failed",
                Metadata{{"inputs", kSpeakers.text().substr(0, 128 - 6 - 6 - mark(1100).size()) +
                                        mark(1100)}}},
        CutCase{"text that is not UTF-8 is cut where it stands", std::string(300, '\x80'),
                std::nullopt, std::string(128 - mark(300).size(), '\x80') + mark(300),
                std::nullopt}),
    zp::test::NameFromWhat());

// Every position of the cut inside a four-byte character, and inside two- and
// three-byte ones: the kept text ends before the character, never in it.
TEST(RecordCut, EndsOnACharacterBoundary) {
    // Two-, three- and four-byte units after zero to three leading ASCII bytes move the cut
    // through every offset inside a character. With é and one leading a, the original is 401
    // bytes, the mark 32 and the room 96, so the kept text is a plus 47 é, 95 bytes, since a 48th
    // would need 97.
    for (std::string_view unit : {"\u00E9", "\u20AC", "\U0001F534"}) {
        for (std::size_t lead = 0; lead < 4; ++lead) {
            const std::string original = std::string(lead, 'a') + repeated(unit, 200);
            std::string message = original;
            std::optional<Metadata> metadata;
            // Every original here exceeds the limit, so a cut must happen before the kept text can
            // be examined.
            ASSERT_TRUE(limitRecordText(message, metadata, kSmallLimit));
            const std::string tail = mark(original.size());
            ASSERT_THAT(message, EndsWith(tail));
            const std::string kept = message.substr(0, message.size() - tail.size());
            const std::size_t room = kSmallLimit - tail.size();
            EXPECT_TRUE(isUTF8(kept)) << unit << " after " << lead;
            // The kept text must be an unchanged prefix of the original.
            EXPECT_EQ(original.compare(0, kept.size(), kept), 0);
            EXPECT_LE(kept.size(), room);
            // One more unit must not fit the room, so only a partial character was dropped; with
            // the four-byte unit and no lead, 24 units fill the 96 bytes exactly.
            EXPECT_GT(kept.size() + unit.size(), room) << "cut more than one character short";
        }
    }
}

// --- every target, with the product's formatters and limit ---

class RecordingSystemLogger : public SystemLogger {
  public:
    // Keeps each line that reaches send in memory without passing it on, so the system-log
    // target's formatted output can be read back.
    RecordingSystemLogger() : SystemLogger("com.example.test", "Test", Destination::syslog) {}
    std::vector<std::string> lines() const {
        // send and lines may run on different threads, so both take the mutex, and lines hands
        // back a copy.
        std::lock_guard lock(mutex_);
        return lines_;
    }

  protected:
    void send(int, std::string_view line, const LogMessage&) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Wires three targets into one framework with the product's formatters: the recording system
// logger, a file logger writing through manager_ into a fresh temporary directory, and a callback
// logger; heard_ collects what the handler installed with AppLogger::setOnMessage receives.
class TargetsTest : public testing::Test {
  protected:
    TargetsTest() {
        system_->setLogFormatter(std::make_shared<ConsoleLogFormatter>());
        file_->setLogFormatter(std::make_shared<FileLogFormatter>());
        file_->setMaximumFileSize(31457280);
        callback_->setLogFormatter(std::make_shared<FileLogFormatter>());
        framework_->add(system_);
        framework_->add(file_);
        framework_->add(callback_);
        AppLogger::setOnMessage([this](const std::string& line) {
            std::lock_guard lock(heardMutex_);
            heard_.push_back(line);
        });
    }
    // Shuts the framework down first so no target writes after this point, then removes the
    // handler because it captures this, then deletes the directory; the error_code overload keeps
    // a failed removal from throwing out of the destructor.
    ~TargetsTest() override {
        framework_->shutdown();
        AppLogger::setOnMessage(nullptr);
        std::error_code error;
        fs::remove_all(directory_, error);
    }

    // The lines of each target: system log, file, callback.
    std::vector<std::pair<std::string, std::vector<std::string>>> linesOfEachTarget() {
        // Flushes first so that records still queued in the framework reach each target before the
        // lines are read.
        framework_->flush();
        std::vector<std::string> fileLines;
        // Reads every log file the manager lists, in its sorted order, so lines from all of them
        // count toward the single-line assertion.
        for (const auto& path : manager_->sortedLogFilePaths()) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);)
                fileLines.push_back(line);
        }
        // heard_ is written from the handler, so it is read under the same mutex.
        std::lock_guard lock(heardMutex_);
        return {{"system log", system_->lines()}, {"file", fileLines}, {"callback", heard_}};
    }

    // mkdtemp replaces the XXXXXX in the pattern in place and creates a directory with that unique
    // name, so each test gets its own.
    static fs::path temporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "zp-recordlimit-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    // Members initialize in declaration order: directory_ must exist before manager_ uses it, and
    // framework_ before the handler given to logger_.
    fs::path directory_ = temporaryDirectory();
    std::shared_ptr<LogFramework> framework_ = std::make_shared<LogFramework>();
    std::shared_ptr<LogFileManager> manager_ =
        std::make_shared<LogFileManager>(directory_ / "logs", "com.example.test");
    std::shared_ptr<RecordingSystemLogger> system_ = std::make_shared<RecordingSystemLogger>();
    std::shared_ptr<FileLogger> file_ = std::make_shared<FileLogger>(manager_);
    std::shared_ptr<CallbackLogger> callback_ = std::make_shared<CallbackLogger>();
    Logger logger_{"Test", std::make_shared<FrameworkLogHandler>(framework_, Level::info,
                                                                 Level::error, "log-synchronous")};
    std::mutex heardMutex_;
    std::vector<std::string> heard_;
};

// Two-byte characters, 10 MB of them: the product's limit, less the mark,
// falls inside one.
const std::string kHugeMessage = repeated("\u00E9", 5'000'000);

TEST_F(TargetsTest, AHugeMessageIsCutWithTheMarkOnEveryTarget) {
    ZP_LOG_INFO(logger_, kHugeMessage);
    for (const auto& [target, lines] : linesOfEachTarget()) {
        ASSERT_EQ(lines.size(), 1u) << target;
        const std::string& line = lines[0];
        // The test takes the message to start after the first "]: " in the formatted line.
        const auto start = line.find("]: ");
        ASSERT_NE(start, std::string::npos) << target;
        const std::string message = line.substr(start + 3);
        EXPECT_THAT(message, EndsWith(mark(kHugeMessage.size()))) << target;
        // Two-byte characters can leave at most one byte of the room unused, so the message is the
        // limit or one byte less.
        EXPECT_LE(message.size(), kMaximumRecordText) << target;
        EXPECT_GT(message.size(), kMaximumRecordText - 2) << target << ": no more cut than needed";
        // The whole line, prefix included, must be valid UTF-8; a cut inside an é would fail this.
        EXPECT_TRUE(isUTF8(line)) << target;
        // The first 64 bytes, 32 é, are those of the original.
        EXPECT_EQ(kHugeMessage.compare(0, 64, message, 0, 64), 0) << target;
    }
}

TEST_F(TargetsTest, AHugeMetadataValueIsCutWithTheMarkOnEveryTarget) {
    // Three million bytes of three-byte euro signs, attached below as the error value of an
    // error-level record.
    const std::string description = repeated("\u20AC", 1'000'000);
    ZP_LOG_ERROR(logger_, "Audio capture error", {{"error", description}});
    for (const auto& [target, lines] : linesOfEachTarget()) {
        ASSERT_EQ(lines.size(), 1u) << target;
        const std::string& line = lines[0];
        EXPECT_THAT(line, HasSubstr("]: Audio capture error [error=\u20AC\u20AC")) << target;
        // The cut value carries the mark of its 3,000,000-byte original and is followed by the
        // closing bracket of the metadata.
        EXPECT_THAT(line, EndsWith(mark(description.size()) + "]")) << target;
        const auto value = line.find("[error=") + 7;
        // Adds up the bytes the limit counts, as recordText does: the message, the key and the
        // value between "[error=" and the final "]"; the + 7 above skips "[error=" itself.
        const std::size_t carried = std::string("Audio capture error").size() +
                                    std::string("error").size() + (line.size() - 1 - value);
        EXPECT_LE(carried, kMaximumRecordText) << target;
        EXPECT_TRUE(isUTF8(line)) << target;
    }
}

TEST(StandardErrorBeforeTheSetUp, CutsAHugeMessage) {
    // Without a handler the logger writes to standard error, and that path must cut too.
    Logger early("Early", nullptr);  // the built-in handler: nothing is installed here
    testing::internal::CaptureStderr();
    ZP_LOG_INFO(early, kHugeMessage);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_THAT(written, EndsWith(mark(kHugeMessage.size()) + "\n"));
    // The captured text may add a prefix and a newline to the cut message, so up to 256 bytes over
    // the limit pass.
    EXPECT_LT(written.size(), kMaximumRecordText + 256);
}

}  // namespace
