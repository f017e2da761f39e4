// The application environment of the program under test: the development
// build's context with the test's own front-end server and bundle identifier,
// both named in the environment, on the GTK backend. Never linked into the
// product, which has no such switch.
#include <cstdlib>
#include <string>

#include "main/Arguments.hpp"
#include "main/Program.hpp"
#include "platform/shell/AccessControl.hpp"
#include "platform/url/Url.hpp"
#include "zp/config.h"
#include "platform/shell/gtk/GtkBackend.hpp"

namespace zephandor_app {

app_lib::ShellEnvironment shellEnvironment(const std::vector<std::string>& arguments) {
    platform::shell::Context context = platform::shell::generatedContext(true);
    if (const char* frontend = std::getenv("ZP_TEST_FRONTEND")) {
        context.config.build.devServer = frontend;
        // The test's server takes the development server's place as the
        // local page, and only it.
        std::vector<platform::shell::Origin> local;
        if (auto url = platform::url::parse(frontend))
            local.push_back(platform::shell::Origin::parse(url->origin()));
        context.acl = platform::shell::AccessControl::build(std::string(zp::config::makerDomain),
                                                            std::nullopt, local);
    }
    if (const char* identifier = std::getenv("ZP_TEST_IDENTIFIER"))
        context.config.identifier = identifier;
    platform::shell::gtk::GtkBackendOptions options;
    options.applicationId = context.config.identifier;
    options.arguments = linkArguments(arguments);
    return app_lib::ShellEnvironment{
        std::move(context), std::make_unique<platform::shell::gtk::GtkBackend>(std::move(options))};
}

}  // namespace zephandor_app
