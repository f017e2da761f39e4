/*
 * Routes every log record of the test process into one shared, mutex-guarded list that tests can
 * clear, read by logger label, or count. A global gtest environment bootstraps the logging system
 * before any test runs, using a factory that gives each label its own CapturingHandler. Each
 * handler appends its records, tagged with that label, to EngineLogCapture::shared().
 */
#include "EngineLogCapture.hpp"

#include <gtest/gtest.h>

namespace ZPAudioCapture::test {

namespace {

class CapturingHandler : public ZPInstrumentation::LogHandler {
  public:
    explicit CapturingHandler(std::string label) : label_(std::move(label)) {}
    ZPInstrumentation::Level defaultLevel() const override {
        return ZPInstrumentation::Level::info;
    }
    void log(ZPInstrumentation::LogRecord record) override {
        EngineLogCapture::shared().add({label_, record.level, std::move(record.message)});
    }

  private:
    std::string label_;
};

class InstallCapture : public testing::Environment {
  public:
    void SetUp() override {
        ZPInstrumentation::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<CapturingHandler>(label); });
    }
};

// Registered during static initialization, so gtest owns the environment and runs its SetUp before
// the first test.
[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new InstallCapture);

}  // namespace

EngineLogCapture& EngineLogCapture::shared() {
    // A function-local static, built once on first use with thread-safe initialization.
    static EngineLogCapture capture;
    return capture;
}

void EngineLogCapture::add(CapturedLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void EngineLogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::vector<std::string> EngineLogCapture::messages(const std::string& label) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& line : lines_) {
        if (line.label == label)
            result.push_back(line.message);
    }
    return result;
}

std::vector<CapturedLine> EngineLogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int EngineLogCapture::count(const std::string& label, const std::string& message,
                            bool prefix) const {
    std::lock_guard lock(mutex_);
    int found = 0;
    for (const auto& line : lines_) {
        if (line.label != label)
            continue;
        // rfind from position 0 can only match at the start, so this is a starts-with test; for
        // example, "Input device changed from " matches "Input device changed from 0 to 1.".
        if (prefix ? line.message.rfind(message, 0) == 0 : line.message == message)
            ++found;
    }
    return found;
}

}  // namespace ZPAudioCapture::test
