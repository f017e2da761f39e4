// An audio update's bytes as the page receives them: the text written for
// them, and the emission that carries it.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/NativeBridge.hpp"
#include "tests/src/AppFixture.hpp"

namespace app_lib::test {
namespace {

const Origin kPage = Origin::parse("https://app.example.com");

// Longest first: each text is written over the one before it.
std::vector<std::vector<std::uint8_t>> updates() {
    std::vector<std::uint8_t> random(6400);
    std::mt19937 generator(11);
    for (auto& byte : random)
        byte = static_cast<std::uint8_t>(generator());
    std::vector<std::uint8_t> every(256);
    for (int value = 0; value < 256; ++value)
        every[static_cast<std::size_t>(value)] = static_cast<std::uint8_t>(value);
    return {random, every, {255, 100, 99, 10, 9, 0}, {7}, {}};
}

TEST(AudioUpdateText, IsTheJsonArrayOfItsBytes) {
    std::string text;
    for (const auto& bytes : updates()) {
        SCOPED_TRACE(bytes.size());
        writeByteArrayJson(bytes, text);
        EXPECT_EQ(text, Json(bytes).dump());
    }
}

TEST(AudioUpdateText, ReachesThePageAndNativeListenersAsTheArrayOfItsBytes) {
    Launch launch;
    auto& backend = launch.backend();
    const auto page = backend.openDocument("main", kPage);
    ASSERT_TRUE(backend
                    .call(page, "plugin:event|listen",
                          Json{{"event", "audio-update-proto"}, {"handler", 1}})
                    ->ok);
    std::vector<Json> native;
    launch.handle().listen("audio-update-proto",
                           [&native](const Json& payload) { native.push_back(payload); });

    const auto sent = updates();
    // From a thread of its own, as the native layer calls it.
    std::thread([&] {
        auto send = audioUpdateSender(launch.handle());
        for (const auto& bytes : sent)
            send(bytes);
    }).join();
    ASSERT_TRUE(backend.waitForDeliveries(sent.size()));
    const auto deliveries = backend.deliveries();
    ASSERT_EQ(deliveries.size(), sent.size());
    ASSERT_EQ(native.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].size());
        ASSERT_TRUE(deliveries[i].text);
        EXPECT_EQ(*deliveries[i].text,
                  (Json{{"event", "audio-update-proto"}, {"payload", sent[i]}}).dump());
        EXPECT_EQ(native[i], Json(sent[i]));
    }
}

}  // namespace
}  // namespace app_lib::test
