// A program for the fatal-signal tests: `crash DSN CA DIR` starts the client
// and dies of SIGSEGV; `send DSN CA DIR` starts it (which sends what an
// earlier crash left) and closes it, exiting 0 when everything was sent.

#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/crash/Client.hpp"

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string mode = argv[1];
    platform::crash::Options options;
    options.dsn = argv[2];
    options.caFile = argv[3];
    options.crashDirectory = argv[4];
    options.release = "zephandor-app@0.1.0";
    auto client = platform::crash::start(options);
    if (!client->isActive())
        return 3;
    if (mode == "crash") {
        client->setUser(platform::crash::User{"crashed-user"});
        std::puts("ready");
        std::fflush(stdout);
        raise(SIGSEGV);
        return 4;  // not reached: the signal ends the process
    }
    if (mode == "send")
        return platform::crash::current()->close(std::chrono::seconds(30)) ? 0 : 5;
    return 2;
}
