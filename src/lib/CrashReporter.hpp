#pragma once

// Crash reporting as the application starts it: the client first of all,
// the program's panic hook on top of the client's own capture, and the user
// that "identify_user" sets.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/panic/Panic.hpp"

namespace app_lib {

// Ending its lifetime closes the crash-report client: queued reports are
// sent, waiting at most 2 seconds. Move-only.
class CrashReporterGuard {
  public:
    CrashReporterGuard() = default;
    explicit CrashReporterGuard(std::function<void()> close) : close_(std::move(close)) {}
    CrashReporterGuard(CrashReporterGuard&& other) noexcept
        : close_(std::exchange(other.close_, {})) {}
    CrashReporterGuard& operator=(CrashReporterGuard&&) = delete;
    CrashReporterGuard(const CrashReporterGuard&) = delete;
    ~CrashReporterGuard() {
        if (close_)
            close_();
    }

  private:
    std::function<void()> close_;
};

// Where crash reports go. The program hands down the built-in setting
// (main/CrashSettings.cpp); a test program one that points at a local
// receiving server.
struct CrashReportSettings {
    std::string dsn;     // empty: crash reporting inactive
    std::string caFile;  // extra trusted certificates; test programs only
    // How long closing may wait for queued reports; none: the client's
    // 2 seconds. Test programs only, on machines loaded by sanitizers.
    std::optional<std::chrono::milliseconds> shutdownTimeout = std::nullopt;
};

// The release reported with every crash report ("zephandor-app@0.1.0"),
// computed once on first use and never freed.
const std::optional<std::string>& RELEASE();

// Computes the release, starts the client with the endpoint of `settings`
// and installs its panic capture. Call first of all, on the main thread.
CrashReporterGuard initialize_crash_reporter(const CrashReportSettings& settings);

// Takes the process's current panic hook and installs `panic_hook` owning it.
void installPanicHook();
// Logs "Panicked: " and the panic's debug form (once logging is on), then
// calls `previous`.
void panic_hook(const platform::panic::PanicInfo& info, const platform::panic::Hook& previous);

// The body of "identify_user": every later report carries a user whose only
// field is this id (or no id). No effect while crash reporting is inactive.
void identify_user(std::optional<std::string> id);

}  // namespace app_lib
