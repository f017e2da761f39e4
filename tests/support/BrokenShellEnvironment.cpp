// An application environment whose build fails: a configured window with a
// label the shell refuses. For the test of what a build failure does.
#include "main/Program.hpp"
#include "platform/shell/HeadlessBackend.hpp"

namespace zephandor_app {

app_lib::ShellEnvironment shellEnvironment(const std::vector<std::string>&) {
    platform::shell::Context context = platform::shell::generatedContext(false);
    context.config.app.windows.at(0).label = "no blanks allowed";
    return app_lib::ShellEnvironment{std::move(context),
                                     std::make_unique<platform::shell::HeadlessBackend>()};
}

}  // namespace zephandor_app
