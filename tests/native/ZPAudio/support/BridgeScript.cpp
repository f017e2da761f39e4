// Linked into libzephandor_audio_testing.so only.

#include "BridgeScript.hpp"

#include <memory>
#include <mutex>

#include "ScriptedAudioCoordinator.hpp"
#include "ZPAudio/ZPAudio.hpp"
#include "platform/audio/engine/SimulatedAudioSystem.hpp"
#include "platform/dispatch/VirtualScheduler.hpp"
#include "platform/screencapture/SimulatedScreenCapture.hpp"

namespace ZPAudio::test {
namespace {

// Implements the script by forwarding each call to one of four shared objects made along with it;
// because the one instance is never freed, these objects, and the pointers the bridge is handed to
// them, stay valid for the whole process.
class LibraryScript final : public BridgeScript {
  public:
    void install(Installation installation) override {
        // Puts the simulated audio system and screen capture in place of the platform's, so every
        // later permission check or content request of the bridge reaches the objects this script
        // reads and sets.
        platform::audio::AudioSystem::installForTesting(audio_);
        platform::screencapture::ScreenCaptureSystem::installForTesting(screen_);
        if (installation.scriptedCoordinator)
            Testing::setAudioCoordinatorFactory(
                [coordinator = coordinator_] { return coordinator; });
        // With the virtual scheduler installed, permission polls fire only when advancePollClock
        // moves this clock, on the calling thread.
        if (installation.virtualPollClock)
            Testing::setPermissionsPollScheduler(clock_);
    }

    void setMicrophoneAuthorization(int status) override {
        // The plain int crosses the library boundary and becomes the platform's enum value here,
        // so the test program needs no platform headers.
        audio_->setAuthorization(static_cast<platform::audio::MicrophoneAuthorization>(status));
    }
    void setMicrophoneAccessAnswer(bool granted) override {
        audio_->setAccessRequestAnswer(granted);
    }
    void setScreenCaptureAllowed(bool allowed) override {
        audio_->setScreenCaptureAllowed(allowed);
    }
    void setShareableContentError(platform::Error error) override {
        screen_->setContentError(std::move(error));
    }
    int shareableContentRequests() override { return screen_->contentRequests(); }
    int microphoneAccessRequests() override { return audio_->accessRequests(); }

    void advancePollClock(std::chrono::milliseconds duration) override {
        clock_->advance(duration);
    }

    void queueStartFailure(std::vector<platform::Error> recorderErrors) override {
        coordinator_->queueStartFailure(std::move(recorderErrors));
    }
    void queueStopFailure(std::vector<platform::Error> recorderErrors) override {
        coordinator_->queueStopFailure(std::move(recorderErrors));
    }
    void holdStarts(bool hold) override { coordinator_->holdStarts(hold); }
    bool waitForHeldStart(double seconds) override {
        return coordinator_->waitForHeldStart(seconds);
    }
    // The raw bytes are wrapped in the protocol message inside this library, so the test program
    // never needs the protobuf types of its own.
    void publishAudioData(std::string data) override {
        zephandor::harbor::audio::AudioData message;
        message.set_data(std::move(data));
        coordinator_->publishAudioData(std::move(message));
    }
    void publishError(platform::Error error) override {
        coordinator_->publishError(std::move(error));
    }
    std::vector<std::vector<int>> startCalls() override {
        std::vector<std::vector<int>> calls;
        // Each set of inputs iterates in its ascending order, so the numbers come out sorted, not
        // in the order the request named them.
        for (const auto& inputs : coordinator_->startCalls())
            calls.emplace_back(inputs.begin(), inputs.end());
        return calls;
    }
    int stopCalls() override { return coordinator_->stopCalls(); }
    std::vector<std::string> callLog() override { return coordinator_->callLog(); }

    void flushLogs() override { ZPInstrumentation::AppLogger::flushLogs(); }

  private:
    const std::shared_ptr<platform::audio::SimulatedAudioSystem> audio_ =
        std::make_shared<platform::audio::SimulatedAudioSystem>();
    const std::shared_ptr<platform::screencapture::SimulatedScreenCapture> screen_ =
        std::make_shared<platform::screencapture::SimulatedScreenCapture>();
    const std::shared_ptr<platform::dispatch::VirtualScheduler> clock_ =
        std::make_shared<platform::dispatch::VirtualScheduler>();
    const std::shared_ptr<ScriptedAudioCoordinator> coordinator_ =
        std::make_shared<ScriptedAudioCoordinator>();
};

}  // namespace
}  // namespace ZPAudio::test

// Unmangled and exported with default visibility so that the test program can find it with dlsym
// after loading the library.
extern "C" __attribute__((visibility("default"))) ZPAudio::test::BridgeScript*
zephandor_audio_testing_script(void) {
    // Leaked like the bridge's own state, which keeps pointers into it.
    static auto* const script = new ZPAudio::test::LibraryScript;
    return script;
}
