/*
 * The front end of logging. A Logger checks the level, builds a LogRecord with the time, source
 * location and module, and hands it to its LogHandler. Handlers come from one factory installed by
 * LoggingSystem::bootstrap into a process-wide Installation; with no factory, or when the factory
 * returns null, records go to standard error. MetadataValue renders values as text, and Metadata
 * keeps entries in insertion order with one entry per key. limitRecordText bounds the total size
 * of a message and its metadata by giving each part a fair share of the limit.
 */
#include "ZPInstrumentation/Logger.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ZPInstrumentation {

namespace {

// levelName indexes this array by a Level's integer value, so entry i names the level whose value
// is i.
constexpr std::string_view kLevelNames[] = {"trace",   "debug", "info",    "notice",
                                            "warning", "error", "critical"};

// Quoted as a debugger would show the text, so that the elements of an array
// stay apart even when they hold commas or quotes.
std::string quoted(const std::string& text) {
    // For example, text a"b with a tab becomes "a\"b\t", and an empty string becomes "".
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            // Other control characters and every non-ASCII byte pass through unchanged.
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

constexpr std::string_view kEllipsis = "\u2026";

// Where a prefix of at most `size` bytes of `text` may end: never inside a
// UTF-8 sequence. A sequence has at most three continuation bytes, so text
// that is not UTF-8 there is cut where it stands.
std::size_t characterBoundary(std::string_view text, std::size_t size) {
    if (size >= text.size())
        return text.size();
    // text[size] is the first byte cut off; if it is not a continuation byte (10xxxxxx), cutting
    // there splits nothing. For "é" (two bytes, C3 A9) with size 1, back 0 sees A9 and back 1 sees
    // C3, so the cut moves to 0. `back <= size` keeps the index from going below 0.
    for (std::size_t back = 0; back <= 3 && back <= size; ++back) {
        if ((static_cast<unsigned char>(text[size - back]) & 0xC0) != 0x80)
            return size - back;
    }
    return size;
}

// `text` cut to at most `budget` bytes, mark included.
std::string cutText(std::string_view text, std::size_t budget) {
    // The mark reports the original size; 5000 bytes gives "…[truncated, 5000 bytes in all]",
    // where the ellipsis alone is three bytes of UTF-8.
    std::string mark =
        std::string(kEllipsis) + "[truncated, " + std::to_string(text.size()) + " bytes in all]";
    // Only a record of hundreds of parts leaves a part less than the full mark.
    if (mark.size() > budget)
        mark = kEllipsis;
    // The text gets what the mark leaves, moved back to a character boundary; when the budget does
    // not exceed the mark, none of the text is kept.
    const std::size_t keep =
        budget > mark.size() ? characterBoundary(text, budget - mark.size()) : 0;
    std::string out;
    out.reserve(keep + mark.size());
    out.append(text.substr(0, keep));
    out += mark;
    return out;
}

// Records made before AppLogger installs its factory: one line each on standard
// error, so that nothing logged early vanishes without trace.
class StandardErrorHandler : public LogHandler {
  public:
    explicit StandardErrorHandler(std::string label) : label_(std::move(label)) {}

    Level defaultLevel() const override { return Level::info; }

    void log(LogRecord record) override {
        // The record is bounded the same way the framework bounds its records, before anything is
        // formatted.
        limitRecordText(record.message, record.metadata);
        std::time_t seconds = std::chrono::system_clock::to_time_t(record.timestamp);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[32];
        // For example 2024-05-01T13:45:09+0000.
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &utc);
        std::string metadata;
        if (record.metadata) {
            for (const auto& [key, value] : *record.metadata) {
                // Each entry brings its own leading space, so a line reads like "… info Foo : id=3
                // [module] text", or "… info Foo : [module] text" without metadata.
                metadata += ' ';
                metadata += key;
                metadata += '=';
                metadata += value.text();
            }
        }
        std::string_view level = levelName(record.level);
        // One call, so that lines of concurrent threads do not interleave.
        std::fprintf(stderr, "%s %.*s %s :%s [%.*s] %s\n", stamp, static_cast<int>(level.size()),
                     level.data(), label_.c_str(), metadata.c_str(),
                     static_cast<int>(record.source.size()), record.source.data(),
                     record.message.c_str());
    }

  private:
    std::string label_;
};

struct Installation {
    std::mutex mutex;
    LoggingSystem::HandlerFactory factory;
};

// Never destroyed: a logger may be made, on first use, by any thread at any
// moment, the exit of the process included.
Installation& installation() {
    // The object is allocated and never freed, so no static destructor can run under a logger
    // being made during exit.
    static auto* const instance = new Installation;
    return *instance;
}

}  // namespace

std::string_view levelName(Level level) {
    auto index = static_cast<std::size_t>(level);
    // Values past the array's end name themselves "unknown" instead of reading out of bounds.
    return index < std::size(kLevelNames) ? kLevelNames[index] : std::string_view("unknown");
}

std::string MetadataValue::numberText(long long number) {
    return std::to_string(number);
}

std::string MetadataValue::numberText(unsigned long long number) {
    return std::to_string(number);
}

std::string MetadataValue::numberText(double number) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string text(buffer, result.ptr);
    // to_chars gives the shortest exact form, so 3.0 prints as "3". The check adds ".0" only when
    // no point, exponent, "nan" or "inf" letter is present: 3.0 gives "3.0", while 1e+20 and inf
    // stay as they are.
    if (text.find_first_of(".eEna") == std::string::npos)
        text += ".0";
    return text;
}

std::string MetadataValue::text() const {
    if (const auto* text = std::get_if<std::string>(&value_))
        return *text;
    if (const auto* flag = std::get_if<bool>(&value_))
        return *flag ? "true" : "false";
    if (const auto* described = std::get_if<Described>(&value_))
        return described->text;
    // Any other content must be an Array, or std::get throws bad_variant_access. Elements are
    // quoted, so ["a", "b,c"] keeps its two elements apart.
    const auto& elements = std::get<Array>(value_);
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += quoted(elements[i].text());
    }
    out += ']';
    return out;
}

std::optional<bool> MetadataValue::boolean() const {
    if (const auto* flag = std::get_if<bool>(&value_))
        return *flag;
    return std::nullopt;
}

// Sizes strings, Booleans and described values without building text; only arrays are rendered in
// order to be measured.
std::size_t MetadataValue::textSize() const {
    if (const auto* text = std::get_if<std::string>(&value_))
        return text->size();
    if (const auto* flag = std::get_if<bool>(&value_))
        return *flag ? 4 : 5;
    if (const auto* described = std::get_if<Described>(&value_))
        return described->text.size();
    return text().size();
}

bool limitRecordText(std::string& message, std::optional<Metadata>& metadata, std::size_t limit) {
    // Part 0 is the message, part i the value of entry i - 1.
    std::vector<std::size_t> sizes{message.size()};
    std::size_t keys = 0;
    std::size_t total = message.size();
    if (metadata) {
        sizes.reserve(1 + metadata->size());
        for (const auto& [key, value] : metadata->entries_) {
            keys += key.size();
            sizes.push_back(value.textSize());
            total += key.size() + sizes.back();
        }
    }
    // Keys count toward the total but are never cut. A record within the limit is left untouched
    // and returns false.
    if (total <= limit)
        return false;

    // Equal shares of what the keys leave, where a part shorter than its share
    // keeps all of itself and leaves the rest to the longer ones: a long
    // message does not crowd out a short error text, nor the other way round.
    std::vector<std::size_t> order(sizes.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorting is shortest part first; the stable sort keeps the message ahead of any value of
    // equal size.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] < sizes[b]; });
    std::vector<std::size_t> shares(sizes.size());
    // The keys' bytes come off the limit first; when keys alone reach the limit, every part's
    // share is 0.
    std::size_t remaining = limit > keys ? limit - keys : 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t part = order[k];
        // Example: limit 100 and keys of 10 bytes leave 90; a message of 200 and one value of 20
        // give the order [value, message]. The value gets min(20, 90/2) = 20, leaving 70, and the
        // message gets min(200, 70/1) = 70.
        shares[part] = std::min(sizes[part], remaining / (order.size() - k));
        remaining -= shares[part];
    }

    if (shares[0] < sizes[0])
        message = cutText(message, shares[0]);
    if (metadata) {
        std::size_t part = 1;
        for (auto& entry : metadata->entries_) {
            MetadataValue& value = entry.second;
            if (shares[part] < sizes[part]) {
                // A non-string value that is cut becomes a string holding its cut text, so for
                // example boolean() no longer finds a Boolean in it.
                const auto* text = std::get_if<std::string>(&value.value_);
                value = MetadataValue(text != nullptr ? cutText(*text, shares[part])
                                                      : cutText(value.text(), shares[part]));
            }
            ++part;
        }
    }
    // True whenever the record exceeded the limit; the sum of the shares is then below the sum of
    // the sizes, so some part was cut whenever any part had text.
    return true;
}

Metadata::Metadata(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    for (const auto& entry : entries)
        set(entry.first, entry.second);
}

void Metadata::set(std::string key, MetadataValue value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// Returns the first match; set keeps keys unique, so the first match is the only one.
const MetadataValue* Metadata::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key)
            return &entry.second;
    }
    return nullptr;
}

std::string_view fileBaseName(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // For example "src/Foo.test.cpp" gives "Foo.test", while ".hidden" keeps its full name.
    auto dot = name.find_last_of('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return name;
}

std::string_view sourceModule(std::string_view path) {
    auto last = path.find_last_of('/');
    // A path with no slash, or only a leading one such as "/Foo.cpp", has no folder to name.
    if (last == std::string_view::npos || last == 0)
        return "n/a";
    // For example "native/ZPInstrumentation/Logger.cpp" gives "ZPInstrumentation", and "a/b.cpp"
    // gives "a".
    auto before = path.find_last_of('/', last - 1);
    auto start = before == std::string_view::npos ? 0 : before + 1;
    return path.substr(start, last - start);
}

namespace LoggingSystem {

bool bootstrap(HandlerFactory factory) {
    auto& state = installation();
    std::lock_guard lock(state.mutex);
    // The first factory wins; later calls, and any call with an empty factory, change nothing and
    // return false.
    if (state.factory || !factory)
        return false;
    state.factory = std::move(factory);
    return true;
}

std::shared_ptr<LogHandler> makeHandler(const std::string& label) {
    // The factory is copied under the lock and called after releasing it, so a factory that itself
    // makes loggers does not deadlock on this mutex.
    HandlerFactory factory;
    {
        auto& state = installation();
        std::lock_guard lock(state.mutex);
        factory = state.factory;
    }
    if (factory) {
        if (auto handler = factory(label))
            return handler;
    }
    // Reached without a factory, or when the factory returns null.
    return std::make_shared<StandardErrorHandler>(label);
}

}  // namespace LoggingSystem

// The label is copied because both the delegated constructor and makeHandler need it.
Logger::Logger(std::string label) : Logger(label, LoggingSystem::makeHandler(label)) {}

// With a null handler, one is made through makeHandler and the level starts at info rather than at
// that handler's default.
Logger::Logger(std::string label, std::shared_ptr<LogHandler> handler)
    : label_(std::move(label)),
      level_(handler ? handler->defaultLevel() : Level::info),
      handler_(handler ? std::move(handler) : LoggingSystem::makeHandler(label_)) {}

void Logger::log(Level level, SourceLocation where, std::string message) const {
    // The level is checked before any record is built, so a filtered call costs only this test.
    if (admits(level))
        emit(level, where, std::move(message), std::nullopt);
}

void Logger::log(Level level, SourceLocation where, std::string message, Metadata metadata) const {
    if (admits(level))
        emit(level, where, std::move(message), std::move(metadata));
}

void Logger::errorWithAssertion(std::string message, std::optional<Metadata> metadata,
                                SourceLocation where) const {
    if (admits(Level::error))
        emit(Level::error, where, std::move(message), std::move(metadata));
}

void Logger::error(std::string message, const platform::Error& error, SourceLocation where) const {
    if (admits(Level::error)) {
        // The error's description goes under the key "error", for example {error=File not found}.
        emit(Level::error, where, std::move(message),
             Metadata{{"error", error.localizedDescription()}});
    }
}

void Logger::error(std::string message, const std::exception& error, SourceLocation where) const {
    if (admits(Level::error)) {
        emit(Level::error, where, std::move(message), Metadata{{"error", error.what()}});
    }
}

void Logger::emit(Level level, SourceLocation where, std::string message,
                  std::optional<Metadata> metadata) const {
    LogRecord record;
    record.level = level;
    record.message = std::move(message);
    record.metadata = std::move(metadata);
    record.source = sourceModule(where.file);
    record.location = where;
    // The timestamp is taken here, when the logging call is made, not when a handler later
    // processes the record.
    record.timestamp = std::chrono::system_clock::now();
    handler_->log(std::move(record));
}

Logger createLogger(std::string_view path, std::optional<Level> level) {
    Logger logger{std::string(fileBaseName(path))};
    // No level, or any level below notice, gives info; for example debug gives info and warning
    // stays warning.
    logger.setLogLevel(level && *level >= Level::notice ? *level : Level::info);
    return logger;
}

}  // namespace ZPInstrumentation
