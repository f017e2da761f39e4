// Quitting while capture is under way: a host process that calls exit(0) at
// some moment after a start request, or right after a stop, ends promptly,
// with status 0, and, in the sanitizer builds, without a report. Each case is
// a process of its own on the real sound server (support/ExitHost.cpp).
//
// The deadline is generous on purpose: it tells a hang (a wait on the sound
// server timing out, a retry timer firing during exit) from an exit, not a
// fast exit from a slow one. The time each exit took is printed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/SoundServer.hpp"
#include "support/ThreadDump.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine and a sanitizer build; a hang is far longer.
constexpr auto kExitDeadline = 5s;
// Starting and stopping capture before the exit, under a sanitizer.
constexpr auto kSetUpDeadline = 60s;

struct ExitCase {
    const char* name;
    const char* host;
    std::vector<std::string> arguments;
};

std::ostream& operator<<(std::ostream& out, const ExitCase& exitCase) {
    return out << exitCase.name;
}

std::string tail(const std::filesystem::path& file, std::size_t lines = 60) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    std::ostringstream out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out << all[i] << '\n';
    return out.str();
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/zp-exit-XXXXXX";
        path_ = ::mkdtemp(pattern) ? pattern : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The host, started with `arguments`: its standard output on a pipe, its
// standard error (log lines, sanitizer reports) in `errors`.
pid_t spawnHost(const char* host, const std::vector<std::string>& arguments,
                const std::filesystem::path& stateHome, const std::filesystem::path& errors,
                int& output) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        int errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errorFile < 0 || ::dup2(errorFile, STDERR_FILENO) < 0 ||
            ::dup2(pipeEnds[1], STDOUT_FILENO) < 0) {
            ::_exit(126);
        }
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(host)};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(host, argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    output = pipeEnds[0];
    if (pid < 0)
        ::close(output);
    return pid;
}

// Reads the host's output until it says "exiting" (true), or until it ends
// or the deadline passes without saying so (false).
bool waitForExiting(int output, Clock::time_point deadline) {
    std::string seen;
    while (seen.find("exiting\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return false;
        pollfd poller{output, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The host's wait status once it has ended, or none at the deadline.
std::optional<int> waitForEnd(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string describe(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

constexpr const char* kStatic = ZP_AUDIO_EXIT_HOST;
constexpr const char* kShared = ZP_AUDIO_SHARED_EXIT_HOST;

class ExitDuringCapture
    : public testing::TestWithParam<std::tuple<zp::test::ServerKind, ExitCase>> {
  protected:
    const ExitCase& exitCase() const { return std::get<1>(GetParam()); }
};

TEST_P(ExitDuringCapture, EndsPromptlyWithStatusZero) {
    ZP_USE_SOUND_SERVER(std::get<0>(GetParam()));
    ZP_REQUIRE_DISPLAY();
    zp::test::SoundServer::reset();
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const auto errors = scratch.path() / "host.log";

    int output = -1;
    const pid_t pid =
        spawnHost(exitCase().host, exitCase().arguments, scratch.path() / "state", errors, output);
    ASSERT_GT(pid, 0) << "cannot start " << exitCase().host;

    const bool exiting = waitForExiting(output, Clock::now() + kSetUpDeadline);
    const auto exitCalled = Clock::now();
    std::optional<int> status =
        waitForEnd(pid, (exiting ? exitCalled : Clock::now()) + kExitDeadline);
    const std::chrono::duration<double> took = Clock::now() - exitCalled;
    ::close(output);
    std::string threads;
    if (!status) {
        threads = zp::test::threadDump(pid);  // where the hung host stands
        ::kill(pid, SIGKILL);                 // our own child, hung
        ::waitpid(pid, nullptr, 0);
    }

    ASSERT_TRUE(exiting) << "the host never reached its exit; its log:\n"
                         << tail(errors) << threads;
    ASSERT_TRUE(status.has_value())
        << "still running " << kExitDeadline.count() << " s after exit(0); its log:\n"
        << tail(errors) << threads;
    std::printf("[ exit     ] %s: ended %.3f s after exit(0)\n", exitCase().name, took.count());
    RecordProperty("exit_seconds", std::to_string(took.count()));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(*status) << "; its log:\n"
        << tail(errors);
}

INSTANTIATE_TEST_SUITE_P(
    , ExitDuringCapture,
    testing::Combine(
        testing::ValuesIn(zp::test::soundServers()),
        testing::Values(ExitCase{"AtTheStart", kStatic, {"start", "0"}},
                        ExitCase{"50msAfterTheStart", kStatic, {"start", "50"}},
                        ExitCase{"200msAfterTheStart", kStatic, {"start", "200"}},
                        ExitCase{"700msAfterTheStart", kStatic, {"start", "700"}},
                        ExitCase{"RightAfterAStopRequest", kStatic, {"stop-request"}},
                        ExitCase{"RightAfterAStop", kStatic, {"stop"}},
                        // The shared library, at moments while the recorders start.
                        ExitCase{"SharedLibrary50msAfterTheStart", kShared, {"start", "50"}},
                        ExitCase{"SharedLibrary100msAfterTheStart", kShared, {"start", "100"}},
                        ExitCase{"SharedLibrary200msAfterTheStart", kShared, {"start", "200"}},
                        ExitCase{"SharedLibrary350msAfterTheStart", kShared, {"start", "350"}},
                        ExitCase{"SharedLibrary500msAfterTheStart", kShared, {"start", "500"}},
                        ExitCase{"SharedLibrary700msAfterTheStart", kShared, {"start", "700"}})),
    [](const testing::TestParamInfo<std::tuple<zp::test::ServerKind, ExitCase>>& info) {
        return std::string(std::get<1>(info.param).name) + "On" + std::get<0>(info.param).name;
    });

}  // namespace
