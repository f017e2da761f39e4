#pragma once

// The records of the logging framework and the text of their lines.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ZPInstrumentation/Logger.hpp"

namespace ZPInstrumentation {

// Levels of the logging framework; each includes the bits of the ones below it.
enum class FrameworkLevel : std::uint32_t {
    off = 0,
    error = 1,
    warning = 3,
    info = 7,
    debug = 15,
    verbose = 31,
    all = 0xFFFFFFFFu,
};

// trace -> verbose, debug -> debug, info and notice -> info, warning -> warning,
// error and critical -> error.
FrameworkLevel frameworkLevel(Level level);

// One record of the logging framework. REQUIRES: `file` and `function` view
// text that lives as long as the process (source locations do).
struct LogMessage {
    std::string message;
    FrameworkLevel level = FrameworkLevel::info;
    std::string_view file;  // base name of the source file without its extension
    std::optional<std::string_view> function;
    unsigned line = 0;
    std::chrono::system_clock::time_point timestamp;
    // Only records from the front end carry it: the logging call's own metadata.
    std::optional<Metadata> metadata;
};

class LogFormatter {
  public:
    virtual ~LogFormatter() = default;
    // The record's line, or none to drop it.
    virtual std::optional<std::string> format(const LogMessage& message) const = 0;
};

// Up to four parts joined by single spaces: the timestamp (when asked),
// formatLevel of the level, "[file.function:line]: message", and formatMetadata
// of the record's metadata (only when it carries some, even empty).
std::string composeMessage(const LogMessage& message, bool includeTimestamp,
                           const std::function<std::string(FrameworkLevel)>& formatLevel,
                           const std::function<std::string(const Metadata&)>& formatMetadata);

// "2024-05-01 13:45:09 +0000": the time in UTC, whole seconds.
std::string timestampText(std::chrono::system_clock::time_point time);

// "[key=value key2=value2]" in the metadata's own order.
std::string metadataText(const Metadata& metadata);

// "ERROR", "WARNING", "INFO", ... and "UNKNOWN" for a value that is no level.
std::string levelWord(FrameworkLevel level);

// One coloured circle per level.
std::string levelCircle(FrameworkLevel level);

// Lines of the files and of the shell's callback: timestamp, level word, metadata.
class FileLogFormatter : public LogFormatter {
  public:
    std::optional<std::string> format(const LogMessage& message) const override;
};

// Lines of the system log, which stamps its own time: circle, metadata.
class ConsoleLogFormatter : public LogFormatter {
  public:
    std::optional<std::string> format(const LogMessage& message) const override;
};

}  // namespace ZPInstrumentation
