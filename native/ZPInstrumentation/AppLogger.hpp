#pragma once

// The process's logging set-up: the system log, rolling files under
// $XDG_STATE_HOME/<bundle identifier>/logs/native/, and a callback logger that
// hands every file-formatted line to `AppLogger::onMessage`.
//
// The set-up is installed by the first AppLogger and stays for the life of the
// process. A later AppLogger only replaces `onMessage`.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZPCore/CallbackSlot.hpp"
#include "ZPInstrumentation/FileLogger.hpp"
#include "ZPInstrumentation/LogFramework.hpp"
#include "ZPInstrumentation/Logger.hpp"

namespace ZPInstrumentation {

using MessageCallback = std::function<void(const std::string& line)>;
using MessageCallbackSlot = ZPCore::CallbackSlot<const std::string&>;

// The level whose name `name` is exactly ("trace" ... "critical"); info otherwise.
Level parseFileLogLevel(const std::optional<std::string>& name);

// $XDG_STATE_HOME (when absolute, else ~/.local/state)/<bundle identifier>/logs/native,
// the identifier made safe as one path component.
std::filesystem::path nativeLogDirectory(const std::string& bundleIdentifier);

// "file://" and the path, percent-encoded.
std::string fileURL(const std::filesystem::path& path);

class CallbackLogger : public FrameworkLogger {
  public:
    // Formats with `logFormatter` and passes the line to AppLogger::onMessage;
    // drops the line when either is missing or the formatter gives none.
    void log(const LogMessage& message) override;
    std::string queueLabel() const override { return "zp.log.callback"; }
};

class AppLogger {
  public:
    AppLogger(std::string bundleIdentifier, std::string appName, MessageCallback onMessage,
              std::optional<std::string> fileLogLevel = std::nullopt);

    // The callback of the callback logger; none until the first AppLogger.
    // Safe from any thread. setOnMessage returns once the previous callback is
    // no longer running (unless it is called from inside that callback, which
    // cannot wait for itself), and from then on lines go to the new one only:
    // whatever the previous callback used may be freed at once.
    static const MessageCallbackSlot& onMessage();
    static void setOnMessage(MessageCallback callback);

    // file:// URLs of the first file logger's files, newest first.
    static std::vector<std::string> logFilePaths();

    // Returns after every record already logged has reached every logger.
    static void flushLogs();
};

}  // namespace ZPInstrumentation
