#include "platform/pulse/PulseConnection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/RealStack.hpp"

using namespace platform::pulse;
using namespace std::chrono_literals;

namespace {

// Plays a tone into a sink of the test server for as long as the object lives.
class Tone {
public:
    Tone(const std::string& sink, int hz, double seconds) {
        std::string command = "sox -q -n -t wav - synth " + std::to_string(seconds) + " sine " +
                              std::to_string(hz) + " vol 0.5 2>/dev/null | paplay -d " + sink +
                              " >/dev/null 2>&1 &";
        std::system(command.c_str());
    }
};

TEST(PulseConnection, ConnectsAndReadsTheTestServersDefaults) {
    ZP_REQUIRE_SOUND_SERVER();
    auto& connection = PulseConnection::shared();
    ASSERT_TRUE(connection.ensureConnected(5s).has_value());
    auto defaults = connection.defaults();
    ASSERT_TRUE(defaults.has_value()) << defaults.error().description;
    EXPECT_EQ(defaults->defaultSink, "zp_out");
    EXPECT_EQ(defaults->defaultSource, "zp_mic");
    auto sink = connection.sink("zp_out");
    ASSERT_TRUE(sink.has_value());
    EXPECT_EQ(sink->monitorSourceName, "zp_out.monitor");
    auto source = connection.source("zp_mic");
    ASSERT_TRUE(source.has_value());
    EXPECT_FALSE(source->monitorOfSink.has_value());
    EXPECT_EQ(source->channels, source->channelPositions.size());
    auto missing = connection.source("no_such_source");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().domain, kErrorDomain);
}

TEST(PulseConnection, RecordsWhatTheOutputPlays) {
    ZP_REQUIRE_SOUND_SERVER();
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    auto stream = PulseConnection::shared().openRecord(
        StreamSpec{"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, 320, "test"},
        [&](const uint8_t* data, size_t bytes) {
            std::lock_guard lock(mutex);
            const auto* s = reinterpret_cast<const int16_t*>(data);
            samples.insert(samples.end(), s, s + bytes / 2);
            cv.notify_all();
        },
        [](const platform::Error&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().description;
    Tone tone("zp_out", 1000, 3);
    std::unique_lock lock(mutex);
    // Wait for a loud stretch: the tone has reached the monitor.
    bool heard = cv.wait_for(lock, 10s, [&] {
        size_t loud = 0;
        for (size_t i = samples.size() > 1600 ? samples.size() - 1600 : 0; i < samples.size(); ++i) {
            loud += std::abs(samples[i]) > 3000;
        }
        return loud > 200;
    });
    int peak = 0;
    for (auto v : samples) peak = std::max(peak, std::abs(int(v)));
    size_t received = samples.size();
    lock.unlock();
    (*stream)->close();
    EXPECT_TRUE(heard) << received << " samples, peak " << peak;
}

TEST(PulseConnection, InvalidSpecsAndMissingDevicesFailClearly) {
    ZP_REQUIRE_SOUND_SERVER();
    auto bad = PulseConnection::shared().openRecord(
        StreamSpec{"zp_out.monitor", SampleFormat::int16, 0, 1, {}, 320, "test"},
        [](const uint8_t*, size_t) {}, [](const platform::Error&) {});
    ASSERT_FALSE(bad.has_value());
    auto missing = PulseConnection::shared().openRecord(
        StreamSpec{"no_such_source", SampleFormat::float32, 48000, 1, {}, 1024, "test"},
        [](const uint8_t*, size_t) {}, [](const platform::Error&) {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().domain, kErrorDomain);
}

}  // namespace
