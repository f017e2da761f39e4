// The program's entry: everything happens in app_lib::run, on this thread.

#include <string>
#include <vector>

#include "main/Arguments.hpp"
#include "platform/panic/Panic.hpp"
#include "src/lib/Run.hpp"

namespace zephandor_app {

namespace {
std::vector<std::string>& storedArguments() {
    static auto* arguments = new std::vector<std::string>;  // never freed
    return *arguments;
}
}  // namespace

const std::vector<std::string>& arguments() {
    return storedArguments();
}

void main() {
    app_lib::run();
}

}  // namespace zephandor_app

int main(int argc, char** argv) {
    // The toolkit backend takes the command line when start-up builds it.
    for (int i = 0; i < argc; ++i)
        zephandor_app::storedArguments().emplace_back(argv[i] ? argv[i] : "");
    return platform::panic::start(zephandor_app::main);
}
