// The shared capture coordinator with its real recorders, on the test sound
// server: what a meeting's audio becomes, and what happens when devices come,
// go and change under a running capture.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ZPAudioCapture/AudioCaptureCoordinator.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/screencapture/ScreenCapture.hpp"
#include "support/Signal.hpp"
#include "support/SoundServer.hpp"
#include "support/ThreadDump.hpp"

using namespace std::chrono_literals;
using zephandor::harbor::audio::AudioData;
using zephandor::harbor::audio::AudioInput;
using zephandor::harbor::audio::CaptureState;
using zp::test::MicFeeder;
using zp::test::SoundServer;
using ZPAudioCapture::AudioCaptureCoordinator;

namespace {

constexpr double kRate = 16000;

struct Chunk {
    std::vector<float> samples;
    std::chrono::steady_clock::time_point arrived;
};

// Everything the coordinator publishes, in order.
class Observed {
  public:
    explicit Observed(AudioCaptureCoordinator& coordinator) {
        coordinator.outputAudioData()
            .sink([this](AudioData data) {
                const auto& bytes = data.data();
                std::lock_guard lock(mutex_);
                oddChunks_ += bytes.size() % 2 != 0 || !data.mono_audio().empty();
                chunks_.push_back(
                    Chunk{zp::test::fromInt16(reinterpret_cast<const int16_t*>(bytes.data()),
                                              bytes.size() / 2),
                          std::chrono::steady_clock::now()});
                cv_.notify_all();
            })
            .store(handles_);
        coordinator.errorPublisher()
            .sink([this](platform::Error error) {
                std::lock_guard lock(mutex_);
                errors_.push_back(error);
                cv_.notify_all();
            })
            .store(handles_);
    }

    // Waits until the newest chunk carries a tone of about `hz`.
    bool waitForTone(double hz, std::chrono::seconds deadline = 15s) {
        std::unique_lock lock(mutex_);
        const bool came = cv_.wait_for(lock, deadline, [&] {
            if (chunks_.empty())
                return false;
            const auto& last = chunks_.back().samples;
            return zp::test::rms(last) > 0.02 &&
                   std::abs(zp::test::dominantFrequency(last, kRate) - hz) < hz * 0.05;
        });
        if (!came)
            ranOut("a tone of " + std::to_string(hz) + " Hz");
        return came;
    }

    bool waitForError(const std::function<bool(const platform::Error&)>& match,
                      std::chrono::seconds deadline = 20s) {
        std::unique_lock lock(mutex_);
        const bool came = cv_.wait_for(lock, deadline, [&] {
            for (const auto& e : errors_) {
                if (match(e))
                    return true;
            }
            return false;
        });
        if (!came)
            ranOut("the error");
        return came;
    }

    size_t chunkCount() {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }
    std::vector<Chunk> chunks() {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::vector<platform::Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    size_t oddChunks() {
        std::lock_guard lock(mutex_);
        return oddChunks_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        chunks_.clear();
        errors_.clear();
    }

  private:
    // Every caller fails when a wait runs out: the process says where it stands.
    static void ranOut(const std::string& what) {
        std::printf("[ waited   ] %s never came; %s", what.c_str(), zp::test::threadDump().c_str());
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Chunk> chunks_;
    std::vector<platform::Error> errors_;
    size_t oddChunks_ = 0;
    platform::reactive::CancellableSet handles_;
};

// "domain code: description" of each error, one a line, for a failure's message.
std::string listed(const std::vector<platform::Error>& errors) {
    std::string text;
    for (const auto& error : errors) {
        text += "\n  " + error.domain + " " + std::to_string(error.code) + ": " +
                error.localizedDescription();
    }
    return text;
}

bool isStreamError(const platform::Error& error, int64_t code) {
    return error.domain == platform::screencapture::kStreamErrorDomain && error.code == code;
}

class EndToEnd : public testing::TestWithParam<zp::test::ServerKind> {
  protected:
    void SetUp() override {
        ZP_USE_SOUND_SERVER(GetParam());
        ZP_REQUIRE_DISPLAY();
        SoundServer::reset();
        coordinator_ = AudioCaptureCoordinator::shared();
        observed_ = std::make_unique<Observed>(*coordinator_);
    }
    void TearDown() override {
        if (coordinator_)
            (void)coordinator_->stopAudioCapture();
        sound_.stopTones();
        for (auto& module : modules_)
            SoundServer::unload(module);
        SoundServer::reset();
    }

    void startBoth() {
        auto started =
            coordinator_->startAudioCapture({zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE,
                                             zephandor::harbor::audio::AUDIO_INPUT_SPEAKER});
        ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    }

    // How many chunks had come, and when.
    struct Mark {
        size_t chunks;
        std::chrono::steady_clock::time_point time;
    };
    Mark mark() { return {observed_->chunkCount(), std::chrono::steady_clock::now()}; }

    std::shared_ptr<AudioCaptureCoordinator> coordinator_;
    std::unique_ptr<Observed> observed_;
    SoundServer sound_;
    std::vector<std::string> modules_;
};

TEST_P(EndToEnd, AToneOnTheOutputArrivesAsChunksOfSixteenKilohertzMono) {
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(1000));
    auto first = std::chrono::steady_clock::now();
    size_t before = observed_->chunkCount();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
    auto chunks = observed_->chunks();
    size_t during = chunks.size() - before;
    double seconds = std::chrono::duration<double>(chunks.back().arrived - first).count();
    // One chunk about every 200 ms, whose lengths add up to the time captured.
    EXPECT_NEAR(double(during), seconds / 0.2, 3.0);
    size_t samples = 0;
    for (size_t i = before; i < chunks.size(); ++i)
        samples += chunks[i].samples.size();
    EXPECT_NEAR(samples * 2 / seconds, 32000.0, 32000.0 * 0.15);
    // Every chunk carries the tone, but for at most one: PipeWire itself puts
    // a cycle of silence (about 43 ms) into a stream every 20 to 40 s, and
    // a chunk that holds one reads as another frequency. A fault of ours
    // would mark many.
    std::string offTone;
    size_t off = 0;
    for (size_t i = before; i + 1 < chunks.size(); ++i) {
        const double hz = zp::test::dominantFrequency(chunks[i].samples, kRate);
        if (std::abs(hz - 1000) > 50) {
            ++off;
            offTone += "\n  chunk " + std::to_string(i) + ": " + std::to_string(hz) + " Hz";
        }
    }
    EXPECT_LE(off, 1u) << offTone;
    EXPECT_EQ(observed_->oddChunks(), 0u);
    EXPECT_TRUE(observed_->errors().empty());
}

TEST_P(EndToEnd, TheMicrophoneArrivesWhileTheOutputIsSilent) {
    MicFeeder mic;
    mic.tone(700);
    startBoth();
    EXPECT_TRUE(observed_->waitForTone(700));
}

TEST_P(EndToEnd, WithBothSoundingTheOutputIsKept) {
    MicFeeder mic;
    mic.tone(700);
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(1000));
    const Mark from = mark();
    std::this_thread::sleep_for(1s);
    // Never the microphone's tone; the output's in every chunk but for at
    // most one cycle of the server's own silence (see above).
    const auto chunks = observed_->chunks();
    size_t output = 0, microphone = 0;
    for (size_t i = from.chunks; i < chunks.size(); ++i) {
        const double hz = zp::test::dominantFrequency(chunks[i].samples, kRate);
        output += std::abs(hz - 1000) <= 50;
        microphone += std::abs(hz - 700) <= 35;
    }
    ASSERT_GE(chunks.size() - from.chunks, 3u);
    EXPECT_EQ(microphone, 0u);
    EXPECT_GE(output + 1, chunks.size() - from.chunks);
}

TEST_P(EndToEnd, SwitchingTheDefaultMicrophoneKeepsChunksComingFromTheNewOne) {
    modules_.push_back(SoundServer::loadMicrophone("zp_mic2"));
    MicFeeder mic;
    mic.tone(700);
    MicFeeder mic2("zp_mic2");
    mic2.tone(900);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(700));
    SoundServer::setDefaultSource("zp_mic2");
    // The change reaches the recorder after its debounce and reinstall.
    EXPECT_TRUE(observed_->waitForTone(900, 20s));
}

// A headset plugged in mid-meeting: its input is 44.1 kHz stereo, the
// microphone 48 kHz mono, and every switch reinstalls the tap in the new
// format. A window that holds the last buffers of one and the first of the
// other must not end the capture's output.
TEST_P(EndToEnd, SwitchingBetweenMicrophonesOfTwoFormatsKeepsChunksComing) {
    modules_.push_back(SoundServer::loadMicrophone("zp_headset", 44100, 2));
    MicFeeder mic;
    mic.tone(700);
    MicFeeder headset("zp_headset", 44100, 2);
    headset.tone(900);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(700));
    const Mark switching = mark();

    for (int swap = 1; swap <= 6; ++swap) {
        const bool toHeadset = swap % 2 == 1;
        SoundServer::setDefaultSource(toHeadset ? "zp_headset" : "zp_mic");
        // The change reaches the recorder after its debounce and reinstall.
        ASSERT_TRUE(observed_->waitForTone(toHeadset ? 900 : 700, 20s))
            << "switch " << swap << listed(observed_->errors());
    }
    const Mark settled = mark();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());

    // Through the switches and after them: one chunk about every 200 ms,
    // 32000 bytes (16000 samples) a second.
    for (const auto& [what, from] :
         {std::pair{"through the switches", switching}, std::pair{"after the switches", settled}}) {
        SCOPED_TRACE(what);
        const auto chunks = observed_->chunks();
        ASSERT_GT(chunks.size(), from.chunks + 1);
        const double seconds =
            std::chrono::duration<double>(chunks.back().arrived - from.time).count();
        size_t samples = 0;
        for (size_t i = from.chunks; i < chunks.size(); ++i)
            samples += chunks[i].samples.size();
        EXPECT_NEAR(double(chunks.size() - from.chunks), seconds / 0.2, 3.0);
        EXPECT_NEAR(samples * 2 / seconds, 32000.0, 32000.0 * 0.15);
    }
    EXPECT_EQ(observed_->oddChunks(), 0u);
    EXPECT_TRUE(observed_->errors().empty()) << listed(observed_->errors());
}

// Both servers make an output's monitor the default source once no
// microphone is left. The microphone must then record nothing, not what the
// computer plays (the other participants' voices, given to the user), say
// so, and take up a microphone that comes back.
TEST_P(EndToEnd, WithNoMicrophoneLeftTheMicrophoneRecordsNothingUntilOneComesBack) {
    auto started =
        coordinator_->startAudioCapture({zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE});
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    {
        MicFeeder mic;
        mic.tone(700);
        ASSERT_TRUE(observed_->waitForTone(700));
    }
    sound_.playTone("zp_out", 1000);
    std::string module = SoundServer::moduleOf("zp_mic");
    ASSERT_FALSE(module.empty());
    SoundServer::unload(module);
    // The change reaches the recorder after its debounce, and its restart fails.
    const bool said = observed_->waitForError([](const platform::Error&) { return true; }, 20s);
    const Mark afterError = mark();
    std::this_thread::sleep_for(3s);
    const auto chunks = observed_->chunks();
    size_t output = 0;
    for (size_t i = afterError.chunks; i < chunks.size(); ++i) {
        output += zp::test::rms(chunks[i].samples) > 0.02 &&
                  std::abs(zp::test::dominantFrequency(chunks[i].samples, kRate) - 1000) < 50;
    }
    SoundServer::loadMicrophone("zp_mic");
    SoundServer::reset();
    EXPECT_TRUE(said);
    EXPECT_EQ(output, 0u) << "of " << chunks.size() - afterError.chunks << " chunks";

    MicFeeder mic;
    mic.tone(700);
    EXPECT_TRUE(observed_->waitForTone(700, 20s)) << listed(observed_->errors());
}

// The page's usual capture of both, with the microphone speaking and the
// computer silent. The microphone is a pipe source, which on PipeWire follows
// another clock than the output's: while both streams shared one connection,
// the server held the microphone's audio back behind the monitor's and handed
// it over in bursts up to 300 ms late, most of all in the seconds after the
// monitor's stream joined, so that a window could hold none of it and came
// out as the system audio's silence. A steady tone in, over a few captures:
// every window carries it, five windows a second, and all of it comes out.
TEST_P(EndToEnd, BesideSilentSystemAudioASteadyMicrophoneToneFillsEveryWindow) {
    modules_.push_back(SoundServer::loadBurstyMicrophone("zp_bursty"));
    SoundServer::setDefaultSource("zp_bursty");
    MicFeeder mic("zp_bursty");
    ASSERT_TRUE(mic.isOpen());
    mic.tone(700);

    size_t windows = 0, toneWindows = 0, toneSamples = 0;
    double seconds = 0;
    std::string others;
    for (int capture = 1; capture <= 4; ++capture) {
        SCOPED_TRACE("capture " + std::to_string(capture));
        observed_->clear();
        startBoth();
        ASSERT_TRUE(observed_->waitForTone(700));
        const Mark from = mark();
        std::this_thread::sleep_for(3s);
        const Mark to = mark();
        ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
        EXPECT_TRUE(observed_->errors().empty()) << listed(observed_->errors());

        // The tone is the only sound, so a window carries it when it is loud.
        // Loudness, not the tone's frequency: PipeWire itself may put a cycle
        // of silence (about 43 ms) into a stream while its graph changes.
        const auto chunks = observed_->chunks();
        for (size_t i = from.chunks; i < to.chunks; ++i) {
            const auto& samples = chunks[i].samples;
            const double loudness = zp::test::rms(samples);
            if (loudness > 0.1) {
                ++toneWindows;
                toneSamples += samples.size();
            } else {
                others += "\n  capture " + std::to_string(capture) + ", chunk " +
                          std::to_string(i) + ": " + std::to_string(samples.size()) +
                          " samples, rms " + std::to_string(loudness);
            }
        }
        windows += to.chunks - from.chunks;
        seconds += std::chrono::duration<double>(to.time - from.time).count();
    }
    RecordProperty("toneWindows", std::to_string(toneWindows));
    RecordProperty("windows", std::to_string(windows));
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_NEAR(double(windows), seconds / 0.2, 6.0);
    EXPECT_EQ(toneWindows, windows) << "windows without the tone:" << others;
    EXPECT_NEAR(toneSamples / seconds, kRate, kRate * 0.15);
}

TEST_P(EndToEnd, ChangingTheDefaultOutputKeepsTheOutputsToneWithoutAnError) {
    modules_.push_back(SoundServer::loadNullSink("zp_out2"));
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(1000));
    SoundServer::setDefaultSink("zp_out2");
    // The server moves playing streams to a new default; tones started after
    // the switch stay where they are sent, so each sink has its own.
    sound_.stopTones();
    sound_.playTone("zp_out", 1000);
    sound_.playTone("zp_out2", 600);
    EXPECT_TRUE(observed_->waitForTone(600));
    EXPECT_TRUE(observed_->errors().empty());
}

TEST_P(EndToEnd, RemovingTheMonitoredOutputWhileAnotherRemainsDoesTheSame) {
    auto module = SoundServer::loadNullSink("zp_out2");
    SoundServer::setDefaultSink("zp_out2");
    // The server moves the removed output's tone to the one that remains:
    // quieter, it cannot pass for the tone that was there all along.
    sound_.playTone("zp_out2", 600, 30, 0.2);
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(600));
    // The server rescues a playing stream of a removed sink onto the default,
    // where its tone would mix with the one the capture must now hear.
    sound_.stopTones();
    SoundServer::unload(module);
    sound_.playTone("zp_out", 1000);
    EXPECT_TRUE(observed_->waitForTone(1000));
    EXPECT_TRUE(observed_->errors().empty());
}

TEST_P(EndToEnd, UnloadingTheOnlyOutputStopsTheSystemAudioWithNoCaptureSource) {
    startBoth();
    std::string module = SoundServer::moduleOf("zp_out");
    ASSERT_FALSE(module.empty());
    SoundServer::unload(module);
    bool stopped = observed_->waitForError([](const platform::Error& e) {
        return isStreamError(e, platform::screencapture::noCaptureSource);
    });
    SoundServer::loadNullSink("zp_out");
    SoundServer::reset();
    EXPECT_TRUE(stopped);
}

TEST_P(EndToEnd, KillingTheServerPublishesErrorsAndCaptureWorksAgainOnceItIsBack) {
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(observed_->waitForTone(1000));
    sound_.stopTones();
    SoundServer::killServer();
    bool speakerError = observed_->waitForError([](const platform::Error& e) {
        return isStreamError(e, platform::screencapture::noCaptureSource);
    });
    // The microphone's recorder finds out on its next configuration change.
    bool microphoneError = observed_->waitForError([](const platform::Error& e) {
        return e.domain != platform::screencapture::kStreamErrorDomain;
    });
    ASSERT_TRUE(SoundServer::restartServer());
    EXPECT_TRUE(speakerError);
    EXPECT_TRUE(microphoneError);
    ASSERT_TRUE(platform::pulse::PulseConnection::shared().ensureConnected(10s).has_value());

    ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
    observed_->clear();
    sound_.playTone("zp_out", 800);
    startBoth();
    EXPECT_TRUE(observed_->waitForTone(800));
}

INSTANTIATE_TEST_SUITE_P(Servers, EndToEnd, testing::ValuesIn(zp::test::soundServers()),
                         zp::test::serverName);

}  // namespace
