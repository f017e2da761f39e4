/*
 * Builds the updater once, when the plugin is set up, and stores the outcome as the shell's
 * managed UpdaterState: either an updater or the error that stopped it. updaterOf reads that state
 * back, so each caller gets the same shared updater or the same error. Without the state, it
 * reports the plugin as unregistered.
 */
#include "src/updater/Plugin.hpp"

namespace app_lib::updater {
namespace {

using platform::updater::ErrorKind;
using platform::updater::Expected;
using platform::updater::Limits;
using platform::updater::Updater;

struct UpdaterState {
    Expected<std::shared_ptr<const Updater>> updater;
};

class UpdaterPlugin : public platform::shell::Plugin {
  public:
    explicit UpdaterPlugin(Limits limits) : limits_(std::move(limits)) {}
    std::string name() const override { return "updater"; }

    platform::Result<void> setup(platform::shell::ShellHandle& handle) override {
        auto state = std::make_shared<UpdaterState>(UpdaterState{build(handle)});
        handle.manage(std::move(state));
        // Bad settings are the update check's error, not the program's.
        return {};
    }
    // Declines every command.
    bool handle(const std::string&, platform::shell::Invoke&) override { return false; }

  private:
    Expected<std::shared_ptr<const Updater>> build(
        const platform::shell::ShellHandle& handle) const {
        // Settings come first, then the install location, then the updater itself. The first
        // failure is returned unchanged, and an unknown location counts as invalid settings.
        auto settings = platform::updater::settingsFromJson(handle.updaterSettings());
        if (!settings)
            return tl::unexpected(settings.error());
        // The bundle is the folder of the executable as the shell resolved it
        // at start-up; after a swap /proc/self/exe names the removed folder.
        auto program = handle.installLocation();
        if (program.empty())
            return platform::updater::fail(ErrorKind::InvalidSettings,
                                           "the install location is unknown");
        auto updater = Updater::create(std::move(*settings),
                                       handle.packageInfo().version.toString(), program, limits_);
        if (!updater)
            return tl::unexpected(updater.error());
        // Held as shared const, so the stored state and every caller of updaterOf share one
        // instance.
        return std::make_shared<const Updater>(std::move(*updater));
    }
    Limits limits_;
};

}  // namespace

std::unique_ptr<platform::shell::Plugin> makeUpdaterPlugin(Limits limits) {
    return std::make_unique<UpdaterPlugin>(std::move(limits));
}

Expected<std::shared_ptr<const Updater>> updaterOf(const platform::shell::ShellHandle& handle) {
    // Empty when no UpdaterState was managed, that is, when this plugin's setup never ran.
    auto state = handle.state<UpdaterState>();
    if (!state)
        return platform::updater::fail(ErrorKind::InvalidSettings,
                                       "the updater plugin is not registered");
    return state->updater;
}

}  // namespace app_lib::updater
