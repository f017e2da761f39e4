/*
 * Sends every logger the instrumentation system creates during tests to one shared LogRecorder, so
 * tests can read back what the code under test logged. Each handler stamps its records with the
 * label it was made for.
 */
#include <gtest/gtest.h>

#include "TestBuffers.hpp"

namespace ZPAudioCapture::test {

namespace {

class RecordingHandler : public ZPInstrumentation::LogHandler {
  public:
    explicit RecordingHandler(std::string label) : label_(std::move(label)) {}
    ZPInstrumentation::Level defaultLevel() const override {
        return ZPInstrumentation::Level::info;
    }
    void log(ZPInstrumentation::LogRecord record) override {
        LogRecorder::shared().add({label_, record.level, std::move(record.message)});
    }

  private:
    std::string label_;
};

class InstallRecorder : public testing::Environment {
  public:
    void SetUp() override {
        ZPInstrumentation::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<RecordingHandler>(label); });
    }
};

// Registration happens during static initialisation, so the environment is in place before any
// test runs. gtest takes ownership of the pointer.
[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new InstallRecorder);

}  // namespace

// A function-local static is built on first use and shared by every handler and every test.
LogRecorder& LogRecorder::shared() {
    static LogRecorder recorder;
    return recorder;
}

}  // namespace ZPAudioCapture::test
