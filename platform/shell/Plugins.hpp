#pragma once

// The plugins an application adds to its ShellBuilder, in the order it sets
// them up: autostart, clipboard-manager, os, shell, process, log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/Shell.hpp"

namespace platform::shell {

// --- autostart ---------------------------------------------------------------

// Start at login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<product name>.desktop, whose Exec starts the
// installed program with the given arguments. An entry with Hidden=true or
// X-GNOME-Autostart-enabled=false, or one that starts another program, counts
// as not enabled.
class AutostartManager {
  public:
    AutostartManager(std::string appName, std::filesystem::path program,
                     std::vector<std::string> arguments);

    // Enabled, not enabled, or an error whose description says why not known.
    Result<bool> isEnabled() const;
    Result<void> enable() const;
    Result<void> disable() const;

    // Where the entry lives under the current environment (or why none).
    Result<std::filesystem::path> entryPath() const;
    std::string entryText() const;

  private:
    std::string appName_;
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
};

// Made at set-up from the product name and the install location; reachable as
// handle.state<AutostartManager>().
std::unique_ptr<Plugin> makeAutostartPlugin(std::vector<std::string> arguments = {});

// --- clipboard-manager ------------------------------------------------------

// "write" with {"text": ...} or {"data": {"plainText": {"text": ...}}}.
std::unique_ptr<Plugin> makeClipboardPlugin();

// --- os -----------------------------------------------------------------------

struct OsInfo {
    std::string osType;    // "linux"
    std::string platform;  // "linux"
    std::string version;   // os-release VERSION_ID, else the kernel release
};
OsInfo currentOsInfo();
// From the text of an os-release file and uname's release (for tests).
std::string osVersionFrom(const std::string& osRelease, const std::string& kernelRelease);
std::unique_ptr<Plugin> makeOsPlugin();

// --- shell (the URL opener) ---------------------------------------------------

// Whether the opener may open `target` under the configured pattern: the
// pattern (ECMAScript, searched, so anchored only where it anchors itself)
// must match, and the target must parse as a URL and hold no blanks or
// control characters. Gives the URL to open, or why not.
Result<std::string> checkOpenTarget(const std::string& pattern, const std::string& target);
// "open" with {"path": url, "with": optional, must be absent or null}.
std::unique_ptr<Plugin> makeOpenerPlugin();

// --- process -----------------------------------------------------------------

// "restart": answers null, then restarts through the handle on the main thread.
std::unique_ptr<Plugin> makeProcessPlugin();

// --- log -----------------------------------------------------------------------

struct LogRecord {
    LevelFilter level = LevelFilter::info;  // error .. trace
    std::string target;                     // the page's location, or "webview"
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::map<std::string, std::string> keyValues;
};

using LogSink = std::function<void(const LogRecord&)>;

// Sets the shell's level filter to `maxLevel` at set-up. "log" takes
// {level: 1 trace .. 5 error, message, location?, file?, line?, keyValues?}
// and hands records that pass the filter to `sink`.
std::unique_ptr<Plugin> makeLogPlugin(LevelFilter maxLevel, LogSink sink);

}  // namespace platform::shell
