/*
 * Wraps the shell's own log plugin: that plugin's records are mapped to the facade's levels and
 * passed to app_lib::log. At set-up, three spdlog targets are installed as the facade's sink.
 * LogPipeline::write formats each record once into a line stamped in UTC and hands the same
 * message to each target in turn, flushing after each one. A thread-local list of the targets
 * being written right now keeps a record logged from inside a target from entering that target
 * again. The forwarding target turns spdlog levels back into crash reports and breadcrumbs.
 */
#include "src/lib/LogPipeline.hpp"

#include <ctime>
#include <exception>
#include <optional>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/crash/Client.hpp"
#include "platform/panic/Panic.hpp"
#include "platform/shell/Plugins.hpp"

namespace app_lib {
namespace {

spdlog::level::level_enum toSpdlog(log::Level level) {
    switch (level) {
        case log::Level::error:
            return spdlog::level::err;
        case log::Level::warn:
            return spdlog::level::warn;
        case log::Level::info:
            return spdlog::level::info;
        case log::Level::debug:
            return spdlog::level::debug;
        case log::Level::trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

log::Level fromShell(platform::shell::LevelFilter level) {
    using platform::shell::LevelFilter;
    switch (level) {
        case LevelFilter::error:
            return log::Level::error;
        case LevelFilter::warn:
            return log::Level::warn;
        case LevelFilter::info:
            return log::Level::info;
        case LevelFilter::debug:
            return log::Level::debug;
        // Trace, and any other filter value, becomes trace, which LogPipeline::write then drops.
        default:
            return log::Level::trace;
    }
}

// The line is formatted once by the pipeline; a target only adds the line end.
void writeLinesAsGiven(spdlog::sinks::sink& target) {
    // Used by the standard-output and file targets. The forwarding target reads the payload
    // directly and needs no formatter.
    target.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
}

// The targets this thread is inside right now (at most a few deep).
thread_local std::vector<const spdlog::sinks::sink*> insideTargets;

bool isInside(const spdlog::sinks::sink* target) {
    for (auto* t : insideTargets)
        if (t == target)
            return true;
    return false;
}

class CrashForwardingTarget : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit CrashForwardingTarget(CrashForwarding forwarding)
        : forwarding_(std::move(forwarding)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is the fully formatted line, stamp included. logger_name holds the record's
        // target, because write puts it in that slot.
        const std::string line(msg.payload.data(), msg.payload.size());
        const std::string target(msg.logger_name.data(), msg.logger_name.size());
        switch (msg.level) {
            case spdlog::level::err:
                if (forwarding_.report)
                    forwarding_.report(line, target);
                break;
            case spdlog::level::warn:
                if (forwarding_.breadcrumb)
                    forwarding_.breadcrumb(line, target, log::Level::warn);
                break;
            case spdlog::level::info:
                if (forwarding_.breadcrumb)
                    forwarding_.breadcrumb(line, target, log::Level::info);
                break;
            // Debug lines, and any level write never produces, are forwarded nowhere.
            default:
                break;
        }
    }
    // Nothing is buffered: each line is passed on in sink_it_.
    void flush_() override {}

  private:
    CrashForwarding forwarding_;
};

class LogPipelinePlugin : public platform::shell::Plugin {
  public:
    // The inner plugin filters at debug and feeds the facade, so the page's log records reach the
    // same targets as the program's own.
    LogPipelinePlugin()
        : inner_(platform::shell::makeLogPlugin(
              platform::shell::LevelFilter::debug, [](const platform::shell::LogRecord& record) {
                  log::log(fromShell(record.level), record.target, record.message);
              })) {}

    std::string name() const override { return "log"; }

    platform::shell::Result<void> setup(platform::shell::ShellHandle& handle) override {
        auto file = openLogFileTarget(handle.logDirectory(), handle.productName());
        // A file failure fails the set-up before anything is installed, so the facade keeps its
        // current sink.
        if (!file)
            return platform::failure(file.error());
        // The targets are called in this order, so the line reaches standard output and the file
        // before it is forwarded.
        installLogPipeline(
            std::make_shared<const LogPipeline>(std::vector<std::shared_ptr<spdlog::sinks::sink>>{
                makeStdoutTarget(), *file, makeCrashForwardingTarget(crashForwardingToClient())}));
        // The shell's own failures (a window it cannot make, a restart that
        // cannot run) belong in the file and the crash reports too.
        handle.setErrorReporter([](const std::string& message) { log::error("app_lib", message); });
        // The inner set-up runs after the pipeline is installed, so records it logs already pass
        // through the targets.
        return inner_->setup(handle);
    }

    bool handle(const std::string& command, platform::shell::Invoke& call) override {
        return inner_->handle(command, call);
    }

  private:
    std::unique_ptr<platform::shell::Plugin> inner_;
};

// Every log failure gets code 1; the description says which step failed.
platform::Error logError(std::string description) {
    platform::Error error;
    error.domain = "app_lib::log";
    error.code = 1;
    error.description = std::move(description);
    return error;
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point when, const log::Record& record) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // gmtime_r fills a caller-owned struct, so concurrent writers do not share one; the sub-second
    // part is dropped by to_time_t.
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(stamp) + "[" + record.target + "][" + log::levelName(record.level) + "] " +
           record.message;
}

CrashForwarding crashForwardingToClient() {
    CrashForwarding forwarding;
    forwarding.report = [](const std::string& line, const std::string& target) {
        // The client is looked up for each line, so forwarding follows whichever client is current
        // and does nothing when there is none.
        if (auto client = platform::crash::current())
            client->captureMessage(platform::crash::Level::error, line, target);
    };
    forwarding.breadcrumb = [](const std::string& line, const std::string& target,
                               log::Level level) {
        // Warn becomes a warning breadcrumb; any other level becomes info.
        if (auto client = platform::crash::current())
            client->addBreadcrumb({line, target,
                                   level == log::Level::warn ? platform::crash::Level::warning
                                                             : platform::crash::Level::info});
    };
    return forwarding;
}

std::shared_ptr<spdlog::sinks::sink> makeStdoutTarget() {
    auto target = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    writeLinesAsGiven(*target);
    return target;
}

platform::Result<std::shared_ptr<spdlog::sinks::sink>> openLogFileTarget(
    const std::filesystem::path& directory, const std::string& productName) {
    std::error_code ec;
    // An existing folder is not an error here; only a real failure sets ec.
    std::filesystem::create_directories(directory, ec);
    if (ec)
        return platform::failure(
            logError("Cannot create the log folder " + directory.string() + ": " + ec.message()));
    const std::filesystem::path file = directory / (productName + ".log");
    // A missing file sets ec, so a first start skips the deletion. For example, 40001 bytes is
    // deleted, while exactly 40000 is kept and appended to.
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > kLogFileRestartSize) {
        std::filesystem::remove(file, ec);
        if (ec)
            return platform::failure(logError("Cannot start the log file " + file.string() +
                                              " afresh: " + ec.message()));
    }
    try {
        // The second argument false means no truncation, so an existing file is appended to.
        auto target = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
        writeLinesAsGiven(*target);
        return target;
    } catch (const std::exception& e) {
        return platform::failure(
            logError("Cannot open the log file " + file.string() + ": " + e.what()));
    }
}

std::shared_ptr<spdlog::sinks::sink> makeCrashForwardingTarget(CrashForwarding forwarding) {
    return std::make_shared<CrashForwardingTarget>(std::move(forwarding));
}

LogPipeline::LogPipeline(std::vector<std::shared_ptr<spdlog::sinks::sink>> targets, Clock clock)
    : targets_(std::move(targets)), clock_(std::move(clock)) {}

void LogPipeline::write(const log::Record& record) const {
    // Dropped before any formatting or clock call.
    if (record.level == log::Level::trace)
        return;
    // The clock is read once per record, so every target gets the same stamp.
    const std::string line = formatLogLine(clock_(), record);
    // The message only views record.target and line, and both outlive the loop.
    const spdlog::details::log_msg msg(
        spdlog::string_view_t(record.target.data(), record.target.size()), toSpdlog(record.level),
        spdlog::string_view_t(line.data(), line.size()));
    std::exception_ptr panic;
    for (const auto& target : targets_) {
        if (isInside(target.get()))
            continue;
        // Pushed before the call, so a record logged from inside this target, while its lock is
        // held, sees it and skips it.
        insideTargets.push_back(target.get());
        try {
            target->log(msg);
            // Each line is on disk when the call returns: a crash right
            // after it must not take the line with it.
            target->flush();
        } catch (const platform::panic::Unwinding&) {
            // Only the first unwinding is kept and rethrown after the loop, so every target still
            // gets the line.
            if (!panic)
                panic = std::current_exception();
        } catch (...) {
            // This target's failure is its own; the others still get the line.
        }
        // Both catch clauses swallow, so the entry is always popped.
        insideTargets.pop_back();
    }
    if (panic)
        std::rethrow_exception(panic);
}

void installLogPipeline(std::shared_ptr<const LogPipeline> pipeline) {
    // A null pipeline sends the facade back to standard error.
    if (!pipeline) {
        log::setSink({});
        return;
    }
    // The lambda holds the shared_ptr, so the pipeline lives as long as the sink does.
    log::setSink([pipeline](const log::Record& record) { pipeline->write(record); },
                 log::Level::debug);
}

std::unique_ptr<platform::shell::Plugin> makeLogPlugin() {
    return std::make_unique<LogPipelinePlugin>();
}

}  // namespace app_lib
