#pragma once

// Every native log record of a test process, for the tests that read log
// lines. Linking `zp_log_capture` installs it as the process's logging set-up
// before the first test runs: loggers bind to the factory installed when they
// are made, so a later installation would miss the file loggers made so far.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZPInstrumentation/Logger.hpp"

namespace zp::test {

struct LogLine {
    std::string label;  // the logger's label: the file that logged
    ZPInstrumentation::Level level;
    std::string message;
    std::optional<ZPInstrumentation::Metadata> metadata;

    // The text form of one metadata value, or none when the key is absent.
    std::optional<std::string> value(const std::string& key) const;
};

// Records from whatever thread logged them.
class LogCapture {
  public:
    static LogCapture& shared();

    void add(LogLine line);
    void clear();

    // In the order logged: every line, or only those of the logger `label`.
    std::vector<LogLine> lines() const;
    std::vector<LogLine> of(const std::string& label) const;
    std::vector<std::string> messages(const std::string& label) const;
    std::vector<LogLine> withMessage(const std::string& label, const std::string& message) const;
    // How many messages of `label` are exactly `message` (or start with it,
    // with `prefix`).
    int count(const std::string& label, const std::string& message, bool prefix = false) const;
    // Whether `label` has logged `message` at least `times` times before the deadline.
    bool waitFor(const std::string& label, const std::string& message, int times = 1,
                 std::chrono::steady_clock::duration deadline = std::chrono::seconds(10)) const;

  private:
    int countLocked(const std::string& label, const std::string& message, bool prefix) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<LogLine> lines_;
};

}  // namespace zp::test
