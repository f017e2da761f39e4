/*
 * Builds a headless shell with a fixed install location, with or without the updater plugin, and
 * checks what updaterOf gives back for it. With the plugin and the build's default settings, the
 * updater's bundle is the folder holding the installed executable, and a check fails with
 * EmptyEndpoints. Endpoints given as a single string still let the shell build, and the failure
 * only shows up from updaterOf, as InvalidSettings. Without the plugin, updaterOf has no value.
 */
#include <gtest/gtest.h>

#include "platform/shell/HeadlessBackend.hpp"
#include "src/updater/Plugin.hpp"

using namespace platform::updater;
using app_lib::updater::makeUpdaterPlugin;
using app_lib::updater::updaterOf;
namespace shell = platform::shell;

namespace {

// Returns nullopt when the builder fails, so each test asserts has_value before it touches the
// shell.
std::optional<shell::ShellApp> build(shell::Context context, bool withPlugin) {
    shell::ShellBuilder builder;
    if (withPlugin)
        builder.plugin(makeUpdaterPlugin());
    // The location names the executable, so the updater's bundle is expected to be its folder,
    // /opt/zephandor.
    builder.installLocation("/opt/zephandor/zephandor");
    auto app = builder.build(std::move(context), std::make_unique<shell::HeadlessBackend>());
    if (!app)
        return std::nullopt;
    return std::move(*app);
}

TEST(UpdaterPlugin, IsBuiltFromTheShellsSettingsAndInstallLocation) {
    auto app = build(shell::generatedContext(false), true);
    ASSERT_TRUE(app.has_value());
    auto updater = updaterOf(app->handle());
    ASSERT_TRUE(updater.has_value()) << updater.error().diagnostic();
    EXPECT_EQ((*updater)->bundle(), "/opt/zephandor");
    // The build's default is an empty endpoint list, with its own error.
    auto found = (*updater)->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, ErrorKind::EmptyEndpoints);
}

TEST(UpdaterPlugin, BadSettingsAreTheUpdatersErrorNotTheBuilds) {
    auto context = shell::generatedContext(false);
    // A string where the endpoints go. The builder accepts it, so the error can only come from
    // updaterOf.
    context.config.plugins["updater"] = shell::Json{{"endpoints", "https://h/m.json"}};
    auto app = build(std::move(context), true);
    ASSERT_TRUE(app.has_value());
    auto updater = updaterOf(app->handle());
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error().kind, ErrorKind::InvalidSettings);
}

TEST(UpdaterPlugin, WithoutThePluginThereIsNoUpdater) {
    auto app = build(shell::generatedContext(false), false);
    ASSERT_TRUE(app.has_value());
    EXPECT_FALSE(updaterOf(app->handle()).has_value());
}

}  // namespace
