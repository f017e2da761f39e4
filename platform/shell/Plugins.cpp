/*
 * Builds the shell's built-in plugins and the helpers behind them. Each plugin's handle() answers
 * only its own command names, taking arguments with the Invoke takers. It resolves or rejects
 * through the call's Answerer and returns false for any other command. The autostart plugin only
 * registers an AutostartManager, which writes, reads back and removes a desktop entry. Writing
 * quotes and escapes the Exec line and reading unescapes and unquotes it, so the two sides must
 * stay in step. checkOpenTarget puts every open request through length, character, pattern and URL
 * checks before the backend sees it.
 */
#include "platform/shell/Plugins.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "platform/folders/UserFolders.hpp"
#include "platform/shell/Url.hpp"

namespace platform::shell {

namespace {

std::string reason(const std::error_code& ec) {
    return ec.message();
}

// --- Desktop entry quoting ------------------------------------------------------

bool needsQuoting(const std::string& arg) {
    // An empty argument must be quoted, or it would vanish from the Exec line. A blank or any of
    // these shell-special characters also forces quotes.
    if (arg.empty())
        return true;
    for (char c : arg)
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c))
            return true;
    return false;
}

std::string quoteExecArg(const std::string& arg) {
    std::string out;
    if (!needsQuoting(arg)) {
        out = arg;
    } else {
        out = "\"";
        for (char c : arg) {
            // Inside double quotes only these four characters get a backslash, e.g. a"b becomes
            // "a\"b".
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    // '%' starts a field code in Exec.
    std::string escaped;
    // Applied to quoted and unquoted forms alike, e.g. 50% becomes 50%%; execProgram folds %% back
    // on reading.
    for (char c : out) {
        if (c == '%')
            escaped += "%%";
        else
            escaped += c;
    }
    return escaped;
}

// A desktop entry's string value: backslashes and control characters escaped.
std::string escapeValue(const std::string& value) {
    // Run over the whole Exec line after quoting, so each backslash added by quoteExecArg is
    // doubled in the file; unescapeValue undoes this on reading.
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescapeValue(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone trailing backslash is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char n = value[++i];
        // A backslash-s reads as a space. Unknown escapes keep their backslash, so backslash-x
        // stays two characters.
        switch (n) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += n;
        }
    }
    return out;
}

// The program an Exec value starts (its first argument), unquoted.
std::string execProgram(const std::string& exec) {
    std::string out;
    std::size_t i = 0;
    while (i < exec.size() && exec[i] == ' ')
        ++i;
    // Example: "/opt/my app/run" --min gives /opt/my app/run. Without quotes, the program ends at
    // the first space.
    if (i < exec.size() && exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            // Inside quotes a backslash takes the next character literally, undoing quoteExecArg's
            // escapes.
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            out += exec[i];
        }
    } else {
        while (i < exec.size() && exec[i] != ' ')
            out += exec[i++];
    }
    std::string decoded;
    // Folds each %% that quoteExecArg wrote back to a single %.
    for (std::size_t j = 0; j < out.size(); ++j) {
        decoded += out[j];
        if (out[j] == '%' && j + 1 < out.size() && out[j + 1] == '%')
            ++j;
    }
    return decoded;
}

std::string trim(const std::string& s) {
    // Only spaces, tabs and carriage returns are trimmed; an all-blank line becomes empty.
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Example: My App! gives My-App-. An empty name or one starting with a dot gets the prefix app, so
// .x becomes app.x and an empty name becomes app.
std::string safeFileName(const std::string& name) {
    std::string out;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        out += ok ? c : '-';
    }
    if (out.empty() || out[0] == '.')
        out = "app" + out;
    return out;
}

std::string showTarget(const std::string& text) {
    // Capped at 200 bytes plus "...", then written as a JSON string, so the error text shows it
    // quoted with invalid UTF-8 replaced.
    std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    return Json(shown).dump(-1, ' ', false, Json::error_handler_t::replace);
}

class NamedPlugin : public Plugin {
  public:
    explicit NamedPlugin(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

  private:
    std::string name_;
};

// --- Plugins ------------------------------------------------------------------

class AutostartPlugin : public NamedPlugin {
  public:
    explicit AutostartPlugin(std::vector<std::string> arguments)
        : NamedPlugin("autostart"), arguments_(std::move(arguments)) {}
    Result<void> setup(ShellHandle& handle) override {
        // The entry will start the install location with this plugin's arguments, under the
        // product name.
        handle.manage(std::make_shared<AutostartManager>(handle.productName(),
                                                         handle.installLocation(), arguments_));
        return {};
    }
    // Its page commands are refused by the access tables; it answers none.
    bool handle(const std::string&, Invoke&) override { return false; }

  private:
    std::vector<std::string> arguments_;
};

class ClipboardPlugin : public NamedPlugin {
  public:
    ClipboardPlugin() : NamedPlugin("clipboard-manager") {}
    bool handle(const std::string& command, Invoke& call) override {
        if (command != "write")
            return false;
        // Two shapes are accepted: {data: {plainText: {text}}}, and {text} when there is no data
        // key.
        std::optional<std::string> text;
        if (std::holds_alternative<Json>(call.body)) {
            const Json& args = std::get<Json>(call.body);
            if (args.is_object() && args.contains("data")) {
                const Json& data = args["data"];
                if (data.is_object() && data.contains("plainText") &&
                    data["plainText"].is_object() && data["plainText"].contains("text") &&
                    data["plainText"]["text"].is_string())
                    text = data["plainText"]["text"].get<std::string>();
                else {
                    // A data key of any other shape is rejected outright rather than falling back
                    // to text.
                    call.answerer.reject(invalidArgs(
                        call.command, "data", "expected {\"plainText\": {\"text\": string}}"));
                    return true;
                }
            }
        }
        if (!text) {
            auto plain = takeString(call, "text");
            if (!plain) {
                call.rejectWith(plain.error());
                return true;
            }
            text = *plain;
        }
        auto written = call.handle().backend().writeClipboardText(*text);
        if (written)
            call.answerer.resolve(nullptr);
        else
            call.answerer.reject(written.error().description);
        return true;
    }
};

class OsPlugin : public NamedPlugin {
  public:
    OsPlugin() : NamedPlugin("os") {}
    bool handle(const std::string& command, Invoke& call) override {
        // The info, files included, is read on every call, before the command is even checked.
        OsInfo info = currentOsInfo();
        if (command == "os_type")
            call.answerer.resolve(info.osType);
        else if (command == "platform")
            call.answerer.resolve(info.platform);
        else if (command == "version")
            call.answerer.resolve(info.version);
        else
            return false;
        return true;
    }
};

class OpenerPlugin : public NamedPlugin {
  public:
    OpenerPlugin() : NamedPlugin("shell") {}
    Result<void> setup(ShellHandle& handle) override {
        // With no shell setting, or no open key in it, pattern_ stays empty and every open request
        // is then refused.
        auto it = handle.config().plugins.find("shell");
        if (it != handle.config().plugins.end() && it->second.is_object() &&
            it->second.contains("open")) {
            if (!it->second["open"].is_string())
                return failure(shellError("the \"open\" setting must be a string"));
            pattern_ = it->second["open"].get<std::string>();
            try {
                // Compiled here only so that a bad pattern fails setup early; checkOpenTarget
                // compiles it again when it is used.
                std::regex check(*pattern_, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                return failure(
                    shellError("the \"open\" pattern does not compile: " + std::string(e.what())));
            }
        }
        return {};
    }
    bool handle(const std::string& command, Invoke& call) override {
        if (command != "open")
            return false;
        auto path = takeString(call, "path");
        // The comma operator rejects and then returns true: the call counts as handled, by a
        // rejection.
        if (!path)
            return call.rejectWith(path.error()), true;
        auto with = takeOptionalString(call, "with");
        if (!with)
            return call.rejectWith(with.error()), true;
        // Any non-null with is refused; only absence or null goes on.
        if (*with) {
            call.answerer.reject(
                invalidArgs(call.command, "with", "opening with a named program is not offered"));
            return true;
        }
        if (!pattern_) {
            call.answerer.reject("Not allowed to open " + showTarget(*path) +
                                 ": no open pattern is configured");
            return true;
        }
        auto target = checkOpenTarget(*pattern_, *path);
        if (!target)
            return call.rejectWith(target.error()), true;
        // The backend gets the parsed URL's href, not the raw path.
        auto opened = call.handle().backend().openUri(*target);
        if (opened)
            call.answerer.resolve(nullptr);
        else
            call.answerer.reject(opened.error().description);
        return true;
    }

  private:
    std::optional<std::string> pattern_;
};

class ProcessPlugin : public NamedPlugin {
  public:
    ProcessPlugin() : NamedPlugin("process") {}
    bool handle(const std::string& command, Invoke& call) override {
        if (command != "restart")
            return false;
        ShellHandle handle = call.handle();
        // The answer goes out first; the restart follows from the loop.
        call.answerer.resolve(nullptr);
        auto posted = handle.runOnMainThread([handle] { handle.restart(); });
        (void)posted;
        return true;
    }
};

class LogPlugin : public NamedPlugin {
  public:
    LogPlugin(LevelFilter maxLevel, LogSink sink)
        : NamedPlugin("log"), maxLevel_(maxLevel), sink_(std::move(sink)) {}
    Result<void> setup(ShellHandle& handle) override {
        handle.setLogLevel(maxLevel_);
        return {};
    }
    bool handle(const std::string& command, Invoke& call) override {
        if (command != "log")
            return false;
        auto level = takeInteger(call, "level");
        if (!level)
            return call.rejectWith(level.error()), true;
        static const LevelFilter kLevels[] = {LevelFilter::trace, LevelFilter::debug,
                                              LevelFilter::info, LevelFilter::warn,
                                              LevelFilter::error};
        // Levels 1 to 5 index kLevels from 0, e.g. 3 gives info. The range is checked before
        // message is read, so a bad level is reported first.
        if (*level < 1 || *level > 5) {
            call.answerer.reject(
                invalidArgs(call.command, "level", "expected a level from 1 (trace) to 5 (error)"));
            return true;
        }
        auto message = takeString(call, "message");
        if (!message)
            return call.rejectWith(message.error()), true;
        auto location = takeOptionalString(call, "location");
        if (!location)
            return call.rejectWith(location.error()), true;
        auto file = takeOptionalString(call, "file");
        if (!file)
            return call.rejectWith(file.error()), true;
        auto line = takeValue(call, "line");
        if (!line)
            return call.rejectWith(line.error()), true;
        auto keyValues = takeValue(call, "keyValues");
        if (!keyValues)
            return call.rejectWith(keyValues.error()), true;

        LogRecord record;
        record.level = kLevels[*level - 1];
        // With no location, the record's target is webview.
        record.target = location->value_or("webview");
        record.message = *message;
        record.file = *file;
        // Only an unsigned line up to UINT32_MAX is kept; a negative, fractional or absent line
        // leaves the record's default.
        if (line->is_number_unsigned() && line->get<std::uint64_t>() <= UINT32_MAX)
            record.line = static_cast<std::uint32_t>(line->get<std::uint64_t>());
        // String values are kept as text and any other value as its compact JSON, so a nested
        // object becomes its JSON text.
        if (keyValues->is_object())
            for (const auto& [key, value] : keyValues->items())
                record.keyValues[key] =
                    value.is_string() ? value.get<std::string>()
                                      : value.dump(-1, ' ', false, Json::error_handler_t::replace);
        // The sink sees only records at a level the handle enables, but the page is resolved
        // either way.
        if (sink_ && call.handle().logEnabled(record.level))
            sink_(record);
        call.answerer.resolve(nullptr);
        return true;
    }

  private:
    LevelFilter maxLevel_;
    LogSink sink_;
};

}  // namespace

// --- AutostartManager ------------------------------------------------------------

AutostartManager::AutostartManager(std::string appName, std::filesystem::path program,
                                   std::vector<std::string> arguments)
    : appName_(std::move(appName)),
      program_(std::move(program)),
      arguments_(std::move(arguments)) {}

Result<std::filesystem::path> AutostartManager::entryPath() const {
    const auto config = folders::userFolder(folders::UserFolder::config, folders::absoluteHome);
    // An empty folder is reported as an error, so no entry path is built from it.
    if (config.empty())
        return failure(shellError(
            "no configuration folder: neither XDG_CONFIG_HOME nor HOME is an absolute path"));
    // Example: product My App gives autostart/My-App.desktop under the configuration folder.
    return config / "autostart" / (safeFileName(appName_) + ".desktop");
}

std::string AutostartManager::entryText() const {
    // The Exec value is the quoted program followed by each quoted argument; escapeValue then
    // escapes the line once as a whole.
    std::string exec = quoteExecArg(program_.string());
    for (const auto& arg : arguments_)
        exec += " " + quoteExecArg(arg);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           escapeValue(appName_) +
           "\n"
           "Comment=Starts " +
           escapeValue(appName_) +
           " at login\n"
           "Exec=" +
           escapeValue(exec) +
           "\n"
           "StartupNotify=false\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> AutostartManager::isEnabled() const {
    auto path = entryPath();
    if (!path)
        return failure(path.error());
    std::error_code ec;
    auto status = std::filesystem::status(*path, ec);
    if (ec) {
        // A missing entry means disabled, not an error; other status failures are reported.
        if (ec == std::errc::no_such_file_or_directory)
            return false;
        return failure(
            shellError("cannot read the autostart entry " + path->string() + ": " + reason(ec)));
    }
    if (!std::filesystem::is_regular_file(status))
        return failure(
            shellError("the autostart entry " + path->string() + " is not a regular file"));
    std::ifstream in(*path);
    if (!in)
        return failure(shellError("cannot read the autostart entry " + path->string() + ": " +
                                  std::strerror(errno)));
    std::string line;
    bool inEntry = false;
    std::optional<std::string> exec;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Only keys in the [Desktop Entry] group count; any other group is skipped until that
        // header appears again.
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Either switch-off key ends the read as disabled at once, wherever it sits in the group.
        if (key == "Hidden" && value == "true")
            return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            return false;
        // A later Exec key replaces an earlier one.
        if (key == "Exec")
            exec = unescapeValue(value);
    }
    // bad() marks a read failure, as distinct from simply reaching the end of the file.
    if (in.bad())
        return failure(shellError("cannot read the autostart entry " + path->string() + ": " +
                                  std::strerror(errno)));
    // An entry that starts some other program does not start this one.
    return exec && execProgram(*exec) == program_.string();
}

Result<void> AutostartManager::enable() const {
    auto path = entryPath();
    if (!path)
        return failure(path.error());
    std::error_code ec;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec)
        return failure(shellError("cannot create the autostart folder " +
                                  path->parent_path().string() + ": " + reason(ec)));
    // Written beside and renamed over, so that a crash leaves the old entry or the new.
    auto temporary = path->string() + ".tmp-" + std::to_string(::getpid());
    {
        // The process id in the name keeps two processes from writing the same temporary file. The
        // block closes the stream before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return failure(shellError("cannot write the autostart entry " + temporary + ": " +
                                      std::strerror(errno)));
        out << entryText();
        // Flushing before the check catches write errors that would otherwise surface only when
        // the stream closes.
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return failure(shellError("cannot write the autostart entry " + temporary + ": " +
                                      std::strerror(errno)));
        }
    }
    // rename replaces an existing entry in one step.
    std::filesystem::rename(temporary, *path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return failure(
            shellError("cannot install the autostart entry " + path->string() + ": " + reason(ec)));
    }
    return {};
}

Result<void> AutostartManager::disable() const {
    auto path = entryPath();
    if (!path)
        return failure(path.error());
    std::error_code ec;
    // Removing an entry that is not there counts as success, so disabling twice works.
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return failure(
            shellError("cannot remove the autostart entry " + path->string() + ": " + reason(ec)));
    return {};
}

// --- os -----------------------------------------------------------------------------

std::string osVersionFrom(const std::string& osRelease, const std::string& kernelRelease) {
    std::istringstream in(osRelease);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines beginning with VERSION_ID= are read; 11 is the length of that prefix.
        if (line.rfind("VERSION_ID=", 0) != 0)
            continue;
        std::string value = trim(line.substr(11));
        // Matching single or double quotes around the value are stripped, e.g. VERSION_ID="12"
        // gives 12. An empty value is skipped and the search goes on.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    // With no usable VERSION_ID, the kernel release is returned, which is empty if uname failed.
    return kernelRelease;
}

OsInfo currentOsInfo() {
    OsInfo info{"linux", "linux", ""};
    struct utsname names {};
    std::string kernel;
    if (::uname(&names) == 0)
        kernel = names.release;
    std::string text;
    // The first of the two files that opens is read. If neither opens, the text stays empty and
    // only the kernel release can give a version.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in)
            continue;
        std::stringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
        break;
    }
    info.version = osVersionFrom(text, kernel);
    // Empty only when uname failed and no VERSION_ID was found.
    if (info.version.empty())
        info.version = "unknown";
    return info;
}

// --- shell --------------------------------------------------------------------------

Result<std::string> checkOpenTarget(const std::string& pattern, const std::string& target) {
    // The regular-expression engine recurses per character: a bound keeps a
    // page from exhausting the stack with a huge target.
    constexpr std::size_t kMaxTarget = 4096;
    if (target.size() > kMaxTarget)
        return failure(shellError("Not allowed to open " + showTarget(target) + ": longer than " +
                                  std::to_string(kMaxTarget) + " bytes"));
    for (std::size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        // In UTF-8, the byte pairs 0xc2 0x80 to 0xc2 0xa0 encode U+0080 to U+00A0.
        bool c1 = c == 0xc2 && i + 1 < target.size() &&
                  static_cast<unsigned char>(target[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(target[i + 1]) <=
                      0xa0;  // C1 controls and the no-break space
        // Every byte up to 0x20, the space included, and DEL are refused.
        if (c <= 0x20 || c == 0x7f || c1)
            return failure(shellError("Not allowed to open " + showTarget(target) +
                                      ": it holds blanks or control characters"));
    }
    bool matches = false;
    try {
        // Compiling the expression costs more than matching it: keep the last one.
        static std::mutex cacheMutex;
        static std::shared_ptr<const std::pair<std::string, std::regex>> cache;
        std::shared_ptr<const std::pair<std::string, std::regex>> compiled;
        {
            std::lock_guard lock(cacheMutex);
            // A different pattern replaces the single cached entry; if compiling throws, the old
            // entry stays.
            if (!cache || cache->first != pattern)
                cache = std::make_shared<const std::pair<std::string, std::regex>>(
                    pattern, std::regex(pattern, std::regex::ECMAScript));
            // The shared copy keeps the regex alive outside the lock, even if another thread
            // replaces the cache meanwhile.
            compiled = cache;
        }
        // regex_search matches anywhere in the target, so only anchors in the pattern tie it to
        // the whole text.
        matches = std::regex_search(target, compiled->second);
    } catch (const std::regex_error& e) {
        return failure(shellError("Not allowed to open " + showTarget(target) +
                                  ": the pattern failed: " + e.what()));
    }
    if (!matches)
        return failure(shellError("Not allowed to open " + showTarget(target) +
                                  ": it does not match the configured pattern"));
    // The target must also parse as a URL, and the parsed href is what the caller opens.
    auto url = Url::parse(target);
    if (!url)
        return failure(
            shellError("Not allowed to open " + showTarget(target) + ": it is not a URL"));
    return url->href();
}

std::unique_ptr<Plugin> makeAutostartPlugin(std::vector<std::string> arguments) {
    return std::make_unique<AutostartPlugin>(std::move(arguments));
}
std::unique_ptr<Plugin> makeClipboardPlugin() {
    return std::make_unique<ClipboardPlugin>();
}
std::unique_ptr<Plugin> makeOsPlugin() {
    return std::make_unique<OsPlugin>();
}
std::unique_ptr<Plugin> makeOpenerPlugin() {
    return std::make_unique<OpenerPlugin>();
}

std::unique_ptr<Plugin> makeProcessPlugin() {
    return std::make_unique<ProcessPlugin>();
}
// The level limit reaches the handle only in setup; the sink is kept for handle() to call.
std::unique_ptr<Plugin> makeLogPlugin(LevelFilter maxLevel, LogSink sink) {
    return std::make_unique<LogPlugin>(maxLevel, std::move(sink));
}

}  // namespace platform::shell
