/*
 * Appends formatted log lines to files named prefix-stamp.log, rolling to a new file by age or
 * size. LogFileManager names, lists and prunes the files; their fixed-width UTC stamps make name
 * order time order. FileLogger opens a file lazily on the first line after a close. It closes the
 * file when it is too old, too big or a write fails, so the next line asks the manager for a fresh
 * one.
 */
#include "ZPInstrumentation/FileLogger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace ZPInstrumentation {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::string_view kStampPattern = "yyyy-MM-dd--HH-mm-ss-SSS";
constexpr std::string_view kExtension = ".log";

// Prints UTC time to the millisecond, zero-padded to kStampPattern's 24 characters for four-digit
// years; 5 ms past a second ends in -005.
std::string stampText(system_clock::time_point time) {
    auto ms = std::chrono::floor<milliseconds>(time);
    auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
    std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d--%02d-%02d-%02d-%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>((ms - seconds).count()));
    return buffer;
}

// Reads back what stampText wrote, as UTC through timegm; fewer than seven numbers gives nullopt.
std::optional<system_clock::time_point> parseStamp(std::string_view text) {
    std::tm utc{};
    int ms = 0;
    std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d--%2d-%2d-%2d-%3d", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms) != 7) {
        return std::nullopt;
    }
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    std::time_t t = timegm(&utc);
    return system_clock::from_time_t(t) + milliseconds(ms);
}

// Retries after EINTR and carries on after partial writes; any other error returns false, perhaps
// after part of the data was written.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

platform::Error fileError(const std::string& what, int code) {
    return platform::Error{"NSPOSIXErrorDomain", code, what + ": " + std::strerror(code), {}, {}};
}

}  // namespace

LogFileManager::LogFileManager(std::filesystem::path directory, std::string prefix)
    : directory_(std::move(directory)), prefix_(std::move(prefix)) {
    std::replace(prefix_.begin(), prefix_.end(), '/', '_');
    std::replace(prefix_.begin(), prefix_.end(), '\0', '_');
}

// A log file name is the prefix, a dash, exactly kStampPattern.size() characters, then .log: 32
// characters for prefix "app". The stamp's digits are not checked.
bool LogFileManager::isLogFileName(const std::string& name) const {
    return name.size() == prefix_.size() + 1 + kStampPattern.size() + kExtension.size() &&
           name.compare(0, prefix_.size(), prefix_) == 0 && name[prefix_.size()] == '-' &&
           name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0;
}

// An unreadable folder gives no paths; an iteration error keeps the names found so far.
std::vector<std::filesystem::path> LogFileManager::sortedLogFilePaths() const {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(directory_, error);
    if (error)
        return {};
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        std::error_code typeError;
        if (!it->is_regular_file(typeError))
            continue;
        std::string name = it->path().filename().string();
        if (isLogFileName(name))
            names.push_back(std::move(name));
    }
    // Fixed-width stamps: the greatest name is the newest file.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::vector<fs::path> paths;
    paths.reserve(names.size());
    for (const auto& name : names)
        paths.push_back(directory_ / name);
    return paths;
}

platform::Result<std::filesystem::path> LogFileManager::createNewLogFile() {
    if (directory_.empty())
        return platform::failure(fileError("No log folder", ENOENT));
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error)
        return platform::failure(fileError("Cannot make " + directory_.string(), error.value()));

    // Newer than every file already there, even when the clock went back.
    auto stamp = std::chrono::floor<milliseconds>(system_clock::now());
    // For example, a newest stamp of 10.500 s with the clock at 10.200 s gives 10.501 s.
    auto existing = sortedLogFilePaths();
    if (!existing.empty()) {
        std::string newest = existing.front().filename().string();
        if (auto last = parseStamp(std::string_view(newest).substr(prefix_.size() + 1))) {
            stamp = std::max(stamp, std::chrono::floor<milliseconds>(*last) + milliseconds(1));
        }
    }
    fs::path path;
    // O_EXCL fails on a name already taken; each EEXIST moves the stamp on by 1 ms, for up to 1001
    // attempts, and any other error gives up.
    for (int attempt = 0;; ++attempt, stamp += milliseconds(1)) {
        path = directory_ / (prefix_ + "-" + stampText(stamp) + std::string(kExtension));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (errno != EEXIST || attempt >= 1000) {
            return platform::failure(fileError("Cannot create " + path.string(), errno));
        }
    }

    // Zero keeps every file; otherwise the newest keep files stay, the new one among them, and
    // removal failures are ignored.
    std::size_t keep = maximumNumberOfLogFiles();
    if (keep > 0) {
        auto all = sortedLogFilePaths();
        for (std::size_t i = keep; i < all.size(); ++i)
            fs::remove(all[i], error);
    }
    return path;
}

FileLogger::FileLogger(std::shared_ptr<LogFileManager> manager,
                       platform::dispatch::SchedulerPtr clock)
    : manager_(std::move(manager)), clock_(std::move(clock)) {}

FileLogger::~FileLogger() {
    closeFile();
}

// A supplied scheduler's clock replaces real time for the age check.
platform::dispatch::Clock::time_point FileLogger::now() const {
    return clock_ ? clock_->now() : platform::dispatch::Clock::now();
}

bool FileLogger::openNewFile() {
    auto path = manager_->createNewLogFile();
    if (!path)
        return false;
    // createNewLogFile only made the file; it is reopened here for appending, and size and age
    // restart.
    fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    size_ = 0;
    openedAt_ = now();
    return true;
}

void FileLogger::closeFile() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void FileLogger::log(const LogMessage& message) {
    auto line = formatted(message);
    if (!line)
        return;
    line->push_back('\n');

    // A file at least rollingFrequency old is closed before writing, so this line starts a fresh
    // file; a zero frequency turns the check off.
    auto age = rollingFrequency();
    if (fd_ >= 0 && age.count() > 0 && now() - openedAt_ >= age)
        closeFile();
    // With no file to open, the line is dropped and the next line tries again.
    if (fd_ < 0 && !openNewFile())
        return;

    if (!writeAll(fd_, line->data(), line->size())) {
        // A full disk or a vanished file: start afresh with the next line.
        closeFile();
        return;
    }
    size_ += line->size();
    // The check follows the write, so a file may pass the limit by one line: limit 100, size 95
    // and a 10-byte line give 105, then a close.
    auto limit = maximumFileSize();
    if (limit > 0 && size_ >= limit)
        closeFile();
}

}  // namespace ZPInstrumentation
