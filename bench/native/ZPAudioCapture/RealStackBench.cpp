// Capture on the real sound server, measured beside a baseline in the same run.
//
//   cost    SECONDS   our process's CPU time for capturing both sources, beside
//                     two parecord processes recording the same two sources
//                     for the same time
//   latency RUNS      from the start of a tone on the output to the first chunk
//                     that carries it. The tone's start on the output is when a
//                     bare 20 ms record stream on the output's monitor first
//                     hears it: the test player's own buffering in the server
//                     (which a null sink makes large) is not ours to count.
//
// Both need the test sound server and a display (tools/bench-capture.sh).

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"
#include "platform/pulse/PulseConnection.hpp"

using namespace std::chrono;
using ZPAudioCapture::AudioCaptureCoordinator;
namespace audio = zephandor::harbor::audio;

namespace {

double cpuSeconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

pid_t spawn(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = ::open("/dev/null", 1);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

bool startBoth(AudioCaptureCoordinator& coordinator) {
    auto started = coordinator.startAudioCapture({audio::AUDIO_INPUT_MICROPHONE, audio::AUDIO_INPUT_SPEAKER});
    if (!started) std::fprintf(stderr, "start failed: %s\n", started.error().localizedDescription().c_str());
    return started.has_value();
}

// Plays into the default output in real time: silence until told otherwise.
class Player {
public:
    Player() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 4 / 50, static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
        int error = 0;
        stream_ = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "zp_out", "tone", &spec, nullptr,
                                &attr, &error);
        if (!stream_) std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
        thread_ = std::thread([this] { run(); });
    }
    ~Player() {
        stop_ = true;
        thread_.join();
        if (stream_) pa_simple_free(stream_);
    }
    // Returns when the first tone sample has been handed to the server.
    steady_clock::time_point toneNow() {
        std::unique_lock lock(mutex_);
        wantTone_ = true;
        cv_.wait(lock, [&] { return toneStarted_.time_since_epoch().count() != 0; });
        return toneStarted_;
    }
    void silence() {
        std::lock_guard lock(mutex_);
        wantTone_ = false;
        toneStarted_ = {};
    }

private:
    void run() {
        float chunk[240];  // 5 ms
        double phase = 0;
        while (!stop_ && stream_) {
            bool tone;
            {
                std::lock_guard lock(mutex_);
                tone = wantTone_;
            }
            for (float& s : chunk) {
                s = tone ? 0.5f * std::sin(phase) : 0.0f;
                phase += 2 * M_PI * 1000 / 48000.0;
            }
            int error = 0;
            auto before = steady_clock::now();
            pa_simple_write(stream_, chunk, sizeof chunk, &error);  // blocks in real time
            if (tone) {
                std::lock_guard lock(mutex_);
                if (toneStarted_.time_since_epoch().count() == 0) {
                    toneStarted_ = before;
                    cv_.notify_all();
                }
            }
        }
    }
    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool wantTone_ = false;
    steady_clock::time_point toneStarted_{};
};

// Speaks a tone into the virtual microphone's FIFO in real time, 10 ms at a time.
class MicFeeder {
public:
    explicit MicFeeder(const char* fifo) : fd_(fifo ? ::open(fifo, O_WRONLY | O_NONBLOCK) : -1) {
        thread_ = std::thread([this] {
            float chunk[480];
            double phase = 0;
            auto next = steady_clock::now();
            while (!stop_) {
                for (float& s : chunk) {
                    s = 0.3f * std::sin(phase);
                    phase += 2 * M_PI * 700 / 48000.0;
                }
                if (fd_ >= 0) (void)!::write(fd_, chunk, sizeof chunk);
                next += milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~MicFeeder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int cost(int seconds) {
    MicFeeder feeder(std::getenv("ZP_MIC_FIFO"));
    auto coordinator = AudioCaptureCoordinator::shared();
    std::atomic<size_t> bytes{0};
    auto sink = coordinator->outputAudioData().sink([&](audio::AudioData d) { bytes += d.data().size(); });
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    if (!startBoth(*coordinator)) return 1;
    pid_t mic = spawn({"parecord", "--raw", "-d", "zp_mic", "--format=float32le", "--rate=48000",
                       "--channels=1", "/dev/null"});
    pid_t out = spawn({"parecord", "--raw", "-d", "zp_out.monitor", "--format=float32le",
                       "--rate=16000", "--channels=1", "/dev/null"});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)coordinator->stopAudioCapture();
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    double ours = cpuSeconds(after) - cpuSeconds(before);
    double baseline = 0;
    for (pid_t pid : {mic, out}) {
        kill(pid, SIGINT);
        int status;
        rusage usage;
        wait4(pid, &status, 0, &usage);
        baseline += cpuSeconds(usage);
    }
    std::printf("capture cost over %d s: ours %.3f s CPU, two parecord %.3f s CPU, ratio %.2f (%zu bytes out)\n",
                seconds, ours, baseline, baseline > 0 ? ours / baseline : 0.0, bytes.load());
    return 0;
}

int latency(int runs) {
    auto coordinator = AudioCaptureCoordinator::shared();
    std::mutex mutex;
    std::condition_variable cv;
    steady_clock::time_point heard{};
    steady_clock::time_point rawHeard{};
    bool listening = false;
    // The baseline: the same monitor recorded bare, 20 ms at a time, with no
    // windows, no merging and no conversion of ours.
    auto raw = platform::pulse::PulseConnection::shared().openRecord(
        platform::pulse::StreamSpec{"zp_out.monitor", platform::pulse::SampleFormat::int16, 16000, 1, {},
                                    320, "bench baseline"},
        [&](const uint8_t* data, size_t size) {
            const auto* s = reinterpret_cast<const int16_t*>(data);
            size_t loud = 0;
            for (size_t i = 0; i < size / 2; ++i) loud += std::abs(s[i]) > 4000;
            std::lock_guard lock(mutex);
            if (listening && loud > 10 && rawHeard.time_since_epoch().count() == 0) {
                rawHeard = steady_clock::now();
            }
        },
        [](const platform::Error&) {});
    if (!raw) {
        std::fprintf(stderr, "baseline stream: %s\n", raw.error().description.c_str());
        return 1;
    }
    auto sink = coordinator->outputAudioData().sink([&](audio::AudioData d) {
        const auto* s = reinterpret_cast<const int16_t*>(d.data().data());
        size_t n = d.data().size() / 2, loud = 0;
        for (size_t i = 0; i < n; ++i) loud += std::abs(s[i]) > 4000;
        std::lock_guard lock(mutex);
        if (listening && loud > 50 && heard.time_since_epoch().count() == 0) {
            heard = steady_clock::now();
            cv.notify_all();
        }
    });
    Player player;
    if (!startBoth(*coordinator)) return 1;
    std::this_thread::sleep_for(1s);
    std::vector<double> millis, rawMillis, added;
    for (int run = 0; run < runs; ++run) {
        {
            std::lock_guard lock(mutex);
            heard = {};
            rawHeard = {};
            listening = true;
        }
        // Tones start at varying points of the 200 ms window.
        std::this_thread::sleep_for(milliseconds(300 + (run * 37) % 200));
        auto started = player.toneNow();
        std::unique_lock lock(mutex);
        if (cv.wait_for(lock, 5s, [&] { return heard.time_since_epoch().count() != 0; })) {
            millis.push_back(duration<double, std::milli>(heard - started).count());
            if (rawHeard.time_since_epoch().count() != 0) {
                rawMillis.push_back(duration<double, std::milli>(rawHeard - started).count());
                added.push_back(duration<double, std::milli>(heard - rawHeard).count());
            }
        }
        listening = false;
        lock.unlock();
        player.silence();
        std::this_thread::sleep_for(600ms);
    }
    (void)coordinator->stopAudioCapture();
    if (millis.empty()) {
        std::printf("latency: no tone was heard\n");
        return 1;
    }
    auto report = [](const char* what, std::vector<double> values) {
        if (values.empty()) return;
        std::sort(values.begin(), values.end());
        std::printf("%s over %zu runs: median %.0f ms, min %.0f ms, max %.0f ms\n", what, values.size(),
                    values[values.size() / 2], values.front(), values.back());
    };
    report("latency, tone on the output to its first chunk", added);
    report("  written by the player to its first chunk", millis);
    report("  written by the player to the bare monitor stream", rawMillis);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    int amount = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "cost") return cost(amount > 0 ? amount : 60);
    if (mode == "latency") return latency(amount > 0 ? amount : 20);
    std::fprintf(stderr, "usage: %s cost [SECONDS] | latency [RUNS]\n", argv[0]);
    return 2;
}
