/*
 * Tests FileLogger writing through a LogFileManager into a temporary log folder. A
 * VirtualScheduler serves as its clock, so file age advances only when a test advances it. The
 * formatter writes each message alone, and the file adds a newline, which makes byte counts exact.
 * fileContents reads files in the manager's sorted order, which the expectations show is newest
 * first, so the current file comes first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingLogger.hpp"
#include "ZPInstrumentation/FileLogger.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"

namespace {

using namespace ZPInstrumentation;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TemporaryDirectory {
  public:
    // mkdtemp creates the folder from the pattern in place; the destructor removes it and ignores
    // any error.
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "zp-filelogger-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

LogMessage line(std::string text) {
    LogMessage message;
    message.message = std::move(text);
    return message;
}

class FileLoggerTest : public testing::Test {
  protected:
    // Keeps at most five files by default; one test lowers this to two.
    FileLoggerTest() { manager->setMaximumNumberOfLogFiles(5); }

    std::shared_ptr<FileLogger> makeLogger() {
        auto logger = std::make_shared<FileLogger>(manager, clock);
        logger->setLogFormatter(std::make_shared<zp::test::MessageOnlyFormatter>());
        // The size and age limits are high enough that only a test that lowers one of them sees a
        // roll.
        logger->setMaximumFileSize(31457280);
        logger->setRollingFrequency(43200s);
        return logger;
    }

    std::vector<std::string> fileContents() {
        std::vector<std::string> result;
        for (const auto& path : manager->sortedLogFilePaths())
            result.push_back(contents(path));
        return result;
    }

    TemporaryDirectory directory;
    fs::path logs = directory.path() / "com.example.test" / "logs" / "native";
    std::shared_ptr<LogFileManager> manager =
        std::make_shared<LogFileManager>(logs, "com.example.test");
    std::shared_ptr<platform::dispatch::VirtualScheduler> clock =
        std::make_shared<platform::dispatch::VirtualScheduler>();
};

TEST_F(FileLoggerTest, RollsWhenTheFileReachesItsSize) {
    auto logger = makeLogger();
    logger->setMaximumFileSize(100);
    // The size check follows each write, so a file may pass the limit by one line before the next
    // line opens a fresh file.
    std::string sixty(59, 'a');
    logger->log(line(sixty));  // 60 bytes
    logger->log(line(sixty));  // 120: reached, rolled after this line
    logger->log(line("next"));
    EXPECT_EQ(fileContents(), (std::vector<std::string>{"next\n", sixty + "\n" + sixty + "\n"}));
}

TEST_F(FileLoggerTest, RollsWhenTheFileReachesItsAge) {
    auto logger = makeLogger();
    logger->log(line("one"));
    // One second short of the rolling age keeps "two" in the first file. The next second makes the
    // file exactly as old as the limit, so "three" starts a new one.
    clock->advance(43199s);
    logger->log(line("two"));
    clock->advance(1s);
    logger->log(line("three"));
    EXPECT_EQ(fileContents(), (std::vector<std::string>{"three\n", "one\ntwo\n"}));
}

TEST_F(FileLoggerTest, KeepsTheNewestFilesAndOnlyItsOwn) {
    fs::create_directories(logs);
    // A file in the folder without the manager's name prefix must survive pruning.
    std::ofstream(logs / "Zephandor.log") << "the shell's\n";
    manager->setMaximumNumberOfLogFiles(2);
    auto logger = makeLogger();
    logger->setMaximumFileSize(1);  // every line rolls
    for (const char* text : {"1", "2", "3", "4"})
        logger->log(line(text));
    // Four one-line files with a limit of two leave only the two newest.
    EXPECT_EQ(fileContents(), (std::vector<std::string>{"4\n", "3\n"}));
    EXPECT_TRUE(fs::exists(logs / "Zephandor.log"));
}

TEST_F(FileLoggerTest, EachRunStartsItsOwnFile) {
    // Each FileLogger opens its own file, so two loggers on one folder give two files.
    makeLogger()->log(line("first run"));
    makeLogger()->log(line("second run"));
    EXPECT_EQ(fileContents(), (std::vector<std::string>{"second run\n", "first run\n"}));
    auto name = manager->sortedLogFilePaths().front().filename().string();
    EXPECT_EQ(name.rfind("com.example.test-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".log") << name;
}

// While a plain file blocks the folder path, lines are dropped instead of failing. Once it is
// removed, the same logger creates the folder and writes again.
TEST_F(FileLoggerTest, AnUnusableFolderLosesLinesUntilItIsUsableAgain) {
    // A plain file where the folder should go.
    fs::create_directories(logs.parent_path());
    std::ofstream(logs) << "in the way";
    auto logger = makeLogger();
    logger->log(line("lost"));
    EXPECT_TRUE(manager->sortedLogFilePaths().empty());

    fs::remove(logs);
    logger->log(line("kept"));
    EXPECT_EQ(fileContents(), std::vector<std::string>{"kept\n"});
}

// Listing a folder that was never created yields an empty list rather than an error.
TEST_F(FileLoggerTest, AMissingFolderHasNoFiles) {
    EXPECT_TRUE(manager->sortedLogFilePaths().empty());
}

}  // namespace
