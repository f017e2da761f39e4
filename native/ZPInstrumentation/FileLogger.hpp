#pragma once

// Rolling log files: one current file, rolled when it reaches its maximum size
// or its age limit, whichever comes first; the oldest files beyond the maximum
// number are deleted when a new one is made. Each run of the program starts a
// new file, so a run's log is never appended to another's.
//
// Failing to make the folder or to open or write a file loses lines for the
// files only; the next line tries again with a new file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ZPInstrumentation/LogFramework.hpp"
#include "platform/dispatch/Scheduler.hpp"
#include "platform/error/Error.hpp"

namespace ZPInstrumentation {

// The log files of one folder, named "<prefix>-<UTC yyyy-MM-dd--HH-mm-ss-SSS>.log",
// so that their names sort by age.
class LogFileManager {
  public:
    // `prefix` is used as one part of a file name: "/" is replaced.
    LogFileManager(std::filesystem::path directory, std::string prefix);

    const std::filesystem::path& logsDirectory() const { return directory_; }

    // 0 keeps every file. May be set from any thread.
    std::size_t maximumNumberOfLogFiles() const { return maximumNumberOfLogFiles_.load(); }
    void setMaximumNumberOfLogFiles(std::size_t count) { maximumNumberOfLogFiles_.store(count); }

    // Paths of this manager's log files, newest first; empty when the folder
    // cannot be read.
    std::vector<std::filesystem::path> sortedLogFilePaths() const;

    // Makes the folder if needed and a new empty log file newer than every
    // other, then deletes the oldest files beyond the maximum number.
    platform::Result<std::filesystem::path> createNewLogFile();

  private:
    bool isLogFileName(const std::string& name) const;

    std::filesystem::path directory_;
    std::string prefix_;
    std::atomic<std::size_t> maximumNumberOfLogFiles_{5};
};

class FileLogger : public FrameworkLogger {
  public:
    // `clock` measures the age of the current file; none means real time.
    explicit FileLogger(std::shared_ptr<LogFileManager> manager,
                        platform::dispatch::SchedulerPtr clock = nullptr);
    ~FileLogger() override;

    LogFileManager& logFileManager() const { return *manager_; }

    // 0 turns the limit off. May be set from any thread.
    void setMaximumFileSize(std::uint64_t bytes) { maximumFileSize_.store(bytes); }
    std::uint64_t maximumFileSize() const { return maximumFileSize_.load(); }
    void setRollingFrequency(std::chrono::seconds age) { rollingFrequency_.store(age.count()); }
    std::chrono::seconds rollingFrequency() const {
        return std::chrono::seconds(rollingFrequency_.load());
    }

    void log(const LogMessage& message) override;
    std::string queueLabel() const override { return "zp.log.file"; }

  private:
    platform::dispatch::Clock::time_point now() const;
    bool openNewFile();
    void closeFile();

    std::shared_ptr<LogFileManager> manager_;
    platform::dispatch::SchedulerPtr clock_;
    std::atomic<std::uint64_t> maximumFileSize_{1024 * 1024};
    std::atomic<std::int64_t> rollingFrequency_{24 * 60 * 60};

    // Touched only by `log`, on the logger's queue.
    int fd_ = -1;
    std::uint64_t size_ = 0;
    platform::dispatch::Clock::time_point openedAt_{};
};

}  // namespace ZPInstrumentation
