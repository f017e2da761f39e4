#pragma once

// Driving the private test sound servers that tools/sound-server.sh started:
// devices, defaults, tones, and killing and restarting the server itself.
// Every process started here is tracked and ended by the test that made it.
//
// Two kinds of server answer the PulseAudio client API on the desktops we
// serve, and they differ where capture cares (which streams move, what the
// default reads while a device goes, what a crash takes with it). The
// capture's real-stack tests run on each: their fixture takes a `ServerKind`
// from `soundServers()` as its parameter and calls `useSoundServer` first.
// The process's connection to the server is made once, so each test case
// runs in a process of its own (as CTest runs them) and uses one server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RealStack.hpp"

namespace zp::test {

inline std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, pipe))
            out.append(buf, n);
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct ServerKind {
    const char* name;            // the test's parameter name
    const char* folderVariable;  // where tools/test.sh says the server's folder is
    bool pipewire;
};

inline void PrintTo(const ServerKind& kind, std::ostream* out) {
    *out << kind.name;
}

inline const std::vector<ServerKind>& soundServers() {
    static const std::vector<ServerKind> servers = {
        {"PulseAudio", "ZP_SOUND_DIR", false},
        {"PipeWire", "ZP_PIPEWIRE_DIR", true},
    };
    return servers;
}

inline std::string serverName(const testing::TestParamInfo<ServerKind>& info) {
    return info.param.name;
}

// The server this process talks to: PulseAudio unless a fixture chose.
inline ServerKind& currentServer() {
    static ServerKind current = soundServers().front();
    return current;
}

inline std::string serverFolder(const ServerKind& kind = currentServer()) {
    const char* dir = std::getenv(kind.folderVariable);
    return dir ? dir : "";
}

// Points this process (and every child it starts) at `kind`. Fails, or skips
// outside CI, when that server is not running or when the process already
// talks to another one.
inline std::string useSoundServer(const ServerKind& kind) {
    static const char* chosen = nullptr;
    const std::string folder = serverFolder(kind);
    if (folder.empty())
        return std::string("no ") + kind.name + " test server: run it through tools/test.sh";
    if (chosen && std::string(chosen) != kind.name)
        return std::string("this process already uses ") + chosen + ": run one case at a time";
    std::ifstream file(folder + "/server");
    std::string address;
    std::getline(file, address);
    if (address.empty())
        return folder + "/server names no server";
    chosen = kind.name;
    currentServer() = kind;
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    return {};
}

}  // namespace zp::test

#define ZP_USE_SOUND_SERVER(kind)                                             \
    do {                                                                      \
        if (std::string why = zp::test::useSoundServer(kind); !why.empty()) { \
            if (zp::test::inCI())                                             \
                FAIL() << "CI must run this test: " << why;                   \
            GTEST_SKIP() << why;                                              \
        }                                                                     \
    } while (0)

namespace zp::test {

// A child process that the test ends.
inline pid_t spawn(const std::vector<std::string>& argv, int stdinFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (stdinFd >= 0) {
            dup2(stdinFd, 0);
            ::close(stdinFd);
        }
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void endChild(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// PipeWire's own tools find the daemon through its runtime folder.
inline void usePipeWireRuntime() {
    ::setenv("PIPEWIRE_RUNTIME_DIR", (serverFolder() + "/runtime").c_str(), 1);
}

class SoundServer {
  public:
    ~SoundServer() { stopTones(); }

    // The state every test starts from: both test devices present and default.
    static void reset() {
        setDefaultSink("zp_out");
        setDefaultSource("zp_mic");
    }

    static bool onPipeWire() { return currentServer().pipewire; }

    static std::string loadNullSink(const std::string& name, int rate = 48000, int channels = 2) {
        return run("pactl load-module module-null-sink sink_name=" + name +
                   " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels));
    }
    // A second microphone, which a MicFeeder of the same name speaks into: on
    // PulseAudio a source that reads the FIFO micFifo(name), on PipeWire a
    // virtual source that its own clock drives.
    static std::string loadMicrophone(const std::string& name, int rate = 48000, int channels = 1) {
        const std::string spec = " rate=" + std::to_string(rate) +
                                 " channels=" + std::to_string(channels) +
                                 (channels == 1 ? " channel_map=mono" : "");
        if (onPipeWire()) {
            return run("pactl load-module module-null-sink sink_name=" + name +
                       " media.class=Audio/Source/Virtual" + spec);
        }
        return run("pactl load-module module-pipe-source source_name=" + name +
                   " file=" + micFifo(name) + " format=float32le" + spec);
    }
    // A microphone that no clock of its own drives: a pipe source, which a
    // MicFeeder of the same name speaks into on either server. On PipeWire it
    // follows another driver than the output's, where a record stream that
    // shares its connection with the monitor's got its audio in bursts.
    static std::string loadBurstyMicrophone(const std::string& name) {
        return run("pactl load-module module-pipe-source source_name=" + name +
                   " file=" + micFifo(name) + " format=float32le rate=48000 channels=1");
    }
    static std::string micFifo(const std::string& name = "zp_mic") {
        return serverFolder() + "/" + (name == "zp_mic" ? std::string("mic") : name) + ".fifo";
    }
    // The module that made the device `name`, as `pactl list short modules` shows it.
    static std::string moduleOf(const std::string& name) {
        return run("pactl list short modules | awk '/(sink|source)_name=" + name +
                   "( |$)/ {print $1}' | head -n 1");
    }
    static void unload(const std::string& module) {
        if (!module.empty())
            run("pactl unload-module " + module);
    }
    // Both wait until the server names the new default: WirePlumber applies
    // a choice a moment after pactl asked for it.
    static void setDefaultSink(const std::string& name) { setDefault("sink", "Sink", name); }
    static void setDefaultSource(const std::string& name) { setDefault("source", "Source", name); }

    // Plays a sine into a sink until stopTones() or the end of the test. On
    // PipeWire the tone stays on that sink (a stream that may move follows
    // the default there), and ends when the sink goes.
    void playTone(const std::string& sink, int hz, double seconds = 30, double volume = 0.5) {
        std::string file = serverFolder() + "/tone-" + std::to_string(hz) + ".wav";
        run("sox -q -n -r 48000 -c 1 " + file + " synth " + std::to_string(seconds) + " sine " +
            std::to_string(hz) + " vol " + std::to_string(volume));
        if (onPipeWire()) {
            usePipeWireRuntime();
            tones_.push_back(
                spawn({"pw-play", "--target", sink, "-P", "{ node.dont-reconnect = true }", file}));
        } else {
            tones_.push_back(spawn({"paplay", "-d", sink, file}));
        }
    }

    void stopTones() {
        for (pid_t pid : tones_)
            endChild(pid);
        tones_.clear();
    }

    // The server dies as a crash would end it (on PipeWire: the daemon, with
    // every module loaded through pactl; pipewire-pulse refuses clients until
    // it is back), and comes back in the same place with the test devices.
    static void killServer() { run("bash " + scriptPath() + " crash " + serverFolder()); }
    static bool restartServer() {
        std::string exports = run("bash " + scriptPath() + " start " + serverFolder());
        return exports.find("export") != std::string::npos;
    }

  private:
    static std::string scriptPath() {
        return std::string(ZP_SOURCE_DIR) + "/tools/sound-server.sh";
    }
    static void setDefault(const std::string& what, const std::string& label,
                           const std::string& name) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (attempt % 10 == 0)
                run("pactl set-default-" + what + " " + name);
            if (run("pactl info | sed -n 's/^Default " + label + ": //p'") == name)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::vector<pid_t> tones_;
};

// Speaks into a virtual microphone in real time: 10 ms of 32-bit float at a
// time, a tone or silence, until destroyed. Into the microphone's FIFO where
// it reads one (every microphone on PulseAudio, a pipe source on PipeWire);
// otherwise, on PipeWire, into a pw-cat linked to the virtual source.
class MicFeeder {
  public:
    explicit MicFeeder(const std::string& microphone = "zp_mic", int rate = 48000, int channels = 1)
        : rate_(rate), channels_(channels) {
        const std::string fifo = SoundServer::micFifo(microphone);
        struct stat status {};
        const bool readsFifo = ::stat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
        if (SoundServer::onPipeWire() && !readsFifo)
            openPipeWire(microphone);
        else
            fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~MicFeeder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
        endChild(child_);
    }
    bool isOpen() const { return fd_ >= 0; }
    void tone(int hz, float amplitude = 0.5f) {
        amplitude_ = amplitude;
        hz_ = hz;
    }
    void silence() { amplitude_ = 0; }

  private:
    void openPipeWire(const std::string& microphone) {
        usePipeWireRuntime();
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        const std::string node = "zp_feed_" + microphone;
        child_ = spawn(
            {"pw-cat", "--playback", "-P",
             "{ node.name = " + node + " node.autoconnect = false node.dont-reconnect = true }",
             "--format", "f32", "--rate", std::to_string(rate_), "--channels",
             std::to_string(channels_), "--channel-map", channels_ == 1 ? "mono" : "FL,FR", "-"},
            pipeFds[0]);
        ::close(pipeFds[0]);
        fd_ = pipeFds[1];
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        // The feed is linked by hand: the session manager links playback
        // streams to sinks only, and the microphone is a source.
        const std::vector<std::string> ports = channels_ == 1
                                                   ? std::vector<std::string>{"MONO"}
                                                   : std::vector<std::string>{"FL", "FR"};
        for (const auto& port : ports) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                if (zp::test::run("pw-link " + node + ":output_" + port + " " + microphone +
                                  ":input_" + port + " >/dev/null && echo linked") == "linked")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    void run() {
        auto next = std::chrono::steady_clock::now();
        const int frames = rate_ / 100;
        std::vector<float> chunk(static_cast<size_t>(frames * channels_));
        double phase = 0;
        while (!stop_) {
            const float amplitude = amplitude_;
            const double step = 2 * M_PI * hz_ / rate_;
            for (int frame = 0; frame < frames; ++frame) {
                const float sample = static_cast<float>(amplitude * std::sin(phase));
                for (int channel = 0; channel < channels_; ++channel)
                    chunk[static_cast<size_t>(frame * channels_ + channel)] = sample;
                phase = std::fmod(phase + step, 2 * M_PI);
            }
            if (fd_ >= 0) {
                ssize_t written = ::write(fd_, chunk.data(), chunk.size() * sizeof(float));
                (void)written;  // a full pipe drops the chunk: the server fell behind
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    int rate_;
    int channels_;
    int fd_ = -1;
    pid_t child_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<float> amplitude_{0};
    std::atomic<int> hz_{440};
    std::thread thread_;
};

}  // namespace zp::test
