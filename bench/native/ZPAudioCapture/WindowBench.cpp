// One 200 ms capture window through grouping, merging, conversion to the
// output format and bytes, beside libsoxr alone resampling the same samples
// (the bare cost no pipeline can avoid). The window holds a 48000 Hz stereo
// microphone (two 4096-frame taps and the rest) carrying speech and a silent
// 16000 Hz mono system-audio stream in 20 ms pieces, so the microphone is
// chosen and must be resampled. Windows follow one another through one buffer
// pool, as they do on the collect queue. The summary prints the whole window's
// cost as a multiple of the bare resampling and as a multiple of real time, on
// the C library's allocator as it comes.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Convert.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Data.hpp"
#include "ZPAudioCapture/Extensions/AVAudioPCMBuffer+Merge.hpp"
#include "ZPAudioCapture/Extensions/AttributedAudioBuffer.hpp"
#include "ZPAudioCapture/Extensions/AudioConstants.hpp"
#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"

namespace {

using namespace ZPAudioCapture;
using platform::audio::Format;
using platform::audio::PCMBuffer;

constexpr double kWindowSeconds = 0.2;
constexpr std::uint32_t kMicFrames = 9600;  // 200 ms at 48000 Hz

float speech(std::uint32_t frame) {
    return 0.3f * float(std::sin(2 * M_PI * 440 * frame / 48000.0)) +
           0.1f * float(std::sin(2 * M_PI * 1700 * frame / 48000.0));
}

std::vector<AttributedAudioBuffer> makeWindow() {
    std::vector<AttributedAudioBuffer> window;
    const auto micFormat = *Format::standard(48000, 2);
    const auto sysFormat = *Format::standard(16000, 1);
    std::uint32_t micStart = 0;
    auto addMic = [&](std::uint32_t frames) {
        auto pcm = PCMBuffer::create(micFormat, frames);
        pcm->setFrameLength(frames);
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            for (std::uint32_t frame = 0; frame < frames; ++frame) {
                pcm->floatChannelData()[channel][frame] = speech(micStart + frame);
            }
        }
        micStart += frames;
        window.push_back(
            {zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE, ZPCore::SpeechSource::me, pcm, 0});
    };
    auto addSystem = [&] {
        auto pcm = PCMBuffer::create(sysFormat, 320);
        pcm->setFrameLength(320);
        for (std::uint32_t frame = 0; frame < 320; ++frame) {
            pcm->floatChannelData()[0][frame] = 0.001f * float((frame % 7)) - 0.003f;
        }
        window.push_back(
            {zephandor::harbor::audio::AUDIO_INPUT_SPEAKER, ZPCore::SpeechSource::others, pcm, 0});
    };
    // Arrival order as on the collect queue: the streams interleave.
    for (int piece = 0; piece < 10; ++piece) {
        addSystem();
        if (piece == 3 || piece == 7)
            addMic(4096);
    }
    addMic(kMicFrames - 2 * 4096);
    return window;
}

void BM_WholeWindow(benchmark::State& state) {
    const auto window = makeWindow();
    WindowBufferPool pool;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // As in the pipeline, the group list is gone once merging has chosen.
        auto chosen = mergeBuffers(*grouped(window, &pool));
        auto converted = convertFormat(chosen->pcmBuffer, zephandorDefault(), &pool);
        auto data = toData({chosen->inputType, chosen->source, *converted, chosen->createDate});
        bytes = data->size();
        benchmark::DoNotOptimize(data->data());
    }
    if (bytes != 6400)
        state.SkipWithError("the window did not give 200 ms of output");
}
BENCHMARK(BM_WholeWindow)->Unit(benchmark::kMicrosecond);

void BM_BareResampling(benchmark::State& state) {
    std::vector<float> in(kMicFrames);
    for (std::uint32_t frame = 0; frame < kMicFrames; ++frame)
        in[frame] = speech(frame);
    std::vector<float> out(kMicFrames / 3);
    const auto quality = soxr_quality_spec(SOXR_HQ, 0);
    for (auto _ : state) {
        std::size_t made = 0;
        soxr_oneshot(48000, 16000, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &made,
                     nullptr, &quality, nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(made);
    }
}
BENCHMARK(BM_BareResampling)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the two figures the pipeline is held to.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the benchmark; without, its one run.
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (single || median)
                seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime() * 1e-6;
        }
    }

    void summarise(const char* allocator) {
        const auto whole = seconds_.find("BM_WholeWindow");
        const auto bare = seconds_.find("BM_BareResampling");
        if (whole != seconds_.end() && bare != seconds_.end()) {
            std::printf(
                "%s: whole window / bare resampling = %.3f (goal <= 1.3); "
                "%.0f times faster than real time (goal >= 1000)\n\n",
                allocator, whole->second / bare->second, kWindowSeconds / whole->second);
        }
        seconds_.clear();
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summarise("default allocator");
    benchmark::Shutdown();
    return 0;
}
