/*
 * Builds error-report events and sends them through a `Sender` as newline-separated envelopes: a
 * header, an item with the payload's byte length, then the payload. A client is active only when
 * its DSN parses; otherwise every capture returns nullopt. Breadcrumbs and the user are kept under
 * `mutex_` and copied into each event. While fatal-signal handlers are installed, the same data is
 * also published as a crash scope. `start` binds one process-wide client, installs a chaining
 * panic hook once, and sends stored crash reports. `closeCurrent` unbinds the client and closes it
 * outside the binding lock.
 */
#include "platform/crash/Client.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/crash/FatalSignals.hpp"
#include "platform/crash/Sender.hpp"

namespace platform::crash {
namespace {

// This name goes into the sender's authentication header. The envelope's `sdk` object spells the
// name and version out separately.
constexpr const char* kClientName = "zephandor.native/0.1.0";
// How stale the scope of a fatal-signal report may get while only
// breadcrumbs change (every info line adds one: not worth a copy each time).
constexpr auto kBreadcrumbScopeInterval = std::chrono::seconds(10);

// The mutex and the bound client are allocated once and never destroyed, so `current()` stays
// usable until the process ends.
std::mutex& boundMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
std::shared_ptr<Client>& bound() {
    static auto* client = new std::shared_ptr<Client>();
    return *client;
}

// Only the id is sent. With no user, or a user without an id, the result is an empty object.
Json userJson(const std::optional<User>& user) {
    Json out = Json::object();
    if (user && user->id)
        out["id"] = *user->id;
    return out;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::debug:
            return "debug";
        case Level::info:
            return "info";
        case Level::warning:
            return "warning";
        case Level::error:
            return "error";
        case Level::fatal:
            return "fatal";
    }
    // This is reached only for a value outside the enumerators, which then reports as "error".
    return "error";
}

std::string envelopeFor(const Json& event, const Dsn& dsn) {
    // The dump is compact and does not escape non-ASCII, and invalid UTF-8 is replaced instead of
    // throwing. The item's `length` is this string's byte size, so it must be computed from
    // exactly the text that is sent.
    const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json header = {{"event_id", event.value("event_id", "")},
                   {"dsn", dsn.text},
                   {"sent_at", rfc3339(nowSeconds())},
                   {"sdk", {{"name", "zephandor.native"}, {"version", "0.1.0"}}}};
    Json item = {{"type", "event"}, {"length", payload.size()}};
    return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

Client::Client(Options options) : options_(std::move(options)) {
    // An empty DSN leaves the client inactive and records no error. A DSN that fails to parse
    // leaves it inactive but keeps the error.
    if (options_.dsn.empty())
        return;
    auto dsn = parseDsn(options_.dsn);
    if (!dsn) {
        error_ = dsn.error();
        return;
    }
    dsn_ = *dsn;
    contexts_ = systemContexts();
    sender_ =
        std::make_unique<Sender>(SenderSettings{dsn_->envelopeUrl(), dsn_->authHeader(kClientName),
                                                options_.caFile, options_.queueCapacity});
    active_ = true;
}

Client::~Client() {
    close();
}

void Client::addBreadcrumb(Breadcrumb breadcrumb) {
    // The message is moved into the JSON before the lock is taken.
    if (!active_ || options_.maxBreadcrumbs == 0)
        return;
    Json crumb = {{"timestamp", rfc3339(nowSeconds())},
                  {"type", "default"},
                  {"message", std::move(breadcrumb.message)},
                  {"level", levelName(breadcrumb.level)}};
    if (!breadcrumb.category.empty())
        crumb["category"] = std::move(breadcrumb.category);
    std::lock_guard lock(mutex_);
    breadcrumbs_.push_back(std::move(crumb));
    // Only the newest `maxBreadcrumbs` entries are kept. With a limit of 100, for example, the
    // 101st push drops the oldest.
    while (breadcrumbs_.size() > options_.maxBreadcrumbs)
        breadcrumbs_.pop_front();
    // The scope is republished on a breadcrumb only when more than 10 seconds have passed since
    // the last refresh, because every scope publish resets that clock.
    if (fatalSignalHandlersInstalled() &&
        std::chrono::steady_clock::now() - scopeRefreshed_ > kBreadcrumbScopeInterval)
        publishCrashScope(crashScopeLocked().dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Client::setUser(std::optional<User> user) {
    if (!active_)
        return;
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
    // A user change is published at once, with no interval check.
    if (fatalSignalHandlersInstalled())
        publishCrashScope(crashScopeLocked().dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The caller must hold `mutex_`. The scope carries the same fields as an event, except the event
// id, timestamp, level and sdk.
Json Client::crashScopeLocked() {
    scopeRefreshed_ = std::chrono::steady_clock::now();
    Json scope = {{"platform", "native"},
                  {"environment", options_.environment},
                  {"contexts", contexts_},
                  {"debug_meta", {{"images", loadedImages()}}}};
    if (options_.release)
        scope["release"] = *options_.release;
    if (user_)
        scope["user"] = userJson(user_);
    if (!breadcrumbs_.empty())
        scope["breadcrumbs"] = {{"values", Json(breadcrumbs_)}};
    return scope;
}

void Client::refreshCrashScope() {
    if (!active_ || !fatalSignalHandlersInstalled())
        return;
    std::lock_guard lock(mutex_);
    publishCrashScope(crashScopeLocked().dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json Client::eventBase(Level level) {
    Json event = {{"event_id", newEventId()},
                  {"timestamp", rfc3339(nowSeconds())},
                  {"platform", "native"},
                  {"level", levelName(level)},
                  {"environment", options_.environment},
                  {"contexts", contexts_},
                  {"sdk", {{"name", "zephandor.native"}, {"version", "0.1.0"}}},
                  {"debug_meta", {{"images", loadedImages()}}}};
    if (options_.release)
        event["release"] = *options_.release;
    // Only the user and breadcrumbs are read under the lock. The other fields come from options
    // and the contexts set in the constructor.
    std::lock_guard lock(mutex_);
    if (user_)
        event["user"] = userJson(user_);
    if (!breadcrumbs_.empty())
        event["breadcrumbs"] = {{"values", Json(breadcrumbs_)}};
    return event;
}

std::optional<std::string> Client::captureMessage(Level level, std::string message,
                                                  std::string logger) {
    if (!active_)
        return std::nullopt;
    const auto stack = captureStack(1);
    Json event = eventBase(level);
    event["message"] = {{"formatted", std::move(message)}};
    if (!logger.empty())
        event["logger"] = std::move(logger);
    event["threads"] = {{"values", Json::array({{{"id", currentThreadId()},
                                                 {"current", true},
                                                 {"crashed", false},
                                                 {"stacktrace", stacktraceJson(stack)}}})}};
    return enqueue(std::move(event));
}

std::optional<std::string> Client::capturePanic(const platform::panic::PanicInfo& info) {
    if (!active_)
        return std::nullopt;
    const auto stack = captureStack(1);
    Json event = eventBase(Level::fatal);
    // The location is formatted as file:line:column, for example "main.cpp:12:5".
    const std::string where = info.location.file + ":" + std::to_string(info.location.line) + ":" +
                              std::to_string(info.location.column);
    event["exception"] = {
        {"values", Json::array({{{"type", "panic"},
                                 {"value", info.message},
                                 {"thread_id", currentThreadId()},
                                 {"mechanism", {{"type", "panic"}, {"handled", false}}},
                                 {"stacktrace", stacktraceJson(stack)}}})}};
    event["extra"] = {{"location", where}};
    return enqueue(std::move(event));
}

std::optional<std::string> Client::enqueue(Json event, std::filesystem::path removeWhenSent) {
    // The id is read before the event becomes the envelope. The id is returned only when the
    // sender accepts the push, and `captured_` counts only those pushes.
    std::string id = event.value("event_id", "");
    if (!sender_ || !sender_->push(envelopeFor(event, *dsn_), std::move(removeWhenSent)))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    ++captured_;
    return id;
}

void Client::sendStoredCrashReports() {
    if (!active_ || options_.crashDirectory.empty())
        return;
    for (const auto& path : storedCrashFiles(options_.crashDirectory)) {
        auto crash = parseStoredCrash(readFile(path));
        // A stored file that does not parse is deleted, so it is not retried on the next start.
        if (!crash) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            continue;
        }
        Json event = eventFromStoredCrash(*crash);
        event["sdk"] = {{"name", "zephandor.native"}, {"version", "0.1.0"}};
        // The file's path goes to the sender along with its envelope, and the file is not deleted
        // here.
        enqueue(std::move(event), path);
    }
}

bool Client::close(std::optional<std::chrono::milliseconds> timeout) {
    // With no sender (inactive client), close succeeds at once. Otherwise the timeout defaults to
    // `shutdownTimeout`.
    if (!sender_)
        return true;
    return sender_->close(timeout.value_or(options_.shutdownTimeout));
}

std::size_t Client::capturedCount() const {
    std::lock_guard lock(mutex_);
    return captured_;
}

std::shared_ptr<Client> start(Options options) {
    auto client = std::make_shared<Client>(std::move(options));
    std::shared_ptr<Client> replaced;
    {
        std::lock_guard lock(boundMutex());
        replaced = std::exchange(bound(), client);
    }
    // A client replaced by a second start closes here, outside the lock.
    replaced.reset();
    // Once per process: a second start must not capture each panic twice.
    static std::once_flag captureInstalled;
    std::call_once(captureInstalled, [] {
        // The hook looks up `current()` at panic time, so it reports through whichever client is
        // bound then, or none after `closeCurrent`. It always passes the panic on to the previous
        // hook.
        platform::panic::Hook previous = platform::panic::takeHook();
        platform::panic::setHook([previous](const platform::panic::PanicInfo& info) {
            if (auto c = current())
                c->capturePanic(info);
            previous(info);
        });
    });
    if (client->isActive() && !client->options().crashDirectory.empty()) {
        // The scope is published only if the handlers were installed. Stored reports are sent on
        // every start of an active client that has a crash directory.
        if (installFatalSignalHandlers(client->options().crashDirectory))
            client->refreshCrashScope();
        client->sendStoredCrashReports();
    }
    return client;
}

std::shared_ptr<Client> current() {
    std::lock_guard lock(boundMutex());
    return bound();
}

void closeCurrent() {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(boundMutex());
        // The client is moved out under the lock and closed after the lock is released, so
        // `current()` callers do not wait on the sender's timeout.
        client = std::move(bound());
        bound().reset();
    }
    if (client)
        client->close();
}

}  // namespace platform::crash
