#include "src/updater/Updater.hpp"

#include "src/log/Log.hpp"
#include "src/updater/Plugin.hpp"

namespace app_lib {

namespace {
constexpr const char* kTarget = "app_lib";
}  // namespace

void observe_app_updates(platform::shell::ShellHandle handle) {
    updater::periodic_update_check(std::move(handle));
}

void audio_recording_state_changed(const std::string& state) {
    // Written before the lock, so a pass that holds it cannot delay the line.
    log::info(kTarget, "Harbor received recording state change: " + state);
    updater::IS_RECORDING_AUDIO().withLocked([&](bool& recording) {
        if (state == "started") {
            recording = true;
        } else if (state == "stopped") {
            recording = false;
        } else {
            log::error(kTarget, "Unknown recording state: " + state);
            recording = false;
        }
    });
}

}  // namespace app_lib

namespace app_lib::updater {

namespace {

constexpr const char* kTarget = "app_lib::updater";

using platform::shell::ShellHandle;
using platform::updater::ErrorKind;

class RuntimeScheduler : public LoopScheduler {
  public:
    explicit RuntimeScheduler(platform::shell::AsyncRuntime& runtime) : runtime_(runtime) {}
    void runBlocking(std::function<void()> task) override {
        runtime_.spawnBlocking(std::move(task));
    }
    void runAfter(Duration delay, std::function<void()> task) override {
        runtime_.spawnAfter(delay, std::move(task));
    }

  private:
    platform::shell::AsyncRuntime& runtime_;
};

// Runs on the main thread, some time after the pass posted it. A "started"
// may have arrived in between; cutting that recording short is what the flag
// exists to prevent, so the flag is read again here. The lock is let go
// before the restart: the shell's restart does not return when it works, and
// the command that writes the flag runs on this same thread, so nothing can
// slip in between.
void relaunchUnlessRecording(const ShellHandle& handle) {
    const bool recording = IS_RECORDING_AUDIO().withLocked([](bool& value) { return value; });
    if (recording) {
        log::info(kTarget, "Update restart held back because app is recording audio");
        return;
    }
    handle.restart();
}

}  // namespace

RecordingFlag& IS_RECORDING_AUDIO() {
    static RecordingFlag* flag = new RecordingFlag;  // never freed: read by tasks during exit
    return *flag;
}

std::shared_ptr<LoopScheduler> runtimeScheduler(platform::shell::AsyncRuntime& runtime) {
    return std::make_shared<RuntimeScheduler>(runtime);
}

void periodic_update_check(ShellHandle handle) {
    periodic_update_check(handle, runtimeScheduler(handle.runtime()), UPDATE_CHECK_PERIOD);
}

void periodic_update_check(ShellHandle handle, std::shared_ptr<LoopScheduler> scheduler,
                           Duration period) {
    auto* runner = scheduler.get();
    runner->runBlocking(
        [handle = std::move(handle), scheduler = std::move(scheduler), period]() mutable {
            auto_check_and_update(handle);
            // Only now does the sleep begin, so passes start a period plus the
            // previous pass's length apart and never overlap.
            auto* next = scheduler.get();
            next->runAfter(period, [handle = std::move(handle), scheduler = std::move(scheduler),
                                    period]() mutable {
                periodic_update_check(std::move(handle), std::move(scheduler), period);
            });
        });
}

void auto_check_and_update(ShellHandle handle) {
    auto built = updaterOf(handle);
    if (!built) {
        if (built.error().kind == ErrorKind::EmptyEndpoints)
            log::info(kTarget, "No update endpoints found, skipping updater");
        else
            log::error(kTarget, "Failed to build updater: " + built.error().diagnostic());
        return;
    }
    const auto& updater = **built;

    auto found = updater.check();
    if (!found) {
        // The updater learns that no endpoint is configured when it is asked
        // to check; that is the skip, not a failed check.
        if (found.error().kind == ErrorKind::EmptyEndpoints)
            log::info(kTarget, "No update endpoints found, skipping updater");
        else
            log::error(kTarget, "Failed to check for updates: " + found.error().diagnostic());
        return;
    }
    if (!*found) {
        log::info(kTarget, "No update available");
        return;
    }
    const auto& update = **found;
    log::info(kTarget, "Update available: " + update.version);

    platform::updater::Progress quiet{[](std::uint64_t, std::optional<std::uint64_t>) {}, [] {}};
    auto installed = updater.downloadAndInstall(update, quiet);
    if (!installed) {
        log::error(kTarget,
                   "Error downloading and installing update: " + installed.error().description());
        return;
    }

    // Held from the test through the post and the last line, so that a report
    // of the page waits until this pass has decided.
    IS_RECORDING_AUDIO().withLocked([&](bool& recording) {
        if (recording) {
            log::info(kTarget,
                      "Update downloaded but not installed because app is recording audio");
            return;
        }
        auto posted =
            handle.runOnMainThread([relaunch = handle] { relaunchUnlessRecording(relaunch); });
        if (!posted) {
            // The new version is on disk and runs at the next start.
            log::error(kTarget, "Update installed but the restart could not be scheduled: " +
                                    posted.error().localizedDescription());
            return;
        }
        log::info(kTarget, "Update downloaded and installed");
    });
}

}  // namespace app_lib::updater
