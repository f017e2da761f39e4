#pragma once

// Driving the private test sound server that tools/sound-server.sh started:
// devices, defaults, tones, and killing and restarting the server itself.
// Every process started here is tracked and ended by the test that made it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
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

class SoundServer {
  public:
    ~SoundServer() { stopTones(); }

    // The state every test starts from: both test devices present and default.
    static void reset() {
        run("pactl set-default-sink zp_out");
        run("pactl set-default-source zp_mic");
    }

    static std::string loadNullSink(const std::string& name, int rate = 48000, int channels = 2) {
        return run("pactl load-module module-null-sink sink_name=" + name +
                   " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels));
    }
    // A second microphone, read from the FIFO micFifo(name).
    static std::string loadMicrophone(const std::string& name) {
        return run("pactl load-module module-pipe-source source_name=" + name +
                   " file=" + micFifo(name) + " format=float32le rate=48000 channels=1");
    }
    static std::string micFifo(const std::string& name = "mic") {
        return soundServerDir() + "/" + name + ".fifo";
    }
    static void unload(const std::string& module) {
        if (!module.empty())
            run("pactl unload-module " + module);
    }
    static void setDefaultSink(const std::string& name) { run("pactl set-default-sink " + name); }
    static void setDefaultSource(const std::string& name) {
        run("pactl set-default-source " + name);
    }

    // Plays a sine into a sink until stopTones() or the end of the test.
    void playTone(const std::string& sink, int hz, double seconds = 30, double volume = 0.5) {
        std::string file = soundServerDir() + "/tone-" + std::to_string(hz) + ".wav";
        run("sox -q -n -r 48000 -c 1 " + file + " synth " + std::to_string(seconds) + " sine " +
            std::to_string(hz) + " vol " + std::to_string(volume));
        pid_t pid = fork();
        if (pid == 0) {
            execlp("paplay", "paplay", "-d", sink.c_str(), file.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        tones_.push_back(pid);
    }

    void stopTones() {
        for (pid_t pid : tones_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        tones_.clear();
    }

    // Ends the server the test script started, and starts it again in the same
    // place with the same devices.
    static void killServer() { run("bash " + scriptPath() + " stop " + soundServerDir()); }
    static bool restartServer() {
        std::string exports = run("bash " + scriptPath() + " start " + soundServerDir());
        return exports.find("PULSE_SERVER") != std::string::npos;
    }

  private:
    static std::string scriptPath() {
        return std::string(ZP_SOURCE_DIR) + "/tools/sound-server.sh";
    }
    std::vector<pid_t> tones_;
};

// Speaks into a virtual microphone in real time: 10 ms of 32-bit float mono
// at 48000 Hz at a time, a tone or silence, until destroyed.
class MicFeeder {
  public:
    explicit MicFeeder(const std::string& fifo = SoundServer::micFifo()) {
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~MicFeeder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }
    void tone(int hz, float amplitude = 0.5f) {
        amplitude_ = amplitude;
        hz_ = hz;
    }
    void silence() { amplitude_ = 0; }

  private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        float chunk[480];
        double phase = 0;
        while (!stop_) {
            const float amplitude = amplitude_;
            const double step = 2 * M_PI * hz_ / 48000.0;
            for (float& sample : chunk) {
                sample = static_cast<float>(amplitude * std::sin(phase));
                phase = std::fmod(phase + step, 2 * M_PI);
            }
            if (fd_ >= 0) {
                ssize_t written = ::write(fd_, chunk, sizeof chunk);
                (void)written;  // a full FIFO drops the chunk: the server fell behind
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<float> amplitude_{0};
    std::atomic<int> hz_{440};
    std::thread thread_;
};

}  // namespace zp::test
