// The product's libzephandor_audio.so, loaded as the shell loads it, on the
// desktop's own platform. Only calls that start no capture are made here; the
// capture itself is tested on the real sound server elsewhere.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "BridgeHarness.hpp"

namespace ZPAudio::test {
namespace {

TEST(ProductLibrary, AnswersWithoutObserverOrCapture) {
    const Library& lib = loadLibrary(ZP_AUDIO_LIBRARY);
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_TRUE(lib.sendAudioRequest && lib.observeAudioResponses && lib.getConfigurationJSON &&
                lib.observeLogs);
    EXPECT_EQ(lib.script, nullptr) << "the product library exports a test hook";

    const auto stateHome =
        std::filesystem::temp_directory_path() / ("zp-audio-product-" + std::to_string(::getpid()));
    std::filesystem::create_directories(stateHome);
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    static auto* const recorder = new LineRecorder;  // leaked: registered for good
    auto& logs = *recorder;
    lib.observeLogs(&LineRecorder::callback, &logs);

    // Outside a sandbox the desktop grants screen capture.
    EXPECT_EQ(lib.configuration(), R"({"channelCount":1,"requiresScreenCaptureForAudio":true,)"
                                   R"("grantedScreenCapturePermissions":true})");

    lib.sendAudioRequest(nullptr, 0);
    EXPECT_TRUE(logs.waitFor("]: No content for audio request"));

    lib.send(zp::test::fromHex("22 00"));
    EXPECT_TRUE(logs.waitFor("]: Microphone permissions changed [state=granted]"));
    lib.send(zp::test::fromHex("1A 00"));
    EXPECT_TRUE(logs.waitFor("]: Speaker permissions changed [state=granted]"));

    std::error_code ignored;
    std::filesystem::remove_all(stateHome, ignored);
}

}  // namespace
}  // namespace ZPAudio::test
