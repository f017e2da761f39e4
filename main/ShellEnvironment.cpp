// The program's application environment: the compile-time context and the
// GTK backend over the command line.

#include "main/Arguments.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"
#include "src/lib/Run.hpp"

namespace app_lib {

ShellEnvironment shell_environment() {
    platform::shell::Context context = platform::shell::generatedContext();
    platform::shell::gtk::GtkBackendOptions options;
    options.applicationId = context.config.identifier;
    options.arguments = zephandor_app::linkArguments(zephandor_app::arguments());
    return ShellEnvironment{std::move(context),
                            std::make_unique<platform::shell::gtk::GtkBackend>(std::move(options))};
}

}  // namespace app_lib
