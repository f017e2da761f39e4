// The logging thread's cost of one queued info record with metadata, through
// the front end and the framework with its three loggers, beside formatting the
// same line with a bare snprintf. Batches are timed by hand so that draining
// the queues between batches stays out of the figure and memory stays bounded.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ZPInstrumentation/AppLogger.hpp"
#include "ZPInstrumentation/FileLogger.hpp"
#include "ZPInstrumentation/LogFramework.hpp"
#include "ZPInstrumentation/SystemLogger.hpp"

namespace {

using namespace ZPInstrumentation;
namespace fs = std::filesystem;

// Each timed iteration logs this many records, and items processed is iterations times this count,
// so the per-item rate is per record.
constexpr int kBatch = 64;

// Formats like the system-log logger but keeps the journal out of the benchmark.
class SilentSystemLogger : public SystemLogger {
  public:
    // The system-log destination is named, but send is overridden, so lines are formatted and then
    // discarded without reaching the journal.
    SilentSystemLogger() : SystemLogger("com.example.bench", "Bench", Destination::syslog) {}

  protected:
    void send(int, std::string_view line, const LogMessage&) override {
        benchmark::DoNotOptimize(line.data());
    }
};

void BM_QueuedInfoWithMetadata(benchmark::State& state) {
    // mkdtemp replaces the trailing XXXXXX in place in the string's own buffer. The directory is
    // removed only after the inner scope ends and the framework and loggers are gone.
    std::string pattern = (fs::temp_directory_path() / "zp-logbench-XXXXXX").string();
    fs::path directory = ::mkdtemp(pattern.data());
    {
        auto framework = std::make_shared<LogFramework>();
        auto system = std::make_shared<SilentSystemLogger>();
        system->setLogFormatter(std::make_shared<ConsoleLogFormatter>());
        framework->add(system);
        auto manager = std::make_shared<LogFileManager>(directory, "com.example.bench");
        // Two files of at most 31457280 bytes (30 MiB) each put a limit on the disk a long run can
        // fill.
        manager->setMaximumNumberOfLogFiles(2);
        auto file = std::make_shared<FileLogger>(manager);
        file->setLogFormatter(std::make_shared<FileLogFormatter>());
        file->setMaximumFileSize(31457280);
        framework->add(file);
        auto callback = std::make_shared<CallbackLogger>();
        callback->setLogFormatter(std::make_shared<FileLogFormatter>());
        framework->add(callback);
        // Lines handed to this hook are only fed to DoNotOptimize, and the hook is set back to
        // nullptr at the end of the scope.
        AppLogger::setOnMessage(
            [](const std::string& line) { benchmark::DoNotOptimize(line.data()); });

        Logger logger("LoggingBench", std::make_shared<FrameworkLogHandler>(
                                          framework, Level::info, Level::error, "log-synchronous"));
        std::string device = "USB Microphone";
        for (auto _ : state) {
            // Only the 64 calls are timed; flush runs after the clock stops.
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i) {
                ZP_LOG_INFO(logger, "Capture started", {{"inputs", 2}, {"device", device}});
            }
            auto elapsed = std::chrono::steady_clock::now() - start;
            framework->flush();
            // With UseManualTime this elapsed span is the reported time, so with 64 records a 64
            // µs batch reads as 1 µs per record.
            state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        }
        state.SetItemsProcessed(state.iterations() * kBatch);
        AppLogger::setOnMessage(nullptr);
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_QueuedInfoWithMetadata)->UseManualTime();

void BM_SnprintfOfTheSameLine(benchmark::State& state) {
    // A fixed string, so the baseline does no clock reading or date formatting.
    std::string stamp = "2024-05-01 13:45:09 +0000";
    std::string device = "USB Microphone";
    char line[256];
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            // The format string, __func__ and __LINE__ build the same fields as the logged line:
            // level, logger name, function, line, message and the two metadata pairs.
            std::snprintf(line, sizeof line, "%s %s [%s.%s:%u]: %s [%s=%d %s=%s]", stamp.c_str(),
                          "INFO", "LoggingBench", __func__, static_cast<unsigned>(__LINE__),
                          "Capture started", "inputs", 2, "device", device.c_str());
            // Together these keep the buffer write from being dropped or moved out of the batch
            // loop.
            benchmark::DoNotOptimize(line);
            benchmark::ClobberMemory();
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SnprintfOfTheSameLine)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
