// The audio engine and the system-audio stream on the real test sound server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/engine/AudioSystem.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/screencapture/ScreenCapture.hpp"
#include "platform/system/NotificationCenter.hpp"
#include "support/Signal.hpp"
#include "support/SoundServer.hpp"
#include "support/ThreadDump.hpp"

using namespace platform;
using namespace std::chrono_literals;
using zp::test::MicFeeder;
using zp::test::SoundServer;

namespace {

// Collects what a tap or a stream delivers and lets the test wait for a
// stretch that carries a given tone.
class Heard {
  public:
    void add(const std::vector<float>& samples, double rate) {
        std::lock_guard lock(mutex_);
        rate_ = rate;
        recent_.insert(recent_.end(), samples.begin(), samples.end());
        size_t keep = static_cast<size_t>(rate * 0.25);
        if (recent_.size() > keep)
            recent_.erase(recent_.begin(), recent_.end() - keep);
        ++deliveries_;
        cv_.notify_all();
    }
    // Waits until the last quarter second is a tone of about `hz`.
    bool waitForTone(double hz, std::chrono::seconds deadline = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] {
            return zp::test::rms(recent_) > 0.05 &&
                   std::abs(zp::test::dominantFrequency(recent_, rate_) - hz) < hz * 0.05;
        });
    }
    size_t deliveries() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<float> recent_;
    double rate_ = 1;
    size_t deliveries_ = 0;
};

class OnServer : public testing::TestWithParam<zp::test::ServerKind> {
  protected:
    void SetUp() override {
        ZP_USE_SOUND_SERVER(GetParam());
        SoundServer::reset();
    }
    void TearDown() override {
        sound_.stopTones();
        for (auto& module : modules_)
            SoundServer::unload(module);
        SoundServer::reset();
    }
    SoundServer sound_;
    std::vector<std::string> modules_;
};

// What a tap received. The tap holds it too: buffers already on their way
// may still be delivered once the engine has stopped, after the test's own
// locals are gone.
struct Tapped {
    Heard heard;
    std::mutex mutex;
    std::vector<uint32_t> lengths;
};

std::shared_ptr<Tapped> tapInto(audio::InputEngine& engine) {
    auto tapped = std::make_shared<Tapped>();
    auto format = engine.inputNodeInputFormat(0);
    EXPECT_TRUE(format.has_value());
    engine.installTap(0, 4096, format, [tapped](std::shared_ptr<audio::PCMBuffer> b) {
        const float* channel = b->floatChannelData()[0];
        tapped->heard.add(std::vector<float>(channel, channel + b->frameLength()),
                          b->format().sampleRate());
        std::lock_guard lock(tapped->mutex);
        tapped->lengths.push_back(b->frameLength());
    });
    return tapped;
}

TEST_P(OnServer, EngineTapsTheDefaultMicrophoneInTapSizedBuffers) {
    auto engine = audio::AudioSystem::current().makeEngine();
    auto format = engine->inputNodeOutputFormat(0);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->sampleRate(), 48000);
    EXPECT_EQ(format->channelCount(), 1u);
    EXPECT_EQ(format->commonFormat(), audio::CommonFormat::float32);
    EXPECT_FALSE(format->isInterleaved());

    auto tapped = tapInto(*engine);
    engine->prepare();
    ASSERT_TRUE(engine->start().has_value());
    MicFeeder mic;
    ASSERT_TRUE(mic.isOpen());
    mic.tone(700);
    EXPECT_TRUE(tapped->heard.waitForTone(700));
    engine->stop();
    std::lock_guard lock(tapped->mutex);
    for (auto length : tapped->lengths)
        EXPECT_EQ(length, 4096u);
}

// A stereo device's interleaved frames land in the right places of both
// planar channels: a stride slip would change the tone's frequency.
TEST_P(OnServer, EngineTapsAStereoDeviceIntoBothPlanarChannels) {
    modules_.push_back(SoundServer::loadMicrophone("zp_stereo", 48000, 2));
    SoundServer::setDefaultSource("zp_stereo");
    auto engine = audio::AudioSystem::current().makeEngine();
    auto format = engine->inputNodeInputFormat(0);
    ASSERT_TRUE(format.has_value());
    ASSERT_EQ(format->channelCount(), 2u);
    // Held by the tap too: buffers on their way may arrive after the test.
    auto heard = std::make_shared<std::array<Heard, 2>>();
    engine->installTap(0, 4096, format, [heard](std::shared_ptr<audio::PCMBuffer> b) {
        for (int c = 0; c < 2; ++c) {
            const float* channel = b->floatChannelData()[c];
            (*heard)[c].add(std::vector<float>(channel, channel + b->frameLength()),
                            b->format().sampleRate());
        }
    });
    ASSERT_TRUE(engine->start().has_value());
    MicFeeder mic("zp_stereo", 48000, 2);
    mic.tone(1000);
    EXPECT_TRUE((*heard)[0].waitForTone(1000));
    EXPECT_TRUE((*heard)[1].waitForTone(1000));
    engine->stop();
    engine->removeTap(0);
}

TEST_P(OnServer, EngineRaisesWhereThePlatformDoes) {
    auto engine = audio::AudioSystem::current().makeEngine();
    auto format = engine->inputNodeInputFormat(0);
    EXPECT_THROW(engine->installTap(1, 4096, format, [](auto) {}), PlatformException);
    engine->installTap(0, 4096, format, [](auto) {});
    EXPECT_THROW(engine->installTap(0, 4096, format, [](auto) {}), PlatformException);
    engine->removeTap(0);
    EXPECT_NO_THROW(engine->installTap(0, 4096, format, [](auto) {}));
}

TEST_P(OnServer, SwitchingTheDefaultMicrophonePostsAChangeAndTheReinstalledTapFollows) {
    modules_.push_back(SoundServer::loadMicrophone("zp_mic2"));
    auto engine = audio::AudioSystem::current().makeEngine();
    auto first = tapInto(*engine);
    ASSERT_TRUE(engine->start().has_value());
    auto before = audio::AudioSystem::current().defaultInputDeviceID();
    ASSERT_TRUE(before.has_value());

    std::mutex mutex;
    std::condition_variable cv;
    int changes = 0;
    auto observer = system::NotificationCenter::defaultCenter().addObserver(
        audio::kEngineConfigurationChangeNotification, engine.get(),
        [&](const system::Notification&) {
            std::lock_guard lock(mutex);
            ++changes;
            cv.notify_all();
        });
    SoundServer::setDefaultSource("zp_mic2");
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return changes > 0; }))
            << "no configuration change came\n"
            << zp::test::threadDump();
    }
    system::NotificationCenter::defaultCenter().removeObserver(observer);
    auto after = audio::AudioSystem::current().defaultInputDeviceID();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(*before, *after);

    engine->removeTap(0);
    auto second = tapInto(*engine);
    ASSERT_TRUE(engine->start().has_value());
    MicFeeder mic("zp_mic2");
    mic.tone(900);
    EXPECT_TRUE(second->heard.waitForTone(900));
    engine->stop();
}

// The stream's output and delegate, as a recorder would be.
class Listener : public screencapture::StreamOutput, public screencapture::StreamDelegate {
  public:
    void didOutputSampleBuffer(screencapture::CaptureStream&,
                               const screencapture::SampleBuffer& buffer,
                               screencapture::StreamOutputType) override {
        ASSERT_TRUE(buffer.formatDescription && buffer.audioBuffer);
        const auto& data = buffer.audioBuffer->data;
        const float* samples = reinterpret_cast<const float*>(data.data());
        {
            // Before the samples: a test woken by them reads the format.
            std::lock_guard lock(mutex);
            rate = buffer.formatDescription->sampleRate;
            channels = buffer.formatDescription->channelsPerFrame;
            frames.push_back(data.size() / (sizeof(float) * std::max<uint32_t>(1, channels)));
        }
        heard.add(std::vector<float>(samples, samples + data.size() / sizeof(float)),
                  buffer.formatDescription->sampleRate);
    }
    void didStopWithError(screencapture::CaptureStream&, std::optional<Error> error) override {
        std::lock_guard lock(mutex);
        stopped = error;
        cv.notify_all();
    }
    std::optional<Error> waitForStop(std::chrono::seconds deadline = 15s) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, deadline, [&] { return stopped.has_value(); });
        return stopped;
    }
    Heard heard;
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Error> stopped;
    double rate = 0;
    uint32_t channels = 0;
    std::vector<size_t> frames;  // per sample buffer
};

std::optional<Error> await(const std::function<void(screencapture::Completion)>& call) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Error> result;
    call([&](std::optional<Error> error) {
        std::lock_guard lock(mutex);
        result = error;
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 15s, [&] { return done; })) << "the completion never came\n"
                                                              << zp::test::threadDump();
    return result;
}

struct RunningStream {
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<screencapture::CaptureStream> stream;

    RunningStream() {
        screencapture::StreamConfiguration configuration;
        configuration.capturesAudio = true;
        configuration.excludesCurrentProcessAudio = true;
        configuration.sampleRate = 16000;
        configuration.channelCount = 1;
        stream =
            screencapture::ScreenCaptureSystem::current().makeStream({}, configuration, listener);
        EXPECT_TRUE(stream
                        ->addStreamOutput(listener, screencapture::StreamOutputType::audio,
                                          dispatch::Queue::makeSerial("test-samples"))
                        .has_value());
    }
    std::optional<Error> start() {
        return await([&](auto done) { stream->startCapture(done); });
    }
    std::optional<Error> stop() {
        return await([&](auto done) { stream->stopCapture(done); });
    }
};

TEST_P(OnServer, StreamRecordsWhatTheOutputPlaysAtTheConfiguredFormat) {
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    sound_.playTone("zp_out", 1000);
    EXPECT_TRUE(running.listener->heard.waitForTone(1000));
    {
        std::lock_guard lock(running.listener->mutex);
        EXPECT_EQ(running.listener->rate, 16000);
        EXPECT_EQ(running.listener->channels, 1u);
        // 50 ms at a time: a quarter of a capture window, not the server's pieces.
        ASSERT_FALSE(running.listener->frames.empty());
        for (size_t frames : running.listener->frames)
            EXPECT_EQ(frames, 800u);
    }
    EXPECT_EQ(running.stop(), std::nullopt);
    auto again = running.stop();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->domain, screencapture::kStreamErrorDomain);
    EXPECT_EQ(again->code, screencapture::attemptToStopStreamState);
}

TEST_P(OnServer, StreamFollowsANewDefaultOutputWithoutStopping) {
    modules_.push_back(SoundServer::loadNullSink("zp_out2"));
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    SoundServer::setDefaultSink("zp_out2");
    sound_.playTone("zp_out2", 600);
    EXPECT_TRUE(running.listener->heard.waitForTone(600));
    std::lock_guard lock(running.listener->mutex);
    EXPECT_FALSE(running.listener->stopped.has_value());
}

TEST_P(OnServer, StreamFollowsWhenItsOutputGoesAwayAndAnotherRemains) {
    auto module = SoundServer::loadNullSink("zp_out2");
    SoundServer::setDefaultSink("zp_out2");
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    SoundServer::unload(module);
    EXPECT_EQ(zp::test::run("pactl get-default-sink"), "zp_out");
    sound_.playTone("zp_out", 800);
    EXPECT_TRUE(running.listener->heard.waitForTone(800));
    std::lock_guard lock(running.listener->mutex);
    EXPECT_FALSE(running.listener->stopped.has_value());
}

// While a sink is removed, PipeWire may name no default (its placeholder)
// for a moment before the next one: the stream must wait for it, every time.
TEST_P(OnServer, StreamFollowsEachTimeTheDefaultOutputGoesAwayAndAnotherRemains) {
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "zp_going" + std::to_string(round);
        auto module = SoundServer::loadNullSink(name);
        SoundServer::setDefaultSink(name);
        sound_.playTone(name, 600);
        ASSERT_TRUE(running.listener->heard.waitForTone(600));
        sound_.stopTones();
        SoundServer::unload(module);
        sound_.playTone("zp_out", 1000);
        EXPECT_TRUE(running.listener->heard.waitForTone(1000));
        sound_.stopTones();
        std::lock_guard lock(running.listener->mutex);
        ASSERT_FALSE(running.listener->stopped.has_value())
            << running.listener->stopped->description;
    }
}

// A headset that switches profiles, or a device that is made again, takes
// its output away and brings one back a moment later: for that moment the
// server has no default output at all, and the stream must wait for it.
TEST_P(OnServer, StreamFollowsAnOutputThatReplacesTheOnlyOneAMomentLater) {
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    SoundServer::unload(SoundServer::moduleOf("zp_out"));
    std::this_thread::sleep_for(300ms);
    SoundServer::loadNullSink("zp_out");
    SoundServer::reset();
    sound_.playTone("zp_out", 1000);
    EXPECT_TRUE(running.listener->heard.waitForTone(1000));
    std::lock_guard lock(running.listener->mutex);
    EXPECT_FALSE(running.listener->stopped.has_value()) << running.listener->stopped->description;
}

// With no microphone left, both servers make an output's monitor the default
// source. That is no input device: the input node has no format a tap can
// take, and the device is the unknown one.
TEST_P(OnServer, AMonitorIsNeverTheInputDevice) {
    std::string module = SoundServer::moduleOf("zp_mic");
    ASSERT_FALSE(module.empty());
    SoundServer::unload(module);
    std::string fallback;
    for (int i = 0; i < 50 && fallback.find(".monitor") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        fallback = zp::test::run("pactl get-default-source");
    }
    auto engine = audio::AudioSystem::current().makeEngine();
    auto format = engine->inputNodeOutputFormat(0);
    auto device = audio::AudioSystem::current().defaultInputDeviceID();
    bool tapRefused = false;
    try {
        engine->installTap(0, 4096, std::nullopt, [](auto) {});
    } catch (const PlatformException&) {
        tapRefused = true;
    }
    auto started = engine->start();
    // The microphone back for the tests that follow, whatever happened.
    SoundServer::loadMicrophone("zp_mic");
    SoundServer::reset();
    EXPECT_NE(fallback.find(".monitor"), std::string::npos) << fallback;
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->sampleRate(), 0);
    EXPECT_EQ(format->channelCount(), 0u);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, 0u);
    EXPECT_TRUE(tapRefused);
    EXPECT_FALSE(started.has_value());
}

TEST_P(OnServer, StreamStopsWithNoCaptureSourceWhenTheOnlyOutputGoesAway) {
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    MicFeeder mic;
    mic.tone(500);
    std::string module = SoundServer::moduleOf("zp_out");
    ASSERT_FALSE(module.empty());
    SoundServer::unload(module);
    auto stopped = running.listener->waitForStop();
    const std::string serverState =
        zp::test::run("pactl info; pactl list short sinks; pactl list short source-outputs");
    // Put the output back for the tests that follow, whatever happened.
    SoundServer::loadNullSink("zp_out");
    SoundServer::reset();
    ASSERT_TRUE(stopped.has_value()) << serverState;
    EXPECT_EQ(stopped->domain, screencapture::kStreamErrorDomain);
    EXPECT_EQ(stopped->code, screencapture::noCaptureSource);
    // The recorder logs the framework's text from the user info.
    ASSERT_EQ(stopped->userInfo.count("NSLocalizedDescription"), 1u);
    EXPECT_EQ(stopped->userInfo.at("NSLocalizedDescription"), stopped->description);
    EXPECT_FALSE(stopped->description.empty());
    // Nothing of the microphone's tone was ever taken for the output.
    EXPECT_FALSE(running.listener->heard.waitForTone(500, 1s));
}

// A server makes a dummy output when no real one is left (PipeWire does at
// times; PulseAudio with its usual configuration always): recording its
// silence would be a capture that never says it lost its output.
TEST_P(OnServer, StreamStopsWhenOnlyTheDummyOutputIsLeft) {
    const std::string dummy = SoundServer::loadNullSink("auto_null");
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    SoundServer::unload(SoundServer::moduleOf("zp_out"));
    SoundServer::setDefaultSink("auto_null");
    auto stopped = running.listener->waitForStop();
    SoundServer::loadNullSink("zp_out");
    SoundServer::reset();
    SoundServer::unload(dummy);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, screencapture::noCaptureSource);
}

TEST_P(OnServer, StreamStopsWithNoCaptureSourceWhenTheServerDies) {
    RunningStream running;
    ASSERT_EQ(running.start(), std::nullopt);
    SoundServer::killServer();
    auto stopped = running.listener->waitForStop();
    ASSERT_TRUE(SoundServer::restartServer());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->code, screencapture::noCaptureSource);
    // The connection comes back by itself, and a new stream records again.
    ASSERT_TRUE(platform::pulse::PulseConnection::shared().ensureConnected(10s).has_value() ||
                platform::pulse::PulseConnection::shared().ensureConnected(10s).has_value());
    RunningStream next;
    ASSERT_EQ(next.start(), std::nullopt);
    sound_.playTone("zp_out", 1000);
    EXPECT_TRUE(next.listener->heard.waitForTone(1000));
}

// What the server lists of this process's own: `pactl list KIND` (clients
// or source-outputs), one entry per block that carries our process id, each
// as the value of the block's line that starts with `field`.
std::vector<std::string> oursOnServer(const std::string& kind, const std::string& field) {
    const std::string pid = "\"" + std::to_string(getpid()) + "\"";
    std::vector<std::string> found;
    std::istringstream text(zp::test::run("pactl list " + kind));
    std::string line, value;
    bool ours = false;
    auto endBlock = [&] {
        if (ours)
            found.push_back(value);
        ours = false;
        value.clear();
    };
    while (std::getline(text, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            endBlock();
            continue;
        }
        const std::string trimmed = line.substr(start);
        if (start == 0)
            endBlock();
        if (trimmed.rfind(field, 0) == 0)
            value = trimmed.substr(field.size());
        if (trimmed.rfind("application.process.id = ", 0) == 0 &&
            trimmed.substr(sizeof("application.process.id = ") - 1) == pid)
            ours = true;
    }
    endBlock();
    return found;
}

// PipeWire's pulse server holds a client's record data back while anything
// else for that client is still unsent: on one connection, a microphone
// beside the output's monitor got its audio in bursts, up to 300 ms late,
// and missed its windows. Each stream is a client of its own, and its
// connection goes with it.
TEST_P(OnServer, EveryRecordStreamIsAClientOfItsOwnThatGoesWithIt) {
    auto& connection = pulse::PulseConnection::shared();
    ASSERT_TRUE(connection.ensureConnected(5s).has_value());
    const size_t clientsBefore = oursOnServer("clients", "Client #").size();
    std::vector<std::shared_ptr<pulse::RecordStream>> streams;
    for (const char* device : {"zp_mic", "zp_out.monitor"}) {
        auto stream = connection.openRecord(
            pulse::StreamSpec{device, pulse::SampleFormat::float32, 16000, 1, {}, 800, "test"},
            [](const uint8_t*, size_t) {}, [](const Error&) {});
        ASSERT_TRUE(stream.has_value()) << stream.error().description;
        streams.push_back(*stream);
    }
    const auto recording = oursOnServer("source-outputs", "Client: ");
    ASSERT_EQ(recording.size(), 2u);
    EXPECT_NE(recording[0], recording[1]);
    EXPECT_EQ(oursOnServer("clients", "Client #").size(), clientsBefore + 2);

    for (auto& stream : streams)
        stream->close();
    bool gone = false;
    for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
        gone = oursOnServer("source-outputs", "Client: ").empty() &&
               oursOnServer("clients", "Client #").size() == clientsBefore;
        if (!gone)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "our clients and streams stayed on the server";
}

// The answer to a request for the shareable content; none when it came
// without content or did not come at all.
std::optional<screencapture::ShareableContent> listDisplays() {
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool came = false;
        std::optional<screencapture::ShareableContent> content;
    };
    auto answer = std::make_shared<Answer>();  // a late answer finds it still there
    screencapture::ScreenCaptureSystem::current().getShareableContent(
        false, false,
        [answer](std::optional<screencapture::ShareableContent> content, std::optional<Error>) {
            std::lock_guard lock(answer->mutex);
            answer->content = std::move(content);
            answer->came = true;
            answer->cv.notify_all();
        });
    std::unique_lock lock(answer->mutex);
    if (!answer->cv.wait_for(lock, 10s, [&] { return answer->came; }))
        ADD_FAILURE() << "the shareable content never came\n" << zp::test::threadDump();
    return answer->content;
}

INSTANTIATE_TEST_SUITE_P(Servers, OnServer, testing::ValuesIn(zp::test::soundServers()),
                         zp::test::serverName);

TEST(Displays, ShareableContentListsTheDesktopsMonitors) {
    ZP_REQUIRE_DISPLAY();
    auto content = listDisplays();
    ASSERT_TRUE(content);
    ASSERT_FALSE(content->displays.empty());
    EXPECT_EQ(content->displays.front().displayID, 1u);
    EXPECT_GT(content->displays.front().width, 0);
    EXPECT_GT(content->displays.front().height, 0);
}

// A host that quits while the displays are being listed must not be inside a
// graphics driver's start-up, and a host without a main loop gets its answer.
TEST(Displays, ListingTheDisplaysNeedsNoMainQueueAndLoadsNoGraphicsDriver) {
    ZP_REQUIRE_DISPLAY();
    dispatch::useManualPumpForTesting();  // nothing serves the main queue
    auto content = listDisplays();
    dispatch::installMainLoopHook(nullptr);
    ASSERT_TRUE(content);
    EXPECT_FALSE(content->displays.empty());
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* driver : {"libGLX", "libEGL", "libLLVM", "/dri/"})
            ASSERT_EQ(line.find(driver), std::string::npos) << line;
    }
}

TEST(Displays, WithoutADisplayThereAreNoDisplaysAndNoError) {
    const char* was = std::getenv("DISPLAY");
    const std::string saved = was ? was : "";
    for (const char* display : {static_cast<const char*>(nullptr), ":4093"}) {
        if (display)
            ::setenv("DISPLAY", display, 1);
        else
            ::unsetenv("DISPLAY");
        auto content = listDisplays();
        ASSERT_TRUE(content) << (display ? display : "no DISPLAY");
        EXPECT_TRUE(content->displays.empty()) << (display ? display : "no DISPLAY");
    }
    if (was)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

}  // namespace
