/*
 * Integration tests for PulseConnection against a test sound server that has a sink zp_out, with
 * its monitor zp_out.monitor, and a source zp_mic. Every test reaches the server through the one
 * PulseConnection::shared() object. The tests open record streams on the monitor or the microphone
 * and make sound with Tone or MicFeeder. Deliveries are collected under a mutex, and the test
 * thread waits on a condition variable with a 10 s limit. When an expected delivery never comes, a
 * thread dump is appended to the failure message.
 */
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
#include "support/SoundServer.hpp"
#include "support/ThreadDump.hpp"

using namespace platform::pulse;
using namespace std::chrono_literals;

namespace {

// Plays a tone into a sink of the test server for as long as the object lives.
class Tone {
  public:
    // Builds a shell pipeline in which sox synthesises a sine of hz for seconds and paplay plays
    // it on sink. Output is discarded and the trailing & backgrounds the pipeline, so std::system
    // returns at once and the tone starts shortly after construction.
    Tone(const std::string& sink, int hz, double seconds) {
        std::string command = "sox -q -n -t wav - synth " + std::to_string(seconds) + " sine " +
                              std::to_string(hz) + " vol 0.5 2>/dev/null | paplay -d " + sink +
                              " >/dev/null 2>&1 &";
        // Only seconds sets how long playback lasts. The class keeps no handle to the process, and
        // nothing here stops it early.
        std::system(command.c_str());
    }
};

// Reads server state without opening a stream: the defaults, one sink, one source, and one lookup
// that must fail.
TEST(PulseConnection, ConnectsAndReadsTheTestServersDefaults) {
    ZP_REQUIRE_SOUND_SERVER();
    auto& connection = PulseConnection::shared();
    // The test waits up to 5 s for the connection before any query, so a failure here reads as no
    // connection rather than as a wrong default.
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
    // zp_mic is a source of its own, so it names no sink that it monitors.
    EXPECT_FALSE(source->monitorOfSink.has_value());
    // Every channel must have a position listed.
    EXPECT_EQ(source->channels, source->channelPositions.size());
    auto missing = connection.source("no_such_source");
    ASSERT_FALSE(missing.has_value());
    // An unknown name comes back as an error in this library's domain, not as an empty value.
    EXPECT_EQ(missing.error().domain, kErrorDomain);
}

// Whole fragments or the server's own pieces: either way the tone arrives,
// in whole frames.
TEST(PulseConnection, RecordsWhatTheOutputPlays) {
    ZP_REQUIRE_SOUND_SERVER();
    // Runs the same check through openRecordPieces and openRecord, and SCOPED_TRACE labels which
    // one failed.
    for (bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "pieces" : "fragments");
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<int16_t> samples;
        size_t partialFrames = 0;
        auto onData = [&](const uint8_t* data, size_t bytes) {
            std::lock_guard lock(mutex);
            // For this mono int16 spec a frame is 2 bytes, so an odd byte count means a delivery
            // cut inside a frame: 320 bytes adds 0, and 321 adds 1.
            partialFrames += bytes % 2 != 0;
            // A null data pointer is recorded as bytes/2 zero samples, so the sample count keeps
            // pace with what the stream reported.
            if (data) {
                const auto* s = reinterpret_cast<const int16_t*>(data);
                samples.insert(samples.end(), s, s + bytes / 2);
            } else {
                samples.resize(samples.size() + bytes / 2, 0);
            }
            // Wakes the test thread, whose predicate rescans the newest samples.
            cv.notify_all();
        };
        // Mono int16 at 16000 Hz from the monitor of zp_out, in fragments of 320 frames, which is
        // 20 ms or 640 bytes.
        const StreamSpec spec{"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, 320, "test"};
        auto& connection = PulseConnection::shared();
        auto stream = pieces
                          ? connection.openRecordPieces(spec, onData, [](const platform::Error&) {})
                          : connection.openRecord(spec, onData, [](const platform::Error&) {});
        ASSERT_TRUE(stream.has_value()) << stream.error().description;
        // The tone starts only after the stream is open, so it cannot play out before anyone
        // listens.
        Tone tone("zp_out", 1000, 3);
        std::unique_lock lock(mutex);
        // Wait for a loud stretch: the tone has reached the monitor.
        bool heard = cv.wait_for(lock, 10s, [&] {
            size_t loud = 0;
            // Looks only at the newest 1600 samples, 100 ms at 16 kHz. With 5000 samples received
            // it scans indices 3400 to 4999; with fewer than 1600 it scans them all.
            for (size_t i = samples.size() > 1600 ? samples.size() - 1600 : 0; i < samples.size();
                 ++i) {
                loud += std::abs(samples[i]) > 3000;
            }
            // More than 200 samples above 3000 in that window counts as heard.
            return loud > 200;
        });
        // Taken while the lock is held and only on a miss, so the dump shows the threads as they
        // were at the timeout.
        const std::string threads = heard ? "" : "\n" + zp::test::threadDump();
        int peak = 0;
        for (auto v : samples)
            peak = std::max(peak, std::abs(int(v)));
        size_t received = samples.size();
        // The lock is released before close, so a delivery still running in onData, which takes
        // the same mutex, can finish instead of waiting on the test thread.
        lock.unlock();
        (*stream)->close();
        EXPECT_TRUE(heard) << received << " samples, peak " << peak << threads;
        // Checked for both kinds of stream: no delivery may end in the middle of a frame.
        EXPECT_EQ(partialFrames, 0u);
    }
}

// A consumer that lets its stream go from inside a delivery (the last
// reference dropped on the main-loop thread) ends the deliveries there; the
// stream's state outlives the callback that is still running.
TEST(PulseConnection, AStreamLetGoFromItsOwnDeliveryEndsThere) {
    ZP_REQUIRE_SOUND_SERVER();
    // At 16 kHz, 160 and 800 frames are 10 ms and 50 ms, so the drop is tried with short and with
    // long deliveries.
    for (uint32_t fragmentFrames : {160u, 800u}) {
        std::mutex mutex;
        std::condition_variable cv;
        // Once opened, this is the stream's only owner here; the callback moves it out to drop it.
        std::shared_ptr<RecordStream> held;
        bool dropped = false;
        int afterDrop = 0;
        auto opened = PulseConnection::shared().openRecord(
            StreamSpec{"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, fragmentFrames, "test"},
            [&](const uint8_t*, size_t) {
                // The stream is taken out under the lock but destroyed only after the lock is
                // released, so its teardown never runs while the test mutex is held.
                std::shared_ptr<RecordStream> last;
                {
                    std::lock_guard lock(mutex);
                    // Counts any delivery after the drop; the test expects none.
                    if (dropped) {
                        ++afterDrop;
                        return;
                    }
                    // Deliveries that arrive before the test thread has stored the stream are
                    // ignored.
                    if (!held)
                        return;
                    last = std::move(held);
                    dropped = true;
                }
                last.reset();
                cv.notify_all();
            },
            [](const platform::Error&) {});
        ASSERT_TRUE(opened.has_value()) << opened.error().description;
        {
            std::lock_guard lock(mutex);
            // Stored under the lock because deliveries may already be running on the main-loop
            // thread.
            held = std::move(*opened);
        }
        Tone tone("zp_out", 440, 1);
        std::unique_lock lock(mutex);
        // The tone puts sound on the monitor. The test then waits for a delivery to drop the
        // stream.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return dropped; })) << fragmentFrames << "\n"
                                                                     << zp::test::threadDump();
        // A predicate that is never true turns this into a 300 ms pause that releases the mutex,
        // leaving room for any stray delivery to run and be counted.
        cv.wait_for(lock, 300ms, [] { return false; });
        EXPECT_EQ(afterDrop, 0) << fragmentFrames;
    }
}

// captureFragmentFrames gives 50 ms of frames, rate/20, so 44100 gives 2205. The smallest result
// is one frame, so both 5 and 0 give 1.
TEST(PulseConnection, CaptureFragmentsAreFiftyMillisecondsAtAnyRate) {
    struct Case {
        uint32_t rate;
        uint32_t frames;
    };
    for (auto c : std::vector<Case>{{16000, 800},
                                    {48000, 2400},
                                    {44100, 2205},
                                    {8000, 400},
                                    {96000, 4800},
                                    {5, 1},
                                    {0, 1}}) {
        EXPECT_EQ(captureFragmentFrames(c.rate), c.frames) << "rate " << c.rate;
    }
}

// The server is asked for the stream's fragment size and grants it (a
// device of fixed latency, like the test's pipe microphone, may grant less),
// and whatever pieces it sends, the stream hands them on in exactly that size,
// lent or kept.
TEST(PulseConnection, RecordStreamsAskForTheirFragmentAndHandOnWholeFragments) {
    ZP_REQUIRE_SOUND_SERVER();
    struct Case {
        const char* name;
        StreamSpec spec;
        // Bytes per frame are sample size times channels: 2 for mono int16, 4 for mono float32, 8
        // for stereo float32.
        size_t frameBytes;
        // Set only for the microphone case, where the server may grant a smaller fragment than was
        // asked for.
        bool fixedLatency = false;
    };
    const std::vector<Case> cases{
        {"monitor, 16 kHz s16, 20 ms",
         {"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, 320, "test"},
         2},
        {"monitor, 16 kHz float, capture fragment",
         {"zp_out.monitor",
          SampleFormat::float32,
          16000,
          1,
          {},
          captureFragmentFrames(16000),
          "test"},
         4},
        {"monitor, 48 kHz stereo float, odd size",
         {"zp_out.monitor", SampleFormat::float32, 48000, 2, {}, 1234, "test"},
         8},
        {"microphone, 48 kHz float, a tap's 4096 frames",
         {"zp_mic", SampleFormat::float32, 48000, 1, {}, 4096, "test"},
         4,
         true},
    };
    zp::test::MicFeeder mic;
    mic.tone(700);
    for (const auto& c : cases) {
        // Each case runs twice. The kept run goes through openRecordFragments, which hands over a
        // Fragment; the lent run goes through openRecord, which passes a pointer and a byte count.
        for (bool kept : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (kept ? ", kept" : ", lent"));
            std::mutex mutex;
            std::condition_variable cv;
            std::vector<size_t> sizes;
            auto record = [&](size_t bytes) {
                std::lock_guard lock(mutex);
                sizes.push_back(bytes);
                cv.notify_all();
            };
            auto stream = kept ? PulseConnection::shared().openRecordFragments(
                                     c.spec, [&](Fragment fragment) { record(fragment.size()); },
                                     [](const platform::Error&) {})
                               : PulseConnection::shared().openRecord(
                                     c.spec, [&](const uint8_t*, size_t bytes) { record(bytes); },
                                     [](const platform::Error&) {});
            ASSERT_TRUE(stream.has_value()) << stream.error().description;
            // The requested fragment in bytes, e.g. 1234 × 8 = 9872 for the stereo float case, or
            // 4096 × 4 = 16384 for the microphone.
            const size_t fragment = c.spec.fragmentFrames * c.frameBytes;
            if (c.fixedLatency) {
                EXPECT_GT((*stream)->grantedFragmentBytes(), 0u);
                EXPECT_LE((*stream)->grantedFragmentBytes(), fragment);
            } else {
                // Apart from the microphone, the grant must be exactly the request.
                EXPECT_EQ((*stream)->grantedFragmentBytes(), fragment);
            }
            std::unique_lock lock(mutex);
            // At least four deliveries must arrive within 10 s. Because this is an EXPECT, a miss
            // still lets the stream be closed and what came be checked.
            EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return sizes.size() >= 4; }))
                << "four deliveries never came\n"
                << zp::test::threadDump();
            // Copied under the lock and checked after close, so no later delivery changes the
            // sizes being checked.
            std::vector<size_t> got = sizes;
            lock.unlock();
            (*stream)->close();
            // Every delivery must be one whole requested fragment, including the microphone's,
            // whose granted pieces may be smaller.
            for (size_t size : got)
                EXPECT_EQ(size, fragment);
        }
    }
}

TEST(PulseConnection, InvalidSpecsAndMissingDevicesFailClearly) {
    ZP_REQUIRE_SOUND_SERVER();
    struct Case {
        const char* name;
        StreamSpec spec;
        const char* says;
    };
    // Each case names a phrase the error description must contain. The fragment case uses 160001
    // frames at 16000 Hz, one frame more than 160000, which is 10 s.
    const std::vector<Case> cases{
        {"no rate",
         {"zp_out.monitor", SampleFormat::int16, 0, 1, {}, 320, "test"},
         "invalid sample format"},
        {"no channels",
         {"zp_out.monitor", SampleFormat::int16, 16000, 0, {}, 320, "test"},
         "invalid sample format"},
        {"no fragment",
         {"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, 0, "test"},
         "invalid fragment size"},
        {"a fragment over 10 s",
         {"zp_out.monitor", SampleFormat::int16, 16000, 1, {}, 160001, "test"},
         "invalid fragment size"},
        {"no such device",
         {"no_such_source", SampleFormat::float32, 48000, 1, {}, 1024, "test"},
         "No such entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = PulseConnection::shared().openRecord(
            c.spec, [](const uint8_t*, size_t) {}, [](const platform::Error&) {});
        // None of these may open a stream. The description is searched rather than compared, so
        // extra detail around the phrase is allowed.
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().domain, kErrorDomain);
        EXPECT_NE(stream.error().description.find(c.says), std::string::npos)
            << stream.error().description;
    }
}

}  // namespace
