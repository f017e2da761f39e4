/*
 * Before the first test, a global gtest environment installs a logging factory whose handlers pass
 * every record, tagged with their logger's label, into one process-wide LogCapture. LogCapture
 * appends lines under a mutex and signals a condition variable on each add, so waitFor can block
 * until enough matching lines exist. The query methods copy lines out under the lock; messages and
 * withMessage filter the copy that of() returns.
 */
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace zp::test {

namespace {

class CapturingHandler : public ZPInstrumentation::LogHandler {
  public:
    explicit CapturingHandler(std::string label) : label_(std::move(label)) {}
    ZPInstrumentation::Level defaultLevel() const override {
        return ZPInstrumentation::Level::info;
    }
    void log(ZPInstrumentation::LogRecord record) override {
        LogCapture::shared().add(
            {label_, record.level, std::move(record.message), std::move(record.metadata)});
    }

  private:
    std::string label_;
};

class InstallLogCapture : public testing::Environment {
  public:
    void SetUp() override {
        ZPInstrumentation::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<CapturingHandler>(label); });
    }
};

// Registered during static initialisation, so gtest runs SetUp before any test. gtest owns and
// deletes the environment.
[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new InstallLogCapture);

}  // namespace

std::optional<std::string> LogLine::value(const std::string& key) const {
    if (!metadata)
        return std::nullopt;
    const auto* found = metadata->find(key);
    if (!found)
        return std::nullopt;
    return found->text();
}

// Never destroyed: workers may log until the process has ended.
LogCapture& LogCapture::shared() {
    // The function-local static is initialised once, even if the first calls race.
    static auto* const capture = new LogCapture;
    return *capture;
}

// The lock is released before notifying, so woken waiters can take the mutex at once and re-check
// their count under it.
void LogCapture::add(LogLine line) {
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    added_.notify_all();
}

// Clearing wakes no waiter. A waitFor in progress re-checks only on the next add or at its
// deadline.
void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<LogLine> LogCapture::of(const std::string& label) const {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> found;
    for (const auto& line : lines_) {
        if (line.label == label)
            found.push_back(line);
    }
    return found;
}

std::vector<std::string> LogCapture::messages(const std::string& label) const {
    std::vector<std::string> found;
    for (auto& line : of(label))
        found.push_back(std::move(line.message));
    return found;
}

std::vector<LogLine> LogCapture::withMessage(const std::string& label,
                                             const std::string& message) const {
    std::vector<LogLine> found;
    for (auto& line : of(label)) {
        if (line.message == message)
            found.push_back(std::move(line));
    }
    return found;
}

// count and waitFor share countLocked, which requires mutex_ to be held.
int LogCapture::count(const std::string& label, const std::string& message, bool prefix) const {
    std::lock_guard lock(mutex_);
    return countLocked(label, message, prefix);
}

bool LogCapture::waitFor(const std::string& label, const std::string& message, int times,
                         std::chrono::steady_clock::duration deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, so lines logged before the call count too. The
    // result is false if the deadline passes first. waitFor always matches whole messages.
    return added_.wait_for(lock, deadline,
                           [&] { return countLocked(label, message, false) >= times; });
}

int LogCapture::countLocked(const std::string& label, const std::string& message,
                            bool prefix) const {
    int found = 0;
    for (const auto& line : lines_) {
        if (line.label != label)
            continue;
        // rfind(message, 0) == 0 is a starts-with test.
        if (prefix ? line.message.rfind(message, 0) == 0 : line.message == message)
            ++found;
    }
    return found;
}

}  // namespace zp::test
