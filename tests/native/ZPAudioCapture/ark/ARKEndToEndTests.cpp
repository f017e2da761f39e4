// The ARK coordinator on the framework of the test sound server: what the
// output plays and what the (mono) microphone hears arrive as 200 ms chunks.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ZPAudioCapture/ARKAudioCaptureCoordinator.hpp"
#include "support/Signal.hpp"
#include "support/SoundServer.hpp"

namespace {

using namespace std::chrono_literals;
using zephandor::harbor::audio::AUDIO_INPUT_MICROPHONE;
using zephandor::harbor::audio::AUDIO_INPUT_SPEAKER;
using zephandor::harbor::audio::AudioData;
using zp::test::MicFeeder;
using zp::test::SoundServer;
using ZPAudioCapture::ARKAudioCaptureCoordinator;

constexpr double kRate = 16000;

class ARKEndToEnd : public testing::TestWithParam<zp::test::ServerKind> {
  protected:
    void SetUp() override {
        ZP_USE_SOUND_SERVER(GetParam());
        SoundServer::reset();
        coordinator_ = ARKAudioCaptureCoordinator::create(200);
        coordinator_->outputAudioData()
            .sink([this](AudioData data) {
                const auto& bytes = data.data();
                std::lock_guard lock(mutex_);
                chunks_.push_back(zp::test::fromInt16(
                    reinterpret_cast<const int16_t*>(bytes.data()), bytes.size() / 2));
                cv_.notify_all();
            })
            .store(keep_);
        coordinator_->errorPublisher()
            .sink([this](platform::Error error) {
                std::lock_guard lock(mutex_);
                errors_.push_back(error);
            })
            .store(keep_);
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
            coordinator_->startAudioCapture({AUDIO_INPUT_MICROPHONE, AUDIO_INPUT_SPEAKER});
        ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    }
    bool waitForTone(double hz, std::chrono::seconds deadline = 15s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] {
            if (chunks_.empty())
                return false;
            const auto& last = chunks_.back();
            return zp::test::rms(last) > 0.02 &&
                   std::abs(zp::test::dominantFrequency(last, kRate) - hz) < hz * 0.05;
        });
    }
    std::size_t chunkCount() {
        std::lock_guard lock(mutex_);
        return chunks_.size();
    }

    std::shared_ptr<ARKAudioCaptureCoordinator> coordinator_;
    SoundServer sound_;
    std::vector<std::string> modules_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<float>> chunks_;
    std::vector<platform::Error> errors_;
    platform::reactive::CancellableSet keep_;
};

TEST_P(ARKEndToEnd, AToneOnTheOutputArrivesAsChunksAndStopEndsThem) {
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(waitForTone(1000));
    const auto before = chunkCount();
    std::this_thread::sleep_for(2s);
    const auto during = chunkCount() - before;
    // 4096-frame blocks at 16 kHz come every 256 ms; a window holds one or none.
    EXPECT_GE(during, 5u);
    EXPECT_LE(during, 11u);
    ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
    const auto stopped = chunkCount();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(chunkCount(), stopped) << "chunks after the stop";
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(errors_.empty());
}

TEST_P(ARKEndToEnd, TheMonoMicrophoneArrivesWhileTheOutputIsSilent) {
    MicFeeder mic;
    ASSERT_TRUE(mic.isOpen());
    mic.tone(700);
    startBoth();
    EXPECT_TRUE(waitForTone(700));
}

// The notifier runs off the sound server's thread and rebuilds the session
// on the new default source; the runner keeps running.
TEST_P(ARKEndToEnd, SwitchingTheDefaultMicrophoneKeepsChunksComingFromTheNewOne) {
    modules_.push_back(SoundServer::loadMicrophone("zp_mic_ark"));
    ASSERT_FALSE(modules_.back().empty());
    {
        MicFeeder first;
        MicFeeder second("zp_mic_ark");
        ASSERT_TRUE(first.isOpen() && second.isOpen());
        first.tone(700);
        second.tone(900);
        startBoth();
        ASSERT_TRUE(waitForTone(700));
        SoundServer::setDefaultSource("zp_mic_ark");
        EXPECT_TRUE(waitForTone(900));
        ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
    }
}

// The process session records whatever output is the default.
TEST_P(ARKEndToEnd, SwitchingTheDefaultOutputKeepsChunksComingFromTheNewOne) {
    modules_.push_back(SoundServer::loadNullSink("zp_out_ark"));
    ASSERT_FALSE(modules_.back().empty());
    sound_.playTone("zp_out", 1000);
    startBoth();
    ASSERT_TRUE(waitForTone(1000));
    // Only one tone at a time: the server may move the first player along
    // with the default, and two tones on one output have no single pitch.
    sound_.stopTones();
    sound_.playTone("zp_out_ark", 1300);
    SoundServer::setDefaultSink("zp_out_ark");
    EXPECT_TRUE(waitForTone(1300));
    ASSERT_TRUE(coordinator_->stopAudioCapture().has_value());
}

INSTANTIATE_TEST_SUITE_P(Servers, ARKEndToEnd, testing::ValuesIn(zp::test::soundServers()),
                         zp::test::serverName);

}  // namespace
