// A host of the native audio layer that exits while capture is under way, as
// an application does when its user quits. It uses only the four C functions
// and installs no main-loop hook; it is built twice, linked with the static
// library (as the application is) and with the shared one.
//
//     ZPAudioExitHost start <ms>     starts capture, calls exit(0) <ms> later
//     ZPAudioExitHost stop           starts capture, stops it once it runs, and
//                                    calls exit(0) as soon as it has stopped
//     ZPAudioExitHost stop-request   the same, but calls exit(0) right after
//                                    asking for the stop
//
// It writes "exiting" to standard output right before it calls exit(), so
// that the test can time the exit itself; log lines go to standard error.
// Exit status 2: capture never reached the state the case needs.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zephandor_audio.h"

namespace {

using namespace std::chrono_literals;

// CaptureState numbers of the protocol.
constexpr int kCapturing = 1;
constexpr int kNotCapturing = 3;
constexpr int kStoppingCapture = 4;

struct States {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;

    // Waits until `state` has come after the first `after` states seen.
    bool waitFor(int state, std::size_t after, std::size_t* at = nullptr) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] {
            for (std::size_t i = after; i < seen.size(); ++i) {
                if (seen[i] == state) {
                    if (at)
                        *at = i + 1;
                    return true;
                }
            }
            return false;
        });
    }
};

States states;

void onLog(const char* line, void*) {
    std::fprintf(stderr, "%s\n", line);
}

// A capture-state update is field 4 of NativeAudioUpdate, a one-byte varint
// for every state there is.
void onUpdate(const std::uint8_t* data, std::int64_t length, void*) {
    if (length != 2 || data[0] != 0x20)
        return;
    {
        std::lock_guard lock(states.mutex);
        states.seen.push_back(data[1]);
    }
    states.changed.notify_all();
}

void send(const std::vector<std::uint8_t>& request) {
    macos_send_audio_request(request.data(), static_cast<std::int64_t>(request.size()));
}

[[noreturn]] void exitNow() {
    std::fputs("exiting\n", stdout);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "start" && argc == 3) ||
          ((mode == "stop" || mode == "stop-request") && argc == 2))) {
        std::fprintf(stderr, "usage: %s start <ms> | stop | stop-request\n", argv[0]);
        return 64;
    }
    macos_audio_observe_logs(&onLog, nullptr);
    macos_observe_audio_responses(&onUpdate, nullptr);
    send({0x0A, 0x04, 0x0A, 0x02, 0x01, 0x02});  // start microphone and speaker

    if (mode == "start") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        exitNow();
    }
    std::size_t afterCapturing = 0;
    if (!states.waitFor(kCapturing, 0, &afterCapturing)) {
        std::fputs("capture never started\n", stderr);
        return 2;
    }
    send({0x12, 0x00});  // stop
    if (mode == "stop-request")
        exitNow();
    std::size_t afterStopping = 0;
    if (!states.waitFor(kStoppingCapture, afterCapturing, &afterStopping) ||
        !states.waitFor(kNotCapturing, afterStopping)) {
        std::fputs("capture never stopped\n", stderr);
        return 2;
    }
    exitNow();
}
