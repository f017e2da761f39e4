// The product library, loaded as the shell loads it, capturing from the test
// sound server: requests in, updates out, through the four C functions only.
// Updates are read by hand here, an independent reading of the wire format.

#include <gtest/gtest.h>

#include "BridgeHarness.hpp"
#include "support/Hex.hpp"
#include "support/SoundServer.hpp"
#include "support/ThreadDump.hpp"

using namespace std::chrono_literals;
using zp::test::fromHex;
using zp::test::SoundServer;
using ZPAudio::test::LineRecorder;
using ZPAudio::test::UpdateRecorder;

namespace {

// Decodes one base-128 varint starting at `at`, low 7-bit group first, and moves `at` past it; for
// example bytes AC 02 give 0x2C | (0x02 << 7) = 300. It stops at the end of the string or after
// ten groups.
uint64_t readVarint(const std::string& bytes, size_t& at) {
    uint64_t value = 0;
    for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
        uint8_t byte = static_cast<uint8_t>(bytes[at++]);
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return value;
}

// Holds what one update carried. Each optional stays empty unless the update's top-level field was
// of that kind.
struct Decoded {
    std::optional<int> captureState;
    std::optional<size_t> audioBytes;  // the length of AudioData.data
    bool monoAudioEmpty = true;
};

// NativeAudioUpdate: capture_state is field 4 (varint), audio_data field 3
// holding data as its field 2 and mono_audio as field 1.
Decoded decode(const std::string& update) {
    Decoded decoded;
    size_t at = 0;
    uint64_t tag = readVarint(update, at);
    // Only the first top-level tag is examined. An update of any other kind leaves both optionals
    // empty.
    if (tag == 0x20) {
        decoded.captureState = static_cast<int>(readVarint(update, at));
    } else if (tag == 0x1A) {
        size_t length = readVarint(update, at);
        // `end` bounds the nested message, so the loop reads only the inner fields of audio_data.
        size_t end = at + length;
        decoded.audioBytes = 0;
        while (at < end && at < update.size()) {
            uint64_t inner = readVarint(update, at);
            size_t length = readVarint(update, at);
            // Several data fields in one update are summed into `audioBytes`.
            if (inner == 0x12)
                *decoded.audioBytes += length;
            if (inner == 0x0A && length > 0)
                decoded.monoAudioEmpty = false;
            // Each inner field is read as a tag and a length, then skipped by that length.
            at += length;
        }
    }
    return decoded;
}

class BridgeEndToEnd : public testing::TestWithParam<zp::test::ServerKind> {};

TEST_P(BridgeEndToEnd, StartCapturesChunksUntilStopOnTheRealSoundServer) {
    ZP_USE_SOUND_SERVER(GetParam());
    ZP_REQUIRE_DISPLAY();
    SoundServer::reset();
    SoundServer sound;
    sound.playTone("zp_out", 1000);

    const auto& library = ZPAudio::test::loadLibrary(ZP_AUDIO_LIBRARY);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    // Static, so the pointers handed to the library stay valid after the test body returns.
    static LineRecorder lines;
    static UpdateRecorder updates;
    library.observeLogs(&LineRecorder::callback, &lines);
    library.observeAudioResponses(&UpdateRecorder::callback, &updates);
    // Registering the observer must produce an update at once, before any request is sent.
    ASSERT_FALSE(updates.updates().empty());
    EXPECT_EQ(zp::test::toHex(updates.updates().front().bytes), "20 03");

    library.send(fromHex("0A 04 0A 02 01 02"));  // start microphone and speaker
    auto started = std::chrono::steady_clock::now();
    std::vector<int> states;
    size_t chunks = 0, bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> firstChunk;
    // `seen` counts the updates already decoded, so each pass handles only new ones.
    size_t seen = 0;
    // Three seconds of chunks after the first one.
    while (std::chrono::steady_clock::now() - started < 20s) {
        // The return value is ignored; the 20 s loop bound ends the wait if audio never arrives.
        updates.waitForCount(seen + 1);
        auto all = updates.updates();
        for (; seen < all.size(); ++seen) {
            Decoded d = decode(all[seen].bytes);
            if (d.captureState)
                states.push_back(*d.captureState);
            if (d.audioBytes) {
                // The first chunk only starts the clock and is not counted. Counting begins at its
                // arrival, so `chunks` and `bytes` cover the measured interval.
                if (!firstChunk) {
                    firstChunk = std::chrono::steady_clock::now();
                } else {
                    ++chunks;
                    bytes += *d.audioBytes;
                }
                EXPECT_TRUE(d.monoAudioEmpty);
            }
        }
        if (firstChunk && std::chrono::steady_clock::now() - *firstChunk >= 3s)
            break;
    }
    ASSERT_TRUE(firstChunk.has_value()) << "no audio data arrived\n" << zp::test::threadDump();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *firstChunk).count();
    library.send(fromHex("12 00"));  // stop

    // This expects one chunk per 0.2 s, so about 15 chunks in 3 s, give or take 3.
    EXPECT_NEAR(double(chunks), seconds / 0.2, 3.0);
    // 32000 bytes per second with 15% tolerance allows from 27200 to 36800.
    EXPECT_NEAR(bytes / seconds, 32000.0, 32000.0 * 0.15);
    // STOPPING_CAPTURE then NOT_CAPTURING follow the stop.
    ASSERT_TRUE(updates.waitForCount(seen + 2)) << "the states after the stop never came\n"
                                                << zp::test::threadDump();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Updates keep being read until the last state is 3 or 10 s pass.
    while (std::chrono::steady_clock::now() < deadline && (states.empty() || states.back() != 3)) {
        updates.waitForCount(seen + 1);
        auto all = updates.updates();
        for (; seen < all.size(); ++seen) {
            if (auto state = decode(all[seen].bytes).captureState)
                states.push_back(*state);
        }
    }
    EXPECT_EQ(states, (std::vector<int>{3, 2, 1, 4, 3}));
    // `front()` is evaluated only when the expectation fails, that is, when the list is not empty.
    EXPECT_TRUE(lines.matching("Error").empty()) << lines.matching("Error").front();
}

// Runs the test once for each server from `soundServers()`, named by `serverName`.
INSTANTIATE_TEST_SUITE_P(Servers, BridgeEndToEnd, testing::ValuesIn(zp::test::soundServers()),
                         zp::test::serverName);

}  // namespace
