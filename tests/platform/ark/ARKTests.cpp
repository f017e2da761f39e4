// The framework's own parts on the simulated twin: channel mapping, buffers,
// and runners that cut sessions' frames into blocks only while they run.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/ark/ARK.hpp"
#include "platform/ark/SimulatedARK.hpp"

namespace platform::ark {
namespace {

// Channels are numbered from 1: a mono device gets channel 1 for both sides, two or more channels
// give 1 and 2, and a device with none gives no pair.
TEST(ARKDevice, PreferredStereoChannelsByChannelCount) {
    struct Case {
        std::uint32_t channels;
        std::vector<int> preferred;
    };
    for (const Case& c : {Case{0, {}}, Case{1, {1, 1}}, Case{2, {1, 2}}, Case{6, {1, 2}}}) {
        EXPECT_EQ(ARKDevice::stereoChannelsFor(c.channels), c.preferred)
            << c.channels << " channels";
    }
}

// mapChannels takes source samples, a frame count, source and destination channel counts and
// {source, destination} pairs. In the first call both stereo channels feed destination 1, so frame
// 0 averages 1.0 and 0.0 to 0.5 and frame 1 averages 0.5 and -0.5 to 0.
TEST(ARKChannelMapping, DestinationsAverageTheirSourcesAndBadMappingsAreSilent) {
    const std::vector<float> stereo{1.0f, 0.0f, 0.5f, -0.5f};
    EXPECT_EQ(mapChannels(stereo.data(), 2, 2, 1, {{1, 1}, {2, 1}}),
              (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(mapChannels(stereo.data(), 2, 2, 2, {{2, 1}, {1, 2}}),
              (std::vector<float>{0.0f, 1.0f, -0.5f, 0.5f}));
    // A mono source named twice, as its preferred stereo channels are.
    const std::vector<float> mono{0.25f, -1.0f};
    EXPECT_EQ(mapChannels(mono.data(), 2, 1, 1, {{1, 1}, {1, 1}}), mono);
    // Source 3 does not exist, destination 0 is below the numbering and destination 2 exceeds the
    // one output channel, so no pair applies and the output is silence.
    EXPECT_EQ(mapChannels(mono.data(), 2, 1, 1, {{3, 1}, {1, 0}, {1, 2}}),
              (std::vector<float>{0.0f, 0.0f}));
}

// Samples 0 to 5 are stored frame after frame, so channel c of frame f sits at f * 2 + c: channel
// 1 of frame 2 is 5 and channel 0 of frame 1 is 2.
TEST(ARKBuffer, ProcessFramesGivesEachChannelWithItsInterleavedStride) {
    ARKBuffer buffer(2, 3, 16000, true);
    for (int i = 0; i < 6; ++i)
        buffer.samples()[i] = static_cast<float>(i);
    int calls = 0;
    buffer.processFramesWithBlock([&](std::uint32_t channels, std::uint32_t frames,
                                      float* const* samples, const std::size_t* strides) {
        ++calls;
        ASSERT_EQ(channels, 2u);
        ASSERT_EQ(frames, 3u);
        EXPECT_EQ(strides[0], 2u);
        EXPECT_EQ(samples[1][2 * strides[1]], 5.0f);
        EXPECT_EQ(samples[0][1 * strides[0]], 2.0f);
    });
    // All three frames arrive in a single call.
    EXPECT_EQ(calls, 1);
}

// Installs the simulated backend before each test and removes it after, so sessions created inside
// a test run against ark; blocks are four frames at 16 kHz.
class RunnerTest : public testing::Test {
  protected:
    void SetUp() override {
        ARKBackend::installForTesting(ark);
        runner->setFrameCount(4);
        runner->setSampleRate(16000);
    }
    void TearDown() override { ARKBackend::installForTesting(nullptr); }

    // Creates a process session through the public API and returns the simulated session the
    // backend made for it, the last one it holds; keep holds the real session so it outlives the
    // call.
    std::shared_ptr<SimulatedSession> processSession(std::shared_ptr<ARKProcessSession>& keep) {
        keep = ARKProcessSession::initWithSystem(0);
        return ark->processSessions().back();
    }
    // Copies each delivered block's samples, frameCount × channelCount of them, under the mutex
    // that delivered also takes.
    ARKSessionRunner::IOBlock recording() {
        return [this](std::int64_t, ARKBuffer& buffer) {
            std::lock_guard lock(mutex);
            blocks.emplace_back(buffer.samples(),
                                buffer.samples() + buffer.frameCount() * buffer.channelCount());
            EXPECT_EQ(buffer.sampleRate(), 16000);
        };
    }
    std::vector<std::vector<float>> delivered() {
        // Drains the runner before reading so the blocks for captures already made are in blocks.
        runner->drain();
        std::lock_guard lock(mutex);
        return blocks;
    }

    std::shared_ptr<SimulatedARK> ark = std::make_shared<SimulatedARK>();
    std::shared_ptr<ARKSessionRunner> runner = ARKSessionRunner::init();
    std::mutex mutex;
    std::vector<std::vector<float>> blocks;
};

// Six stereo frames give one four-frame block of samples 1 to 8; the last two frames wait, and two
// more frames complete the second block, 9 to 16.
TEST_F(RunnerTest, FramesBecomeBlocksOfTheFrameCountAndARemainderWaitsForMore) {
    std::shared_ptr<ARKProcessSession> session;
    auto simulated = processSession(session);
    runner->addSession(session, recording());
    runner->start();
    ASSERT_TRUE(simulated->capture({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2));  // 6 frames
    EXPECT_EQ(delivered(), (std::vector<std::vector<float>>{{1, 2, 3, 4, 5, 6, 7, 8}}));
    ASSERT_TRUE(simulated->capture({13, 14, 15, 16}, 2));
    EXPECT_EQ(delivered().size(), 2u);
    EXPECT_EQ(delivered().back(), (std::vector<float>{9, 10, 11, 12, 13, 14, 15, 16}));
}

// A session captures nothing before start or after stop. The two mono frames held at the stop are
// dropped: had they been kept, the first two frames after the restart would have completed a block
// {1, 1, 2, 2}.
TEST_F(RunnerTest, SessionsCaptureOnlyWhileTheRunnerRunsAndStopDropsTheRemainder) {
    std::shared_ptr<ARKProcessSession> session;
    auto simulated = processSession(session);
    runner->addSession(session, recording());
    EXPECT_FALSE(simulated->capture({1, 1, 1, 1}, 1));
    runner->start();
    EXPECT_TRUE(simulated->isCapturing());
    ASSERT_TRUE(simulated->capture({1, 1}, 1));
    runner->stop();
    EXPECT_FALSE(simulated->isCapturing());
    EXPECT_FALSE(simulated->capture({1, 1, 1, 1}, 1));
    runner->start();
    ASSERT_TRUE(simulated->capture({2, 2}, 1));
    EXPECT_TRUE(delivered().empty()) << "the frames before the stop were kept";
    ASSERT_TRUE(simulated->capture({2, 2}, 1));
    EXPECT_EQ(delivered(), (std::vector<std::vector<float>>{{2, 2, 2, 2}}));
}

// A session added to a running runner starts capturing at once, and removal ends both its capture
// and its deliveries.
TEST_F(RunnerTest, ASessionJoinsARunningRunnerAndARemovedOneStops) {
    runner->start();
    std::shared_ptr<ARKProcessSession> session;
    auto simulated = processSession(session);
    runner->addSession(session, recording());
    EXPECT_EQ(runner->sessionCount(), 1u);
    ASSERT_TRUE(simulated->capture({3, 3, 3, 3}, 1));
    EXPECT_EQ(delivered().size(), 1u);
    runner->removeSession(session);
    EXPECT_EQ(runner->sessionCount(), 0u);
    EXPECT_FALSE(simulated->capture({3, 3, 3, 3}, 1));
    EXPECT_EQ(delivered().size(), 1u);
}

// The notifier must run on a thread other than the caller's; drainNotifiers waits so calls can be
// counted, and after removal a device change no longer reaches it.
TEST(SimulatedARKDevices, NotifiersRunOnTheManagersQueueUntilRemoved) {
    auto ark = std::make_shared<SimulatedARK>();
    std::atomic<int> calls{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    auto notifier = std::make_shared<const ARKDeviceNotifierBlock>(
        [&](const ARKDeviceSet&, const ARKDeviceSet&, const ARKDeviceSet&) {
            ++calls;
            if (std::this_thread::get_id() == caller)
                onCaller = true;
        });
    ark->addDeviceNotifier(0, notifier);
    ark->changeDevices();
    ark->drainNotifiers();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(onCaller);
    ark->removeDeviceNotifier(notifier);
    ark->changeDevices();
    ark->drainNotifiers();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform::ark
