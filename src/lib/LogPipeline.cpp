#include "src/lib/LogPipeline.hpp"

#include <cstdio>

#include "platform/shell/Plugins.hpp"
#include "src/lib/Log.hpp"

// Placeholder until the real pipeline arrives: standard output only.

namespace app_lib {

std::unique_ptr<platform::shell::Plugin> make_log_plugin() {
    return platform::shell::makeLogPlugin(platform::shell::LevelFilter::debug,
                                          [](const platform::shell::LogRecord& record) {
                                              std::printf("[%s] %s\n", record.target.c_str(), record.message.c_str());
                                              std::fflush(stdout);
                                          });
}

}  // namespace app_lib
