/*
 * Sends every log record made during the tests into the one shared LogLines, tagged with the label
 * of the logger that made it.
 */
#include "CoordinatorDoubles.hpp"

namespace ZPAudioCapture::test {

namespace {

class RecordingHandler : public ZPInstrumentation::LogHandler {
  public:
    explicit RecordingHandler(std::string label) : label_(std::move(label)) {}
    ZPInstrumentation::Level defaultLevel() const override {
        return ZPInstrumentation::Level::info;
    }
    void log(ZPInstrumentation::LogRecord record) override {
        LogLines::shared().add(
            {label_, record.level, std::move(record.message), std::move(record.metadata)});
    }

  private:
    std::string label_;
};

// A global environment bootstraps the logging system once, before any test runs, so that every
// logger made after that gets a RecordingHandler.
class InstallLogLines : public testing::Environment {
  public:
    void SetUp() override {
        ZPInstrumentation::LoggingSystem::bootstrap(
            [](const std::string& label) { return std::make_shared<RecordingHandler>(label); });
    }
};

[[maybe_unused]] testing::Environment* const installed =
    testing::AddGlobalTestEnvironment(new InstallLogLines);

}  // namespace

// Built on its first call and then shared by every handler.
LogLines& LogLines::shared() {
    static LogLines lines;
    return lines;
}

}  // namespace ZPAudioCapture::test
