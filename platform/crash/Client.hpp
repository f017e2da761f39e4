#pragma once

// Our crash-report client: events (log errors, panics, fatal signals) with
// the scope's user and breadcrumbs, the process's contexts, its loaded
// images and a stack trace, sent as envelopes from one background thread.
//
// A client without a DSN, or with a DSN that does not parse, is inactive:
// it sends nothing and every call on it is a harmless no-op.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crash/Context.hpp"
#include "platform/crash/Dsn.hpp"
#include "platform/panic/Panic.hpp"

namespace platform::crash {

enum class Level { debug, info, warning, error, fatal };
const char* levelName(Level level);

// The scope's user: only an id, which may be absent.
struct User {
    std::optional<std::string> id;
};

struct Breadcrumb {
    std::string message;
    std::string category;
    Level level = Level::info;
};

struct Options {
    std::string dsn;  // empty: inactive
    std::optional<std::string> release;
    std::string environment = "production";
    std::size_t maxBreadcrumbs = 100;
    std::chrono::milliseconds shutdownTimeout{2000};
    // Certificates to trust in place of the system's (test servers only).
    std::string caFile;
    // Where a fatal signal leaves its report for the next start; empty: fatal
    // signals are not captured.
    std::filesystem::path crashDirectory;
    // Envelopes waiting to be sent; more are dropped, never blocking the caller.
    std::size_t queueCapacity = 64;
};

class Sender;

class Client {
  public:
    explicit Client(Options options);
    // Closes, waiting at most the shutdown timeout.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool isActive() const { return active_; }
    // Why the client is inactive although a DSN was given (empty otherwise).
    const std::string& error() const { return error_; }
    const Options& options() const { return options_; }

    // Any thread. The oldest breadcrumb goes once more than maxBreadcrumbs
    // are held.
    void addBreadcrumb(Breadcrumb breadcrumb);
    // Any thread. Replaces the user (none: reports carry no user).
    void setUser(std::optional<User> user);

    // Any thread: builds the event on the calling thread, with its stack,
    // and queues it. Returns the event id, or nothing when inactive or the
    // queue is full.
    std::optional<std::string> captureMessage(Level level, std::string message,
                                              std::string logger = {});
    // A panic as an unhandled exception at level fatal.
    std::optional<std::string> capturePanic(const platform::panic::PanicInfo& info);

    // Queues the reports earlier fatal signals left in the crash directory;
    // each file is removed once the service accepted it (or refused it for good). Unreadable
    // reports are removed at once: no later start could send them either.
    void sendStoredCrashReports();
    // Makes the report a fatal signal writes carry the current scope.
    void refreshCrashScope();

    // Sends what is queued, waiting at most `timeout`, then stops the
    // sending thread (a transfer still running is abandoned). Idempotent.
    // True when nothing was left unsent.
    bool close(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // How many events were queued so far.
    std::size_t capturedCount() const;

  private:
    Json eventBase(Level level);
    std::optional<std::string> enqueue(Json event, std::filesystem::path removeWhenSent = {});
    Json crashScopeLocked();

    Options options_;
    bool active_ = false;
    std::string error_;
    std::optional<Dsn> dsn_;
    Json contexts_;

    mutable std::mutex mutex_;
    std::optional<User> user_;
    std::deque<Json> breadcrumbs_;
    std::chrono::steady_clock::time_point scopeRefreshed_{};
    std::size_t captured_ = 0;

    std::unique_ptr<Sender> sender_;
};

// The process's client: created and bound as the current client; the panic
// capture put on top of the hook chain (once per process: it captures for
// whichever client is current, then calls the hook it replaced); when the
// client is active and has a crash directory, the fatal-signal handlers
// installed and the reports earlier crashes left queued.
std::shared_ptr<Client> start(Options options);
// The bound client, or null.
std::shared_ptr<Client> current();
// Unbinds the current client and closes it (at most its shutdown timeout).
void closeCurrent();

// The envelope text for one event item (for tests and the sender).
std::string envelopeFor(const Json& event, const Dsn& dsn);

}  // namespace platform::crash
