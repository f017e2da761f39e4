/*
 * Installs the process's loggers once and answers queries about them. The first AppLogger stores
 * its callback, adds a system logger, a rolling file logger in nativeLogDirectory and a callback
 * logger to the shared framework, and bootstraps the front end's handler. Later AppLoggers only
 * swap the callback. logFilePaths reads the file logger's files back as file URLs.
 */
#include "ZPInstrumentation/AppLogger.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "ZPInstrumentation/SystemLogger.hpp"
#include "platform/folders/UserFolders.hpp"

namespace ZPInstrumentation {

namespace {

// FileLogger closes a file once it reaches at least this many bytes.
constexpr std::uint64_t kMaximumFileSize = 31457280;
constexpr std::chrono::seconds kRollingFrequency{43200};
// Files left after each new one is made, the new one included.
constexpr std::size_t kMaximumNumberOfLogFiles = 2;
constexpr const char* kSynchronousKey = "log-synchronous";

// Never destroyed: the callback logger reads it until the process has ended.
MessageCallbackSlot& callbackSlot() {
    static auto* const slot = new MessageCallbackSlot;
    return *slot;
}

// Produces one path component: "a/b" becomes "a_b", and an empty, "." or ".." name becomes "_".
std::string safeComponent(std::string text) {
    for (char& c : text) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    if (text.empty() || text == "." || text == "..")
        text.assign(1, '_');
    return text;
}

// Tries absoluteHome first, then the home directory of the user's password entry; gives nullopt
// when neither is known.
std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = platform::folders::absoluteHome())
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return std::nullopt;
}

void install(const std::string& bundleIdentifier, const std::string& appName,
             const std::optional<std::string>& fileLogLevel) {
    const auto& framework = LogFramework::shared();

    auto systemLogger = std::make_shared<SystemLogger>(bundleIdentifier, appName);
    systemLogger->setLogFormatter(std::make_shared<ConsoleLogFormatter>());
    framework->add(systemLogger);

    // An absent or unknown file level name gives Level::info.
    auto handler = std::make_shared<FrameworkLogHandler>(framework, parseFileLogLevel(fileLogLevel),
                                                         Level::error, kSynchronousKey);
    LoggingSystem::bootstrap([handler](const std::string&) { return handler; });

    auto manager = std::make_shared<LogFileManager>(nativeLogDirectory(bundleIdentifier),
                                                    safeComponent(bundleIdentifier));
    manager->setMaximumNumberOfLogFiles(kMaximumNumberOfLogFiles);
    auto fileLogger = std::make_shared<FileLogger>(manager);
    fileLogger->setLogFormatter(std::make_shared<FileLogFormatter>());
    fileLogger->setMaximumFileSize(kMaximumFileSize);
    fileLogger->setRollingFrequency(kRollingFrequency);
    framework->add(fileLogger);

    // Shares FileLogFormatter with the file logger, so onMessage gets lines as they appear in the
    // files.
    auto callbackLogger = std::make_shared<CallbackLogger>();
    callbackLogger->setLogFormatter(std::make_shared<FileLogFormatter>());
    framework->add(callbackLogger);
}

}  // namespace

Level parseFileLogLevel(const std::optional<std::string>& name) {
    if (name) {
        // Compares the levelName of each level from index 0 up to critical; the first exact match
        // wins.
        for (int index = 0; index <= static_cast<int>(Level::critical); ++index) {
            auto level = static_cast<Level>(index);
            if (*name == levelName(level))
                return level;
        }
    }
    return Level::info;
}

std::filesystem::path nativeLogDirectory(const std::string& bundleIdentifier) {
    const auto state =
        platform::folders::userFolder(platform::folders::UserFolder::state, homeDirectory);
    // With no state folder, the empty path makes createNewLogFile fail with ENOENT, so FileLogger
    // drops its lines.
    if (state.empty())
        return {};
    return state / safeComponent(bundleIdentifier) / "logs" / "native";
}

std::string fileURL(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // ASCII letters, digits and / - _ . ~ are kept; every other byte becomes % and two upper-case
    // hex digits, so a space becomes %20.
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

void CallbackLogger::log(const LogMessage& message) {
    // A formatter that gives no line drops the message.
    auto line = formatted(message);
    if (!line)
        return;
    AppLogger::onMessage().call(*line);
}

AppLogger::AppLogger(std::string bundleIdentifier, std::string appName, MessageCallback onMessage,
                     std::optional<std::string> fileLogLevel) {
    // This runs before call_once, so every AppLogger swaps the callback although installation runs
    // only once.
    setOnMessage(std::move(onMessage));
    // The front end takes one handler factory per process, so the rest happens once.
    static std::once_flag installed;
    std::call_once(installed, [&] { install(bundleIdentifier, appName, fileLogLevel); });
}

const MessageCallbackSlot& AppLogger::onMessage() {
    return callbackSlot();
}

void AppLogger::setOnMessage(MessageCallback callback) {
    callbackSlot().replace(std::move(callback));
}

std::vector<std::string> AppLogger::logFilePaths() {
    // Only the first FileLogger found is read; if there is none, the list is empty.
    for (const auto& logger : LogFramework::shared()->loggers()) {
        if (auto file = std::dynamic_pointer_cast<FileLogger>(logger)) {
            std::vector<std::string> urls;
            for (const auto& path : file->logFileManager().sortedLogFilePaths()) {
                urls.push_back(fileURL(path));
            }
            return urls;
        }
    }
    return {};
}

void AppLogger::flushLogs() {
    LogFramework::shared()->flush();
}

}  // namespace ZPInstrumentation
