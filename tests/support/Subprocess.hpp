#pragma once

// A child process for end-to-end tests: its standard input is a pipe that the
// test holds (closing it asks a well-behaved child to end), its standard
// output is read line by line with deadlines, and its standard error goes to
// a file. The destructor ends the child if it still runs; nothing else is
// ever signalled.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace zp::test {

class Subprocess {
  public:
    using Clock = std::chrono::steady_clock;

    // `environment`: NAME=VALUE entries added to (or replacing in) ours.
    Subprocess(std::vector<std::string> argv, std::vector<std::string> environment = {},
               const std::string& stderrFile = "/dev/null") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto& add : environment)
                replaced =
                    replaced || entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0;
            if (!replaced)
                env.push_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0)
                dup2(err, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Subprocess() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            if (!wait(std::chrono::seconds(10))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0)
            close(stdout_);
    }

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool started() const { return pid_ > 0; }

    // Writes all of `text` to the child's standard input.
    bool writeInput(const std::string& text) {
        std::size_t done = 0;
        while (stdin_ >= 0 && done < text.size()) {
            const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return done == text.size();
    }

    void closeInput() {
        if (stdin_ >= 0)
            close(stdin_);
        stdin_ = -1;
    }

    // The next line of output, or none at the deadline or at the end of output.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (stdout_ < 0)
                return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                close(stdout_);
                stdout_ = -1;
                if (buffer_.empty())
                    return std::nullopt;
                buffer_ += '\n';
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the child to end; its exit status, or none at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (exited_)
            return status_;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (Clock::now() >= deadline)
                return std::nullopt;
            usleep(20 * 1000);
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    bool exited_ = false;
    int status_ = -1;
};

// For a child that is to die of SIGSEGV: a sanitizer's own handler would be
// the previous handler that ours chains to, and would end the child with
// its own status, so the child runs without it.
inline std::vector<std::string> withoutSanitizerSignalHandlers() {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* now = std::getenv(name);
        env.push_back(std::string(name) + "=" + (now && *now ? std::string(now) + ":" : "") +
                      "handle_segv=0");
    }
    return env;
}

}  // namespace zp::test
