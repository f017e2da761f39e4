// The program's entry: everything happens in app_lib::run, on this thread.

#include <string>
#include <vector>

#include "main/Program.hpp"
#include "platform/panic/Panic.hpp"

namespace zephandor_app {

namespace {
// The command line, kept for the entry module: the panic boundary calls it
// without arguments.
std::vector<std::string>& commandLine() {
    static auto* arguments = new std::vector<std::string>;  // never freed
    return *arguments;
}
}  // namespace

void main() {
    const std::vector<std::string>& arguments = commandLine();
    app_lib::run(crashReportSettings(), [&arguments] { return shellEnvironment(arguments); });
}

}  // namespace zephandor_app

int main(int argc, char** argv) {
    // The toolkit backend takes the command line when start-up builds it.
    for (int i = 0; i < argc; ++i)
        zephandor_app::commandLine().emplace_back(argv[i] ? argv[i] : "");
    return platform::panic::start(zephandor_app::main);
}
