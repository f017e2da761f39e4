/*
 * Turns framework records into text lines. frameworkLevel folds the front end's seven levels onto
 * the framework's bit-mask levels. timestampText, metadataText and the two level renderers each
 * make one part of a line, and composeMessage joins those parts. The two formatters differ only in
 * whether the line starts with a timestamp and whether the level is shown as a word or as a
 * circle.
 */
#include "ZPInstrumentation/Formatters.hpp"

#include <cstdio>
#include <ctime>

namespace ZPInstrumentation {

FrameworkLevel frameworkLevel(Level level) {
    switch (level) {
        case Level::trace:
            return FrameworkLevel::verbose;
        case Level::debug:
            return FrameworkLevel::debug;
        case Level::info:
        case Level::notice:
            return FrameworkLevel::info;
        case Level::warning:
            return FrameworkLevel::warning;
        case Level::error:
        case Level::critical:
            return FrameworkLevel::error;
    }
    // Reached only by a Level value outside its named cases, such as a cast integer; such a value
    // is treated as info.
    return FrameworkLevel::info;
}

std::string timestampText(std::chrono::system_clock::time_point time) {
    // Whole seconds rounded down, also before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    // gmtime_r fails when the year does not fit tm's int year, for example for a time_point near
    // the clock's limits.
    std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr)
        return "0000-00-00 00:00:00 +0000";
    // snprintf truncates rather than overflows, and 96 bytes leaves room even for years with many
    // digits.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d +0000", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::string metadataText(const Metadata& metadata) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : metadata) {
        // Separators go between entries only, so there is no leading or trailing space, and empty
        // metadata gives "[]".
        if (!first)
            out += ' ';
        first = false;
        out += key;
        out += '=';
        out += value.text();
    }
    out += ']';
    return out;
}

std::string levelWord(FrameworkLevel level) {
    switch (level) {
        case FrameworkLevel::off:
            return "OFF";
        case FrameworkLevel::error:
            return "ERROR";
        case FrameworkLevel::warning:
            return "WARNING";
        case FrameworkLevel::info:
            return "INFO";
        case FrameworkLevel::debug:
            return "DEBUG";
        case FrameworkLevel::verbose:
            return "VERBOSE";
        case FrameworkLevel::all:
            return "ALL";
    }
    return "UNKNOWN";
}

std::string levelCircle(FrameworkLevel level) {
    switch (level) {
        case FrameworkLevel::off:
            return "\u26AB\uFE0F";
        case FrameworkLevel::error:
            return "\U0001F534";
        case FrameworkLevel::warning:
            return "\U0001F7E1";
        case FrameworkLevel::info:
            return "\U0001F535";
        case FrameworkLevel::debug:
            return "\U0001F7E2";
        case FrameworkLevel::verbose:
            return "\U0001F7E3";
        case FrameworkLevel::all:
            return "\u26AA\uFE0F";
    }
    return "\U0001F7E4";
}

std::string composeMessage(const LogMessage& message, bool includeTimestamp,
                           const std::function<std::string(FrameworkLevel)>& formatLevel,
                           const std::function<std::string(const Metadata&)>& formatMetadata) {
    std::string line;
    // The 64 extra bytes cover timestamp, level and location, so most lines need no reallocation.
    line.reserve(64 + message.message.size());
    if (includeTimestamp) {
        line += timestampText(message.timestamp);
        line += ' ';
    }
    line += formatLevel(message.level);
    line += " [";
    line += message.file;
    // Without a function the location reads "[Formatters:42]"; with one it reads
    // "[Formatters.composeMessage:42]".
    if (message.function) {
        line += '.';
        line += *message.function;
    }
    line += ':';
    line += std::to_string(message.line);
    line += "]: ";
    line += message.message;
    // Metadata that is present but empty still adds " []".
    if (message.metadata) {
        line += ' ';
        line += formatMetadata(*message.metadata);
    }
    return line;
}

std::optional<std::string> FileLogFormatter::format(const LogMessage& message) const {
    // For example: "2024-05-01 13:45:09 +0000 INFO [Foo.bar:12]: started [id=3]".
    return composeMessage(message, true, levelWord, metadataText);
}

std::optional<std::string> ConsoleLogFormatter::format(const LogMessage& message) const {
    return composeMessage(message, false, levelCircle, metadataText);
}

}  // namespace ZPInstrumentation
