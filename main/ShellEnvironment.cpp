// The program's application environment: the compile-time context and the
// GTK backend over the command line.

#include "main/Arguments.hpp"
#include "main/Program.hpp"
#include "platform/shell/gtk/GtkBackend.hpp"

namespace zephandor_app {

app_lib::ShellEnvironment shellEnvironment(const std::vector<std::string>& arguments) {
    platform::shell::Context context = platform::shell::generatedContext();
    platform::shell::gtk::GtkBackendOptions options;
    options.applicationId = context.config.identifier;
    options.arguments = linkArguments(arguments);
    return app_lib::ShellEnvironment{
        std::move(context), std::make_unique<platform::shell::gtk::GtkBackend>(std::move(options))};
}

}  // namespace zephandor_app
