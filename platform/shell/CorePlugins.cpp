// The plugins every shell has: app, event, path, resources and window. Their
// calls have passed the access check; arguments are checked here.
//
// Arguments, by command (all keys are JSON object members):
//   event|listen       event: string, handler: number      -> listener id
//   event|unlisten     event: string, eventId: number      -> null
//   event|emit         event: string, payload: any         -> null
//   event|emit_to      target: label string or {label}, event, payload -> null
//   path|basename      path: string, ext: optional string  -> string
//   path|dirname, extname, normalize, is_absolute   path: string
//   path|join, resolve paths: [string]
//   path|resolve_directory directory: number (BaseDirectory), path: optional string
//   resources|close    rid: number
//   window|*           label: optional string (default: the calling window)
//   window|set_size    value: {type: "Logical"|"Physical", width, height}
//   window|set_position value: {type: "Logical"|"Physical", x, y}

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/shell/ShellCore.hpp"
#include "platform/shell/Url.hpp"

namespace platform::shell {

namespace {

Json positionJson(PhysicalPosition p) {
    return Json{{"x", p.x}, {"y", p.y}};
}
Json sizeJson(PhysicalSize s) {
    return Json{{"width", s.width}, {"height", s.height}};
}
// A monitor without a name is sent with a null name.
Json monitorJson(const Monitor& m) {
    return Json{{"name", m.name ? Json(*m.name) : Json()},
                {"position", positionJson(m.position)},
                {"size", sizeJson(m.size)},
                {"scaleFactor", m.scaleFactor}};
}

// Resolves the call with the success value converted by `toJson`, or rejects it with the error's
// description; the window queries below all answer this way.
template <class T, class F>
void answer(const Invoke& call, const Result<T>& result, F&& toJson) {
    if (result)
        call.answerer.resolve(toJson(*result));
    else
        call.answerer.reject(result.error().description);
}

// The same for actions that have no value: success resolves null.
void answerVoid(const Invoke& call, const Result<void>& result) {
    if (result)
        call.answerer.resolve(nullptr);
    else
        call.answerer.reject(result.error().description);
}

// --- path ------------------------------------------------------------------

std::string normalizePath(const std::string& path) {
    // Drops "." and empty segments, and resolves ".." against the segment before it. In an
    // absolute path a ".." at the root is dropped, so "/../a" becomes "/a". In a relative path a
    // ".." is kept when nothing is left to remove, so "../x/../.." becomes "../..". Input that is
    // empty, or that reduces to nothing, gives ".".
    if (path.empty())
        return ".";
    bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size(), so the segment after the last slash is handled even when it
    // is empty; after that segment, start passes the size and the loop ends.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back("..");
        } else {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    // An absolute path that reduces to nothing gives "/", not ".".
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

// Keeps a lone "/", so the root is not stripped down to an empty string.
std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The last segment once trailing slashes are removed: "/a/b/" gives "b", and the root gives "".
std::string baseName(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    if (p == "/")
        return "";
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The part before the last segment. "a" gives ".", "/a" gives "/", and "/a//b" gives "/a", because
// the second strip removes the doubled slash.
std::string dirName(const std::string& path) {
    std::string p = stripTrailingSlashes(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return stripTrailingSlashes(p.substr(0, slash));
}

// The extension without its dot, taken from the last dot of the base name. "x.tar.gz" gives "gz",
// while ".bashrc" and "Makefile" give "", because a leading dot does not count.
std::string extName(const std::string& path) {
    std::string name = baseName(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot + 1);
}

// Only an absolute value counts; a variable that is unset, empty or relative falls back.
std::string envPath(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value && value[0] == '/') ? std::string(value) : fallback;
}

std::string homeDir() {
    return envPath("HOME", "/");
}

// A folder named in $XDG_CONFIG_HOME/user-dirs.dirs (XDG_MUSIC_DIR and so on).
std::optional<std::string> userDir(const char* key) {
    // A missing or unreadable file yields no lines, so the result is nullopt. The first line that
    // starts with `KEY=` wins if its value is absolute once surrounding quotes are removed and a
    // leading $HOME is expanded. Lines whose values are still relative are skipped, and
    // "$HOME/Music" becomes the home folder plus "/Music".
    std::ifstream in(envPath("XDG_CONFIG_HOME", homeDir() + "/.config") + "/user-dirs.dirs");
    std::string line;
    std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0)
            value = homeDir() + value.substr(5);
        if (!value.empty() && value[0] == '/')
            return value;
    }
    return std::nullopt;
}

// The base folders, by the numbers pages pass: 1 audio, 2 cache, 3 config,
// 4 data, 5 local data, 6 document, 7 download, 8 picture, 9 public, 10 video,
// 11 resource, 12 temp, 13 app config, 14 app data, 15 app local data,
// 16 app cache, 17 app log, 18 desktop, 19 executable, 20 font, 21 home,
// 22 runtime, 23 template.
Result<std::string> baseDirectory(std::int64_t directory, const ShellHandle& handle) {
    // The XDG base folders fall back to the usual places under the home folder; the app-specific
    // folders append the bundle identifier to them.
    const std::string home = homeDir();
    const std::string config = envPath("XDG_CONFIG_HOME", home + "/.config");
    const std::string data = envPath("XDG_DATA_HOME", home + "/.local/share");
    const std::string cache = envPath("XDG_CACHE_HOME", home + "/.cache");
    const std::string id = handle.config().identifier;
    // A user folder comes from user-dirs.dirs. Without an entry it falls back to a folder under
    // home when one is given; otherwise the call fails with "unknown path".
    auto user = [&](const char* key, const char* fallback) -> Result<std::string> {
        if (auto dir = userDir(key))
            return *dir;
        if (fallback)
            return home + "/" + fallback;
        return failure(shellError("unknown path"));
    };
    switch (directory) {
        case 1:
            return user("XDG_MUSIC_DIR", nullptr);
        case 2:
            return cache;
        case 3:
            return config;
        case 4:
            return data;
        // Local data and data are the same folder here, as are app local data and app data.
        case 5:
            return data;
        case 6:
            return user("XDG_DOCUMENTS_DIR", nullptr);
        case 7:
            return user("XDG_DOWNLOAD_DIR", nullptr);
        case 8:
            return user("XDG_PICTURES_DIR", nullptr);
        case 9:
            return user("XDG_PUBLICSHARE_DIR", nullptr);
        case 10:
            return user("XDG_VIDEOS_DIR", nullptr);
        case 11: {
            // The resource folder is the one containing the install location; an empty location
            // fails.
            auto install = handle.installLocation();
            if (install.empty())
                return failure(shellError("unknown path"));
            return install.parent_path().string();
        }
        case 12:
            return envPath("TMPDIR", "/tmp");
        case 13:
            return config + "/" + id;
        case 14:
            return data + "/" + id;
        case 15:
            return data + "/" + id;
        case 16:
            return cache + "/" + id;
        case 17:
            return handle.logDirectory().string();
        case 18:
            return user("XDG_DESKTOP_DIR", "Desktop");
        case 19:
            return home + "/.local/bin";
        case 20:
            return data + "/fonts";
        case 21:
            return home;
        case 22: {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (runtime && runtime[0] == '/')
                return std::string(runtime);
            return failure(shellError("unknown path"));
        }
        case 23:
            return user("XDG_TEMPLATES_DIR", nullptr);
        default:
            return failure(shellError("unknown base directory " + std::to_string(directory)));
    }
}

// Falls back to "/" when the working directory cannot be read.
std::string currentDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? "/" : cwd.string();
}

// --- window --------------------------------------------------------------------

Result<ShellWindow> targetWindow(const Invoke& call) {
    // A label of the wrong type fails the call; a missing label means the calling window.
    auto label = takeOptionalString(call, "label");
    if (!label)
        return failure(label.error());
    std::string name = label->value_or(call.windowLabel);
    // A handle to a window that no longer exists counts as missing. The label in the message is
    // quoted as JSON, with invalid UTF-8 replaced, so any text a page sends can be dumped without
    // throwing.
    auto window = call.handle().getWindow(name);
    if (!window || !window->exists())
        return failure(shellError("window not found: " +
                                  Json(name).dump(-1, ' ', false, Json::error_handler_t::replace)));
    return *window;
}

// Two numbers, and whether they are logical or physical; `a` and `b` are width and height or x and
// y, depending on the command.
struct Geometry {
    bool logical = true;
    double a = 0, b = 0;
};

// Checks that `value` is an object whose type is exactly "Logical" or "Physical" and whose two
// named members are finite numbers. For set_size, {"type":"Physical","width":800,"height":600}
// gives {false, 800, 600}; integers count as numbers.
Result<Geometry> takeGeometry(const Invoke& call, const char* first, const char* second) {
    auto value = takeValue(call, "value");
    if (!value)
        return failure(value.error());
    const Json& v = *value;
    auto bad = [&](const std::string& why) {
        return failure(shellError(invalidArgs(call.command, "value", why)));
    };
    if (!v.is_object())
        return bad("expected an object with type, " + std::string(first) + " and " + second);
    auto type = v.find("type");
    auto a = v.find(first);
    auto b = v.find(second);
    if (type == v.end() || !type->is_string() || (*type != "Logical" && *type != "Physical"))
        return bad("type must be \"Logical\" or \"Physical\"");
    if (a == v.end() || b == v.end() || !a->is_number() || !b->is_number())
        return bad(std::string(first) + " and " + second + " must be numbers");
    Geometry g{*type == "Logical", a->get<double>(), b->get<double>()};
    if (!std::isfinite(g.a) || !std::isfinite(g.b))
        return bad("numbers must be finite");
    return g;
}

// The negated range test also refuses NaN. Rounding comes after the check, so a value at the limit
// such as 2147483647.0 still fits; 2.5 rounds to 3.
std::optional<std::int32_t> toInt32(double v) {
    if (!(v >= -2147483648.0 && v <= 2147483647.0))
        return std::nullopt;
    return static_cast<std::int32_t>(std::lround(v));
}

}  // namespace

// Returns true whenever `plugin` is one of the five names, whether the call was resolved or
// rejected; the router tries the application's plugins only when this returns false. Every path
// that returns true has answered the call first.
bool handleCorePlugin(ShellCore& core, const std::string& plugin, const std::string& command,
                      Invoke& call) {
    const ShellHandle h = core.handle();
    // The form `return reject(...), true;` used below answers the call and still reports it as
    // handled.
    auto reject = [&](const Error& e) { call.answerer.reject(e.description); };

    if (plugin == "app") {
        if (command == "version")
            call.answerer.resolve(core.context().package.version.toString());
        else if (command == "name")
            call.answerer.resolve(core.context().package.name);
        else if (command == "harbor_version")
            call.answerer.resolve(kShellVersion);
        else
            call.answerer.reject(commandNotFound(call.command));
        return true;
    }

    if (plugin == "event") {
        auto event = takeString(call, "event");
        if (!event)
            return reject(event.error()), true;
        // The event name is checked before the command, so an unknown event command whose event is
        // missing or bad is refused for its arguments rather than as not found.
        if (!validEventName(*event)) {
            call.answerer.reject(
                invalidArgs(command, "event",
                            "event names may only hold letters, digits, '-', '/', ':' and '_'"));
            return true;
        }
        if (command == "listen") {
            auto handler = takeInteger(call, "handler");
            if (!handler)
                return reject(handler.error()), true;
            // Listener ids are kept unsigned, so a negative handler id is refused up front.
            if (*handler < 0)
                return reject(shellError(
                           invalidArgs(command, "handler", "expected a non-negative id"))),
                       true;
            call.answerer.resolve(core.events().listenPage(call.document, *event,
                                                           static_cast<std::uint64_t>(*handler)));
        } else if (command == "unlisten") {
            auto id = takeInteger(call, "eventId");
            if (!id)
                return reject(id.error()), true;
            // An id of zero or below is ignored, and the call still resolves null.
            if (*id > 0)
                core.events().unlistenPage(call.document, static_cast<std::uint64_t>(*id));
            call.answerer.resolve(nullptr);
        } else if (command == "emit") {
            auto payload = takeValue(call, "payload");
            if (!payload)
                return reject(payload.error()), true;
            answerVoid(call, core.emit(std::nullopt, *event, *payload));
        } else if (command == "emit_to") {
            auto target = takeValue(call, "target");
            if (!target)
                return reject(target.error()), true;
            std::optional<std::string> label;
            // A target is either the label itself or an object whose `label` member is a string.
            // Anything else, including an object whose label is not a string, is refused before
            // the payload is read.
            if (target->is_string())
                label = target->get<std::string>();
            else if (target->is_object() && target->contains("label") &&
                     (*target)["label"].is_string())
                label = (*target)["label"].get<std::string>();
            if (!label) {
                call.answerer.reject(
                    invalidArgs(command, "target", "expected a label or an object with a label"));
                return true;
            }
            auto payload = takeValue(call, "payload");
            if (!payload)
                return reject(payload.error()), true;
            answerVoid(call, core.emit(label, *event, *payload));
        } else {
            call.answerer.reject(commandNotFound(call.command));
        }
        return true;
    }

    if (plugin == "path") {
        // resolve starts from the working directory, and an absolute element starts it over; join
        // only concatenates. Empty elements are skipped in both. ["a","/b","c"] resolves to "/b/c"
        // and joins to "a//b/c", which normalises to "a/b/c". An empty list gives ".".
        if (command == "join" || command == "resolve") {
            auto paths = takeStringList(call, "paths");
            if (!paths)
                return reject(paths.error()), true;
            std::string joined = command == "resolve" ? currentDirectory() : "";
            for (const auto& p : *paths) {
                if (command == "resolve" && !p.empty() && p[0] == '/')
                    joined = p;
                else if (!p.empty())
                    joined = joined.empty() ? p : joined + "/" + p;
            }
            call.answerer.resolve(normalizePath(joined));
            return true;
        }
        if (command == "resolve_directory") {
            auto directory = takeInteger(call, "directory");
            if (!directory)
                return reject(directory.error()), true;
            auto path = takeOptionalString(call, "path");
            if (!path)
                return reject(path.error()), true;
            auto base = baseDirectory(*directory, h);
            if (!base)
                return reject(base.error()), true;
            std::string out = *base;
            // The relative path is normalised first and refused if it still climbs out. "x/../.."
            // becomes ".." and fails, while "a/./b" gives the base plus "/a/b".
            if (path->has_value() && !(*path)->empty()) {
                if ((**path)[0] == '/')
                    return reject(shellError("the path must be relative to the base directory")),
                           true;
                std::string joined = normalizePath(**path);
                if (joined == ".." || joined.rfind("../", 0) == 0)
                    return reject(shellError("the path must stay inside the base directory")), true;
                out = normalizePath(out + "/" + joined);
            }
            call.answerer.resolve(out);
            return true;
        }
        auto path = takeString(call, "path");
        if (!path)
            return reject(path.error()), true;
        if (command == "basename") {
            auto ext = takeOptionalString(call, "ext");
            if (!ext)
                return reject(ext.error()), true;
            std::string name = baseName(*path);
            // The suffix is removed only when the name is longer than it: "a.txt" with ".txt"
            // gives "a", but ".txt" with ".txt" stays as it is.
            if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() &&
                name.compare(name.size() - (*ext)->size(), (*ext)->size(), **ext) == 0)
                name.resize(name.size() - (*ext)->size());
            call.answerer.resolve(name);
        } else if (command == "dirname") {
            call.answerer.resolve(dirName(*path));
        } else if (command == "extname") {
            call.answerer.resolve(extName(*path));
        } else if (command == "is_absolute") {
            call.answerer.resolve(!path->empty() && (*path)[0] == '/');
        } else if (command == "normalize") {
            call.answerer.resolve(normalizePath(*path));
        } else {
            call.answerer.reject(commandNotFound(call.command));
        }
        return true;
    }

    if (plugin == "resources") {
        if (command != "close")
            return call.answerer.reject(commandNotFound(call.command)), true;
        auto rid = takeInteger(call, "rid");
        if (!rid)
            return reject(rid.error()), true;
        // An id of zero or below is refused without asking the resource table; a close that finds
        // nothing is refused the same way.
        if (*rid <= 0 || !core.resources().close(static_cast<std::uint64_t>(*rid)))
            call.answerer.reject("resource id " + std::to_string(*rid) + " is invalid");
        else
            call.answerer.resolve(nullptr);
        return true;
    }

    if (plugin == "window") {
        // The monitor commands are answered before any target window is looked up, so they succeed
        // even when the label names no window.
        if (command == "available_monitors") {
            Json list = Json::array();
            for (const auto& m : core.backend().availableMonitors())
                list.push_back(monitorJson(m));
            call.answerer.resolve(list);
            return true;
        }
        if (command == "primary_monitor") {
            auto m = core.backend().primaryMonitor();
            // When there is no primary monitor, the call resolves null.
            call.answerer.resolve(m ? monitorJson(*m) : Json());
            return true;
        }
        auto window = targetWindow(call);
        if (!window)
            return reject(window.error()), true;
        const ShellWindow& w = *window;
        auto asBool = [](bool b) { return Json(b); };
        // Each query below answers with its converted value or its error; any theme other than
        // dark is reported as "light".
        if (command == "current_monitor")
            answer(call, w.currentMonitor(),
                   [](const std::optional<Monitor>& m) { return m ? monitorJson(*m) : Json(); });
        else if (command == "inner_position")
            answer(call, w.innerPosition(), positionJson);
        else if (command == "outer_position")
            answer(call, w.outerPosition(), positionJson);
        else if (command == "inner_size")
            answer(call, w.innerSize(), sizeJson);
        else if (command == "outer_size")
            answer(call, w.outerSize(), sizeJson);
        else if (command == "scale_factor")
            answer(call, w.scaleFactor(), [](double s) { return Json(s); });
        else if (command == "is_closable")
            answer(call, w.isClosable(), asBool);
        else if (command == "is_decorated")
            answer(call, w.isDecorated(), asBool);
        else if (command == "is_focused")
            answer(call, w.isFocused(), asBool);
        else if (command == "is_fullscreen")
            answer(call, w.isFullscreen(), asBool);
        else if (command == "is_maximizable")
            answer(call, w.isMaximizable(), asBool);
        else if (command == "is_maximized")
            answer(call, w.isMaximized(), asBool);
        else if (command == "is_minimizable")
            answer(call, w.isMinimizable(), asBool);
        else if (command == "is_minimized")
            answer(call, w.isMinimized(), asBool);
        else if (command == "is_resizable")
            answer(call, w.isResizable(), asBool);
        else if (command == "is_visible")
            answer(call, w.isVisible(), asBool);
        else if (command == "theme")
            answer(call, w.theme(),
                   [](Theme t) { return Json(t == Theme::dark ? "dark" : "light"); });
        else if (command == "title")
            answer(call, w.title(), [](const std::string& t) { return Json(t); });
        else if (command == "internal_toggle_maximize") {
            // The title bar's double click: only a window that may maximize does.
            auto maximizable = w.isMaximizable();
            // A window that may not maximize resolves null and stays as it is; an error from the
            // maximizable query itself is passed on to the page.
            if (maximizable && *maximizable)
                answerVoid(call, w.toggleMaximize());
            else
                answerVoid(call, maximizable ? Result<void>()
                                             : Result<void>(failure(maximizable.error())));
        } else if (command == "close")
            answerVoid(call, w.close());
        else if (command == "set_focus")
            answerVoid(call, w.setFocus());
        else if (command == "start_dragging")
            answerVoid(call, w.startDragging());
        else if (command == "set_size") {
            auto g = takeGeometry(call, "width", "height");
            if (!g)
                return reject(g.error()), true;
            // Logical sizes go to the window as given. Physical ones must lie between 1 and
            // 1000000 and are truncated to whole pixels, so 800.9 becomes 800.
            if (g->logical)
                answerVoid(call, w.setSize(LogicalSize{g->a, g->b}));
            else if (g->a < 1 || g->b < 1 || g->a > 1e6 || g->b > 1e6)
                call.answerer.reject(invalidArgs(call.command, "value",
                                                 "a physical size must be between 1 and 1000000"));
            else
                answerVoid(call, w.setPhysicalSize(PhysicalSize{static_cast<std::uint32_t>(g->a),
                                                                static_cast<std::uint32_t>(g->b)}));
        } else if (command == "set_position") {
            auto g = takeGeometry(call, "x", "y");
            if (!g)
                return reject(g.error()), true;
            if (g->logical)
                answerVoid(call, w.setLogicalPosition(LogicalPosition{g->a, g->b}));
            else {
                // Physical positions are rounded to the nearest pixel and refused outside the
                // 32-bit range; logical positions are passed as given.
                auto x = toInt32(g->a), y = toInt32(g->b);
                if (!x || !y)
                    call.answerer.reject(
                        invalidArgs(call.command, "value", "a position must fit in 32 bits"));
                else
                    answerVoid(call, w.setPosition(PhysicalPosition{*x, *y}));
            }
        } else {
            call.answerer.reject(commandNotFound(call.command));
        }
        return true;
    }
    // Any other plugin name is left to the caller.
    return false;
}

}  // namespace platform::shell
