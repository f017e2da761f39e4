#pragma once

// Where each thread of a process stands, for the message of a wait that ran
// out: a test that waited in vain then says what the process was doing
// instead. First each thread's name, scheduler state and system call as the
// kernel shows them; then each thread's stack, read by gdb attached for the
// moment. As root gdb may attach to any process; for anyone else, on kernels
// that let only an ancestor trace, a process that dumps itself lets gdb in.
//
//   ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return came; }))
//       << "the answer never came\n" << zp::test::threadDump();
//
// gtest evaluates a failure's message only when the assertion fails, so a
// passing test pays nothing. While gdb holds the process, every thread of it
// stands still, for a few seconds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zp::test {
namespace threaddump {

inline std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The names of the calls a thread of ours waits in, by number.
inline std::string syscallName(long number) {
    static const std::map<long, const char*> names = {
        {SYS_futex, "futex"},
        {SYS_read, "read"},
        {SYS_write, "write"},
        {SYS_ppoll, "ppoll"},
        {SYS_recvmsg, "recvmsg"},
        {SYS_sendmsg, "sendmsg"},
        {SYS_connect, "connect"},
        {SYS_wait4, "wait4"},
        {SYS_pselect6, "pselect6"},
        {SYS_epoll_pwait, "epoll_pwait"},
        {SYS_nanosleep, "nanosleep"},
        {SYS_clock_nanosleep, "clock_nanosleep"},
#ifdef SYS_poll
        {SYS_poll, "poll"},
#endif
#ifdef SYS_epoll_wait
        {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_select
        {SYS_select, "select"},
#endif
    };
    auto found = names.find(number);
    return found != names.end() ? found->second : "syscall " + std::to_string(number);
}

// One line a thread: id, name, state, and the call it is in (or "running").
inline std::string fromProc(pid_t pid) {
    std::ostringstream out;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::vector<std::filesystem::path> threads;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error))
        threads.push_back(entry.path());
    if (error)
        return "no threads of process " + std::to_string(pid) + ": " + error.message() + "\n";
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) {
        return std::stol(a.filename().string()) < std::stol(b.filename().string());
    });
    for (const auto& thread : threads) {
        // "tid (name) S ...": the name may hold spaces and parentheses.
        const std::string stat = firstLine(thread / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        const std::string name =
            open != std::string::npos && close != std::string::npos && close > open
                ? stat.substr(open + 1, close - open - 1)
                : firstLine(thread / "comm");
        const std::string state =
            close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        std::string call = firstLine(thread / "syscall");
        if (!call.empty() && call != "running") {
            char* end = nullptr;
            const long number = std::strtol(call.c_str(), &end, 10);
            call = end != call.c_str() ? syscallName(number) : call;
        }
        std::string wchan = firstLine(thread / "wchan");
        out << "  " << thread.filename().string() << " \"" << name << "\" " << state;
        if (!call.empty())
            out << " in " << call;
        if (!wchan.empty() && wchan != "0")
            out << " (" << wchan << ")";
        out << '\n';
    }
    return out.str();
}

inline std::string findInPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// Every thread's stack, as gdb reads it from the running process; or why not.
inline std::string fromDebugger(pid_t pid) {
    const std::string gdb = findInPath("gdb");
    if (gdb.empty())
        return "  (no stacks: gdb is not installed)\n";
    char name[] = "/tmp/zp-threads-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0)
        return "  (no stacks: no temporary file)\n";
    ::unlink(name);
    // gdb's output goes to a file: a pipe read by a thread of the process it
    // has stopped would fill, and both would wait for good.
    std::vector<std::string> arguments = {
        "timeout", "-k", "5", "60", gdb, "-nx", "-batch", "-p", std::to_string(pid),
        // Stacks of what is on this machine only: never a download.
        "-iex", "set debuginfod enabled off", "-ex", "set pagination off", "-ex", "info threads",
        "-ex", "thread apply all bt"};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, file, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, file, STDERR_FILENO);
    const bool self = pid == ::getpid();
    if (self)
        (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, "timeout", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (self)
        (void)::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    std::string text;
    if (spawned != 0) {
        text = "  (no stacks: gdb could not be started)\n";
    } else {
        ::lseek(file, 0, SEEK_SET);
        char buffer[4096];
        for (ssize_t got; (got = ::read(file, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            text += "  (gdb ended with status " + std::to_string(status) + ")\n";
    }
    ::close(file);
    return text;
}

}  // namespace threaddump

// Where each thread of process `pid` stands (this process by default): see
// the top of this file.
inline std::string threadDump(pid_t pid = ::getpid()) {
    return "threads of process " + std::to_string(pid) + ":\n" + threaddump::fromProc(pid) +
           "stacks:\n" + threaddump::fromDebugger(pid);
}

}  // namespace zp::test
