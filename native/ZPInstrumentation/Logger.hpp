#pragma once

// The structured-logging front end of the native layer. Each source file keeps
// one `Logger` (see ZP_FILE_LOGGER) and logs through the ZP_LOG_* macros, which
// capture the call site and test the level before anything else is evaluated:
//
//     ZP_FILE_LOGGER(logger)
//     ...
//     ZP_LOG_INFO(logger(), "Started");
//     ZP_LOG_WARNING(logger(), "Stopped", {{"state", 3}, {"device", name}});
//     ZP_LOG_ERROR_VALUE(logger(), "Start failed", error);  // metadata {"error": description}
//
// Where the records go is decided once per process by the handler factory
// installed with `LoggingSystem::bootstrap` (AppLogger does that). A logger is
// bound to the factory installed when it is made.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error/Error.hpp"

namespace ZPInstrumentation {

// Lowest first; a logger at some level lets that level and every higher one through.
enum class Level { trace, debug, info, notice, warning, error, critical };

// "trace", "debug", ... indexed by level.
std::string_view levelName(Level level);

class Metadata;

// A metadata value with a text form: text (written unchanged), a Boolean, a
// number, or an array of values.
class MetadataValue {
  public:
    using Array = std::vector<MetadataValue>;

    MetadataValue(std::string text) : value_(std::move(text)) {}
    MetadataValue(std::string_view text) : value_(std::string(text)) {}
    MetadataValue(const char* text) : value_(std::string(text)) {}
    MetadataValue(bool flag) : value_(flag) {}
    MetadataValue(char) = delete;  // a character would otherwise pass as a Boolean
    template <class Number>
    requires(std::is_arithmetic_v<Number> && !std::same_as<Number, bool> &&
             !std::same_as<Number, char>) MetadataValue(Number number)
        : value_(Described{numberText(number)}) {}
    MetadataValue(Array elements) : value_(std::move(elements)) {}

    // The text form: text unchanged, "true"/"false", decimal numbers (floating
    // point in shortest form with at least one decimal), arrays as
    // ["a", "b"] with each element's text form quoted.
    std::string text() const;

    // The Boolean held, or none when the value is not a Boolean (the text
    // "true" is not a Boolean).
    std::optional<bool> boolean() const;

    // The length of the text form; only an array builds its text to tell.
    std::size_t textSize() const;

    friend bool operator==(const MetadataValue&, const MetadataValue&) = default;

  private:
    struct Described {
        std::string text;
        friend bool operator==(const Described&, const Described&) = default;
    };

    static std::string numberText(long long number);
    static std::string numberText(unsigned long long number);
    static std::string numberText(double number);
    template <class Number>
    static std::string numberText(Number number) {
        if constexpr (std::is_floating_point_v<Number>) {
            return numberText(static_cast<double>(number));
        } else if constexpr (std::is_signed_v<Number>) {
            return numberText(static_cast<long long>(number));
        } else {
            return numberText(static_cast<unsigned long long>(number));
        }
    }

    std::variant<std::string, bool, Described, Array> value_;

    friend bool limitRecordText(std::string& message, std::optional<Metadata>& metadata,
                                std::size_t limit);
};

// Metadata of one logging call: text keys to values, kept in the order given;
// setting a key that is already present replaces its value in place.
class Metadata {
  public:
    using Entry = std::pair<std::string, MetadataValue>;

    Metadata() = default;
    Metadata(std::initializer_list<Entry> entries);

    void set(std::string key, MetadataValue value);
    const MetadataValue* find(std::string_view key) const;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const Metadata&, const Metadata&) = default;

  private:
    std::vector<Entry> entries_;

    friend bool limitRecordText(std::string& message, std::optional<Metadata>& metadata,
                                std::size_t limit);
};

// The most text one record carries: its message, metadata keys and metadata
// values together, in bytes. No line the program means to write comes near
// it; what does comes from outside (a peer's bytes, an error's text) and would
// otherwise cost every log target its whole size, a rolling file included.
inline constexpr std::size_t kMaximumRecordText = 16 * 1024;

// Keeps a record's text within `limit` bytes: when message, keys and values
// together are longer, the longest of the message and the values are cut
// (each keeps all of itself or at least an equal share of what the keys
// leave), on a UTF-8 character boundary, and end in a mark that says so and
// gives the part's original length ("…[truncated, 130000111 bytes in all]").
// A cut value becomes text. Keys come from the program's code and are never
// cut. Returns whether anything was cut.
bool limitRecordText(std::string& message, std::optional<Metadata>& metadata,
                     std::size_t limit = kMaximumRecordText);

// Where a logging call was written. REQUIRES: `file` and `function` stay valid
// for the life of the process (the macros pass __FILE__ and __func__).
struct SourceLocation {
    std::string_view file;
    std::string_view function;
    unsigned line = 0;
};

#define ZP_SOURCE_LOCATION() (::ZPInstrumentation::SourceLocation{__FILE__, __func__, __LINE__})

// The last component of `path` without its last extension: ".../AudioEngine.cpp" -> "AudioEngine".
std::string_view fileBaseName(std::string_view path);

// The module a file belongs to: the part of its file identifier ("Module/File.cpp",
// the last two components of the path) before the "/", or "n/a" without one.
std::string_view sourceModule(std::string_view path);

// One record as the front end hands it to its handler.
struct LogRecord {
    Level level = Level::info;
    std::string message;
    std::optional<Metadata> metadata;  // the logging call's own metadata, none when it passed none
    std::string_view source;           // see sourceModule
    SourceLocation location;
    std::chrono::system_clock::time_point timestamp;
};

// Where a logger's records go. Called on the logging thread, possibly from
// many threads at once.
class LogHandler {
  public:
    virtual ~LogHandler() = default;
    // The level of a logger made with this handler until it is set otherwise.
    virtual Level defaultLevel() const = 0;
    virtual void log(LogRecord record) = 0;
};

namespace LoggingSystem {

using HandlerFactory = std::function<std::shared_ptr<LogHandler>(const std::string& label)>;

// Installs the process's handler factory. Only the first installation takes;
// later ones return false and change nothing.
bool bootstrap(HandlerFactory factory);

// A handler from the installed factory, or from the built-in one (standard
// error, at info) while none is installed.
std::shared_ptr<LogHandler> makeHandler(const std::string& label);

}  // namespace LoggingSystem

class Logger {
  public:
    // Bound to the handler factory installed now.
    explicit Logger(std::string label);
    Logger(std::string label, std::shared_ptr<LogHandler> handler);

    const std::string& label() const { return label_; }
    Level logLevel() const { return level_; }
    // REQUIRES: no other thread logs through this logger meanwhile.
    void setLogLevel(Level level) { level_ = level; }
    bool admits(Level level) const { return level >= level_; }

    // Prefer the ZP_LOG_* macros: they skip building the message and the
    // metadata when the level is not admitted.
    void log(Level level, SourceLocation where, std::string message) const;
    void log(Level level, SourceLocation where, std::string message, Metadata metadata) const;

    // At error level, when admitted; the caller's own location is the record's.
    void errorWithAssertion(std::string message, std::optional<Metadata> metadata,
                            SourceLocation where) const;
    // At error level with the metadata {"error": the error's description}.
    void error(std::string message, const platform::Error& error, SourceLocation where) const;
    void error(std::string message, const std::exception& error, SourceLocation where) const;

  private:
    void emit(Level level, SourceLocation where, std::string message,
              std::optional<Metadata> metadata) const;

    std::string label_;
    Level level_;
    std::shared_ptr<LogHandler> handler_;
};

// A logger labelled with the base name of `path` without its last extension,
// at info unless `level` is notice or higher.
Logger createLogger(std::string_view path, std::optional<Level> level = std::nullopt);

}  // namespace ZPInstrumentation

// Defines `name()` in an anonymous namespace: this file's logger, made on
// first use and never destroyed, since any thread may log until the process
// has ended.
#define ZP_FILE_LOGGER(name)                                                              \
    namespace {                                                                           \
    [[maybe_unused]] const ::ZPInstrumentation::Logger& name() {                          \
        static const ::ZPInstrumentation::Logger* const logger =                          \
            new ::ZPInstrumentation::Logger(::ZPInstrumentation::createLogger(__FILE__)); \
        return *logger;                                                                   \
    }                                                                                     \
    }

// ZP_LOG(logger, level, message [, metadata]): the message and metadata are
// evaluated only when the logger admits the level.
#define ZP_LOG(logger, level, ...)                                        \
    do {                                                                  \
        const ::ZPInstrumentation::Logger& zpLogLogger_ = (logger);       \
        if (zpLogLogger_.admits(level)) {                                 \
            zpLogLogger_.log((level), ZP_SOURCE_LOCATION(), __VA_ARGS__); \
        }                                                                 \
    } while (false)

#define ZP_LOG_TRACE(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::trace, __VA_ARGS__)
#define ZP_LOG_DEBUG(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::debug, __VA_ARGS__)
#define ZP_LOG_INFO(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::info, __VA_ARGS__)
#define ZP_LOG_NOTICE(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::notice, __VA_ARGS__)
#define ZP_LOG_WARNING(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::warning, __VA_ARGS__)
#define ZP_LOG_ERROR(logger, ...) ZP_LOG(logger, ::ZPInstrumentation::Level::error, __VA_ARGS__)
#define ZP_LOG_CRITICAL(logger, ...) \
    ZP_LOG(logger, ::ZPInstrumentation::Level::critical, __VA_ARGS__)

// ZP_LOG_ERROR_WITH_ASSERTION(logger, message [, metadata])
#define ZP_LOG_ERROR_WITH_ASSERTION(logger, zpMessage, ...)                 \
    do {                                                                    \
        const ::ZPInstrumentation::Logger& zpLogLogger_ = (logger);         \
        if (zpLogLogger_.admits(::ZPInstrumentation::Level::error)) {       \
            zpLogLogger_.errorWithAssertion(                                \
                (zpMessage),                                                \
                ::std::optional<::ZPInstrumentation::Metadata>(             \
                    __VA_OPT__(::ZPInstrumentation::Metadata __VA_ARGS__)), \
                ZP_SOURCE_LOCATION());                                      \
        }                                                                   \
    } while (false)

// ZP_LOG_ERROR_VALUE(logger, message, error): error is a platform::Error or an exception.
#define ZP_LOG_ERROR_VALUE(logger, zpMessage, zpError)                        \
    do {                                                                      \
        const ::ZPInstrumentation::Logger& zpLogLogger_ = (logger);           \
        if (zpLogLogger_.admits(::ZPInstrumentation::Level::error)) {         \
            zpLogLogger_.error((zpMessage), (zpError), ZP_SOURCE_LOCATION()); \
        }                                                                     \
    } while (false)
