#pragma once

// The script of the testing build of the bridge library
// (libzephandor_audio_testing.so): the bridge's four functions plus one more,
// `zephandor_audio_testing_script`, which hands out this interface.
//
// The test program loads the library with dlopen and reaches the simulated
// platform, the poll clock and the scripted coordinator inside it only through
// these virtual functions, so that it never links a second copy of the native
// layer (nor of the protocol messages, which libprotobuf allows only once per
// process). Arguments are plain standard types and platform::Error.

#include <chrono>
#include <string>
#include <vector>

#include "platform/error/Error.hpp"

namespace ZPAudio::test {

class BridgeScript {
  public:
    struct Installation {
        // A clock for the permission poll that only advancePollClock moves.
        bool virtualPollClock = true;
        // The scripted coordinator; otherwise the product's shared coordinator
        // with its recorders, on the simulated platform.
        bool scriptedCoordinator = true;
    };

    // Installs the simulated audio system and screen capture, and what
    // `installation` asks for. REQUIRES: called once, before any of the
    // bridge's functions.
    virtual void install(Installation installation) = 0;

    // --- the simulated platform ---
    // Any number: the platform's statuses are 0 to 3.
    virtual void setMicrophoneAuthorization(int status) = 0;
    virtual void setMicrophoneAccessAnswer(bool granted) = 0;
    virtual void setScreenCaptureAllowed(bool allowed) = 0;
    virtual void setShareableContentError(platform::Error error) = 0;
    virtual int shareableContentRequests() = 0;
    virtual int microphoneAccessRequests() = 0;

    // Runs the poll firings that fall due, on the calling thread.
    virtual void advancePollClock(std::chrono::milliseconds duration) = 0;

    // --- the scripted coordinator (see ScriptedAudioCoordinator) ---
    virtual void queueStartFailure(std::vector<platform::Error> recorderErrors) = 0;
    virtual void queueStopFailure(std::vector<platform::Error> recorderErrors) = 0;
    virtual void holdStarts(bool hold) = 0;
    virtual bool waitForHeldStart(double seconds) = 0;
    virtual void publishAudioData(std::string data) = 0;
    virtual void publishError(platform::Error error) = 0;
    // The inputs of each start call, as numbers, in call order.
    virtual std::vector<std::vector<int>> startCalls() = 0;
    virtual int stopCalls() = 0;
    virtual std::vector<std::string> callLog() = 0;

    // Returns once every log record made so far has reached every target.
    virtual void flushLogs() = 0;

  protected:
    ~BridgeScript() = default;
};

}  // namespace ZPAudio::test

extern "C" {
// The one script of the process.
ZPAudio::test::BridgeScript* zephandor_audio_testing_script(void);
}
