// An application environment whose build fails: a configured window with a
// label the shell refuses. For the test of what a build failure does.
#include "platform/shell/HeadlessBackend.hpp"
#include "src/lib/Run.hpp"

namespace app_lib {

ShellEnvironment shell_environment() {
    platform::shell::Context context = platform::shell::generatedContext(false);
    context.config.app.windows.at(0).label = "no blanks allowed";
    return ShellEnvironment{std::move(context),
                            std::make_unique<platform::shell::HeadlessBackend>()};
}

}  // namespace app_lib
