// Capture on the real sound server through the native layer's four C
// functions, measured beside a baseline in the same run.
//
//   cost    SECONDS   CPU time and wake-ups (context switches) of the native
//                     library's threads while it captures both sources, from
//                     5 s after the start for SECONDS more, beside two
//                     `parecord --latency-msec=50` processes started together
//                     with the capture, recording the same two sources and
//                     read at the same moments; per thread as well, busiest
//                     first. This process's main thread only sleeps and reads
//                     the figures: it is left out.
//   latency RUNS      from the start of a tone on the output to the first chunk
//                     that carries it through the update callback. The tone's
//                     start on the output is when a bare 5 ms record stream
//                     on the output's monitor first hears it: the test
//                     player's own buffering in the server (which a null sink
//                     makes large) is not ours to count.
//
// The microphone is the server's default source (ZP_BENCH_MIC names it for
// the baseline). Both need a sound server and a display
// (tools/bench-capture.sh sets them up).
#include <dirent.h>
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio_request.pb.h"
#include "audio_update.pb.h"
#include "platform/pulse/PulseConnection.hpp"
#include "zephandor_audio.h"

using namespace std::chrono;
namespace audio = zephandor::harbor::audio;

namespace {

// User and system CPU seconds from a /proc stat file (fields 14 and 15,
// counted after the command name, which may hold spaces).
double statSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string threadName(const std::string& task) {
    std::ifstream in(task + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// How often a thread went to sleep or was put off the processor: each is a
// wake-up, since it ran again after.
unsigned long long switches(const std::string& task) {
    std::ifstream in(task + "/status");
    unsigned long long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

struct ThreadFigures {
    std::string name;
    double seconds = 0;
    unsigned long long wakes = 0;
};

// CPU seconds and wake-ups per live thread of a process, by thread id.
struct ThreadTimes {
    std::map<std::string, ThreadFigures> byId;
    double process = 0;  // every thread, those that ended included
};

ThreadTimes readThreadTimes(const std::string& proc = "/proc/self") {
    ThreadTimes times;
    times.process = statSeconds(proc + "/stat");
    if (DIR* dir = opendir((proc + "/task").c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string id = entry->d_name;
            if (id == "." || id == "..")
                continue;
            std::string task = proc + "/task/" + id;
            times.byId[id] = {threadName(task), statSeconds(task + "/stat"), switches(task)};
        }
        closedir(dir);
    }
    return times;
}

unsigned long long allWakes(const ThreadTimes& times) {
    unsigned long long total = 0;
    for (auto& [id, figures] : times.byId)
        total += figures.wakes;
    return total;
}

pid_t spawn(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// What reaches the update callback: capture states and chunks.
class Updates {
  public:
    static Updates& shared() {
        static Updates updates;
        return updates;
    }
    static void callback(const uint8_t* data, int64_t length, void*) {
        audio::NativeAudioUpdate update;
        if (!update.ParseFromArray(data, static_cast<int>(length)))
            return;
        auto& self = shared();
        if (update.has_audio_data()) {
            self.bytes_ += update.audio_data().data().size();
            {
                std::lock_guard lock(self.mutex_);
                ++self.sizes_[update.audio_data().data().size()];
            }
            std::function<void(const std::string&)> onChunk;
            {
                std::lock_guard lock(self.mutex_);
                onChunk = self.onChunk_;
            }
            if (onChunk)
                onChunk(update.audio_data().data());
        } else if (update.content_case() == audio::NativeAudioUpdate::kCaptureState) {
            std::lock_guard lock(self.mutex_);
            self.state_ = update.capture_state();
            self.cv_.notify_all();
        }
    }
    bool waitForState(audio::CaptureState state, seconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return state_ == state; });
    }
    void onChunk(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        onChunk_ = std::move(hook);
    }
    size_t bytes() const { return bytes_; }
    // How many chunks of each size arrived.
    std::map<size_t, size_t> sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    audio::CaptureState state_ = audio::CAPTURE_STATE_UNSPECIFIED;
    std::function<void(const std::string&)> onChunk_;
    std::map<size_t, size_t> sizes_;
    std::atomic<size_t> bytes_{0};
};

void send(const audio::NativeAudioRequest& request) {
    std::string bytes = request.SerializeAsString();
    macos_send_audio_request(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<int64_t>(bytes.size()));
}

// Registers with the native layer as the shell does and starts capturing
// both sources; true once the capture runs.
bool startBoth() {
    macos_audio_observe_logs([](const char*, void*) {}, nullptr);
    macos_observe_audio_responses(&Updates::callback, nullptr);
    audio::NativeAudioRequest request;
    request.mutable_start_capturing()->add_inputs(audio::AUDIO_INPUT_MICROPHONE);
    request.mutable_start_capturing()->add_inputs(audio::AUDIO_INPUT_SPEAKER);
    send(request);
    if (!Updates::shared().waitForState(audio::CAPTURE_STATE_CAPTURING, seconds(30))) {
        std::fprintf(stderr, "capture did not start\n");
        return false;
    }
    return true;
}

void stopCapture() {
    audio::NativeAudioRequest request;
    request.mutable_stop_capturing();
    send(request);
    if (!Updates::shared().waitForState(audio::CAPTURE_STATE_NOT_CAPTURING, seconds(30))) {
        std::fprintf(stderr, "capture did not stop\n");
    }
}

size_t loudSamples(const int16_t* samples, size_t count) {
    size_t loud = 0;
    for (size_t i = 0; i < count; ++i)
        loud += std::abs(samples[i]) > 4000;
    return loud;
}

// Plays into the default output in real time: silence until told otherwise.
class Player {
  public:
    Player() {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 4 / 50, static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
        int error = 0;
        stream_ = pa_simple_new(nullptr, "bench", PA_STREAM_PLAYBACK, "zp_out", "tone", &spec,
                                nullptr, &attr, &error);
        if (!stream_)
            std::fprintf(stderr, "playback: %s\n", pa_strerror(error));
        thread_ = std::thread([this] { run(); });
    }
    ~Player() {
        stop_ = true;
        thread_.join();
        if (stream_)
            pa_simple_free(stream_);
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

// Speaks a tone into the virtual microphone's FIFO in real time, 10 ms at a
// time, from a process of its own so that its CPU is not counted as ours.
pid_t startMicFeeder(const char* fifo) {
    if (!fifo)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(0);
    int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        _exit(1);
    float chunk[480];
    double phase = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        for (float& s : chunk) {
            s = 0.3f * static_cast<float>(std::sin(phase));
            phase += 2 * M_PI * 700 / 48000.0;
        }
        (void)!::write(fd, chunk, sizeof chunk);
        next.tv_nsec += 10'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

int cost(int seconds) {
    constexpr int kWarmUp = 5;
    pid_t feeder = startMicFeeder(std::getenv("ZP_MIC_FIFO"));
    const char* micName = std::getenv("ZP_BENCH_MIC");
    std::string mic = micName && *micName ? micName : "zp_mic";
    // The baseline: the same two sources in the formats we ask for, with a
    // modest latency of their own, started together with the capture.
    pid_t micRecord = spawn({"parecord", "--raw", "-d", mic, "--format=float32le", "--rate=48000",
                             "--channels=1", "--latency-msec=50", "/dev/null"});
    pid_t outRecord = spawn({"parecord", "--raw", "-d", "zp_out.monitor", "--format=float32le",
                             "--rate=16000", "--channels=1", "--latency-msec=50", "/dev/null"});
    if (!startBoth())
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUp));
    const std::string self = std::to_string(getpid());
    struct Baseline {
        double seconds = 0;
        unsigned long long wakes = 0;
    };
    auto baselineNow = [&] {
        Baseline now;
        for (pid_t pid : {micRecord, outRecord}) {
            ThreadTimes times = readThreadTimes("/proc/" + std::to_string(pid));
            now.seconds += times.process;
            now.wakes += allWakes(times);
        }
        return now;
    };
    // Read together, so that both sides cover the same span.
    ThreadTimes before = readThreadTimes();
    Baseline baselineBefore = baselineNow();
    size_t bytesBefore = Updates::shared().bytes();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ThreadTimes after = readThreadTimes();
    Baseline baselineAfter = baselineNow();
    size_t bytesAfter = Updates::shared().bytes();
    stopCapture();
    for (pid_t pid : {micRecord, outRecord, feeder}) {
        if (pid <= 0)
            continue;
        kill(pid, pid == feeder ? SIGTERM : SIGINT);
        int status;
        waitpid(pid, &status, 0);
    }

    // The main thread's share is the bench's own; threads that ended during
    // the span still count through the process's total.
    auto mainSeconds = [&](const ThreadTimes& times) {
        auto found = times.byId.find(self);
        return found != times.byId.end() ? found->second.seconds : 0.0;
    };
    auto mainWakes = [&](const ThreadTimes& times) {
        auto found = times.byId.find(self);
        return found != times.byId.end() ? found->second.wakes : 0ull;
    };
    double ours = (after.process - mainSeconds(after)) - (before.process - mainSeconds(before));
    double oursWakes =
        double((allWakes(after) - mainWakes(after)) - (allWakes(before) - mainWakes(before))) /
        seconds;
    double baseline = baselineAfter.seconds - baselineBefore.seconds;
    double baselineWakes = double(baselineAfter.wakes - baselineBefore.wakes) / seconds;
    std::vector<std::tuple<double, double, std::string>> threads;
    for (auto& [id, entry] : after.byId) {
        if (id == self)
            continue;
        auto earlier = before.byId.find(id);
        bool known = earlier != before.byId.end();
        double spent = entry.seconds - (known ? earlier->second.seconds : 0.0);
        double wakes = double(entry.wakes - (known ? earlier->second.wakes : 0)) / seconds;
        threads.emplace_back(spent, wakes, entry.name + " (" + id + ")");
    }
    std::sort(threads.rbegin(), threads.rend());
    std::printf("per thread over %d s, after %d s of capture:\n", seconds, kWarmUp);
    for (auto& [spent, wakes, name] : threads) {
        if (spent > 0 || wakes > 0)
            std::printf("  %-28s %.3f s %7.1f wake-ups/s\n", name.c_str(), spent, wakes);
    }
    std::printf("chunk sizes over the whole capture (bytes: chunks):");
    for (auto [size, count] : Updates::shared().sizes())
        std::printf(" %zu: %zu", size, count);
    std::printf("\n");
    std::printf(
        "capture cost over %d s: ours %.3f s CPU, two parecord %.3f s CPU, ratio %.2f; "
        "wake-ups ours %.1f/s, two parecord %.1f/s, ratio %.2f (%.0f bytes/s out)\n",
        seconds, ours, baseline, baseline > 0 ? ours / baseline : 0.0, oursWakes, baselineWakes,
        baselineWakes > 0 ? oursWakes / baselineWakes : 0.0,
        double(bytesAfter - bytesBefore) / seconds);
    return 0;
}

int latency(int runs) {
    std::mutex mutex;
    std::condition_variable cv;
    steady_clock::time_point heard{};
    steady_clock::time_point rawHeard{};
    bool listening = false;
    // The baseline: the same monitor recorded bare, 5 ms at a time (finer than
    // the server's own pieces, so it hears the tone as they arrive), with no
    // windows, no merging and no conversion of ours.
    auto raw = platform::pulse::PulseConnection::shared().openRecord(
        platform::pulse::StreamSpec{"zp_out.monitor",
                                    platform::pulse::SampleFormat::int16,
                                    16000,
                                    1,
                                    {},
                                    80,
                                    "bench baseline"},
        [&](const uint8_t* data, size_t size) {
            size_t loud = loudSamples(reinterpret_cast<const int16_t*>(data), size / 2);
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
    Updates::shared().onChunk([&](const std::string& data) {
        size_t loud = loudSamples(reinterpret_cast<const int16_t*>(data.data()), data.size() / 2);
        std::lock_guard lock(mutex);
        if (listening && loud > 50 && heard.time_since_epoch().count() == 0) {
            heard = steady_clock::now();
            cv.notify_all();
        }
    });
    Player player;
    if (!startBoth())
        return 1;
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
    Updates::shared().onChunk(nullptr);
    stopCapture();
    if (millis.empty()) {
        std::printf("latency: no tone was heard\n");
        return 1;
    }
    auto report = [](const char* what, std::vector<double> values) {
        if (values.empty())
            return;
        std::sort(values.begin(), values.end());
        std::printf("%s over %zu runs: median %.0f ms, min %.0f ms, max %.0f ms\n", what,
                    values.size(), values[values.size() / 2], values.front(), values.back());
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
    if (mode == "cost")
        return cost(amount > 0 ? amount : 60);
    if (mode == "latency")
        return latency(amount > 0 ? amount : 20);
    std::fprintf(stderr, "usage: %s cost [SECONDS] | latency [RUNS]\n", argv[0]);
    return 2;
}
