// Replacing the update observer and the log callback through the C functions
// while updates and lines are on their way. The shell may free the context of
// a callback as soon as the call that replaced it has returned, so from then
// on the old callback must neither be entered nor still be running elsewhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>

#include "BridgeHarness.hpp"

namespace ZPAudio::test {
namespace {

using testing::ElementsAre;
using zp::test::fromHex;

const std::string kCheckSpeaker = "1A 00";
const std::string kCheckMicrophone = "22 00";
const std::string kNotCapturing = "20 03";
const std::string kMicrophoneGranted = "08 03";
const std::string kSpeakerGranted = "10 02";

// Runs `work` on a thread of its own; false when it has not finished by the
// deadline (a deadlock), in which case the thread is left behind.
bool finishesInTime(std::function<void()> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        work();
        {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
        }
        shared->changed.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    return shared->changed.wait_for(lock, kDeadline, [&] { return shared->done; });
}

// An update observer that runs one queued action from inside each of its next
// calls (after recording the update), on the calling thread.
class ReentrantObserver {
  public:
    static void callback(const std::uint8_t* data, std::int64_t length, void* userData) {
        auto* self = static_cast<ReentrantObserver*>(userData);
        std::function<void()> action;
        {
            std::lock_guard lock(self->mutex_);
            self->updates_.push_back(zp::test::toHex(std::string(
                reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))));
            if (!self->actions_.empty()) {
                action = std::move(self->actions_.front());
                self->actions_.pop_front();
            }
        }
        if (action)
            action();
    }

    void queue(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        actions_.push_back(std::move(action));
    }
    std::vector<std::string> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> actions_;
    std::vector<std::string> updates_;
};

// Holds the first call made after `arm` until `release`.
class HeldCall {
  public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    // Called from inside the callback.
    void holdIfArmed() {
        std::unique_lock lock(mutex_);
        if (!armed_)
            return;
        armed_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        finished_ = true;
    }
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false, holding_ = false, released_ = false, finished_ = false;
};

class HeldObserver {
  public:
    static void callback(const std::uint8_t*, std::int64_t, void* userData) {
        auto* self = static_cast<HeldObserver*>(userData);
        self->calls.fetch_add(1);
        self->held.holdIfArmed();
    }
    std::atomic<int> calls{0};
    HeldCall held;
};

// A log callback that holds, or runs an action on, the first line holding
// `marker`.
class MarkedLineCallback {
  public:
    static void callback(const char* message, void* userData) {
        auto* self = static_cast<MarkedLineCallback*>(userData);
        const std::string line = message;
        self->lines.fetch_add(1);
        if (line.find(self->marker) == std::string::npos)
            return;
        self->held.holdIfArmed();
        std::function<void()> action;
        {
            std::lock_guard lock(self->mutex);
            action = std::exchange(self->action, {});
        }
        if (action)
            action();
    }
    std::string marker;
    std::atomic<int> lines{0};
    HeldCall held;
    std::mutex mutex;
    std::function<void()> action;
};

class ReplacementTest : public testing::Test {
  protected:
    // Leaked, like every callback below: the bridge may hold them to the end.
    static UpdateRecorder& updates() {
        static auto* const recorder = new UpdateRecorder;
        return *recorder;
    }
    static LineRecorder& logs() {
        static auto* const recorder = new LineRecorder;
        return *recorder;
    }

    void SetUp() override {
        static bool used = false;
        if (used)
            GTEST_SKIP() << "needs a process of its own: run through ctest or one --gtest_filter";
        used = true;

        lib_ = &loadLibrary(ZP_AUDIO_TESTING_LIBRARY);
        ASSERT_NE(lib_->handle, nullptr) << dlerror();
        ASSERT_TRUE(lib_->sendAudioRequest && lib_->observeAudioResponses && lib_->observeLogs &&
                    lib_->script);
        script_ = lib_->script();
        script_->install({});

        stateHome_ = std::filesystem::temp_directory_path() /
                     ("zp-audio-replacement-" + std::to_string(::getpid()));
        std::filesystem::create_directories(stateHome_);
        ::setenv("XDG_STATE_HOME", stateHome_.c_str(), 1);
        lib_->observeLogs(&LineRecorder::callback, &logs());
    }

    void TearDown() override {
        if (script_ != nullptr)
            script_->flushLogs();
        if (!stateHome_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(stateHome_, ignored);
        }
    }

    void observe(zephandor_audio_update_callback callback, void* userData) const {
        lib_->observeAudioResponses(callback, userData);
    }
    void send(const std::string& hex) const { lib_->send(fromHex(hex)); }

    const Library* lib_ = nullptr;
    BridgeScript* script_ = nullptr;
    std::filesystem::path stateHome_;
};

// --- the update observer ---

// One registered observer of the stress run; its number is its place in the
// order of registration.
struct Generation {
    int number = 0;
    std::atomic<int> running{0};
};

struct StressAudit {
    // The number of the newest observer whose registration has returned.
    std::atomic<int> registered{0};
    std::atomic<int> lateEntries{0};
    std::atomic<int> calls{0};
};

StressAudit& audit() {
    static auto* const instance = new StressAudit;
    return *instance;
}

void generationCallback(const std::uint8_t*, std::int64_t, void* userData) {
    auto* generation = static_cast<Generation*>(userData);
    generation->running.fetch_add(1);
    if (generation->number < audit().registered.load())
        audit().lateEntries.fetch_add(1);
    audit().calls.fetch_add(1);
    std::this_thread::yield();  // a longer call overlaps more registrations
    generation->running.fetch_sub(1);
}

TEST_F(ReplacementTest, NoReplacedObserverRunsOnceItsReplacementHasReturned) {
    constexpr int kReplacements = 3000, kSenders = 6;
    static auto* const generations =
        new Generation[kReplacements + 1];  // the last stays registered
    for (int i = 0; i <= kReplacements; ++i)
        generations[i].number = i;
    observe(&generationCallback, &generations[0]);

    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
            while (!done.load())
                send(kCheckMicrophone);
        });
    }
    ASSERT_TRUE(eventually([] { return audit().calls.load() > 100; }));

    int stillRunning = 0;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (int i = 1; i <= kReplacements; ++i) {
        const int callsBefore = audit().calls.load();
        observe(&generationCallback, &generations[i]);
        audit().registered.store(i);
        if (generations[i - 1].running.load() != 0)
            ++stillRunning;
        // Let a call or so through before the next replacement, so that calls
        // and replacements keep crossing.
        while (audit().calls.load() == callsBefore && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
    }
    done.store(true);
    for (auto& sender : senders)
        sender.join();

    EXPECT_EQ(audit().lateEntries.load(), 0) << "of " << audit().calls.load() << " calls";
    EXPECT_EQ(stillRunning, 0) << "of " << kReplacements << " replacements";
    for (int i = 0; i < kReplacements; ++i)
        ASSERT_EQ(generations[i].running.load(), 0);
}

TEST_F(ReplacementTest, ReplacementWaitsForACallInProgressOnAnotherThread) {
    static auto* const held = new HeldObserver;
    observe(&HeldObserver::callback, held);
    held->held.arm();
    std::thread sender([&] { send(kCheckMicrophone); });
    ASSERT_TRUE(held->held.waitUntilHolding());

    std::atomic<bool> replaced{false};
    std::atomic<bool> finishedFirst{false};
    std::thread replacer([&] {
        observe(&UpdateRecorder::callback, &updates());
        finishedFirst.store(held->held.finished());
        replaced.store(true);
    });
    // Updates made while the replacement waits already go to the new observer,
    // and do not wait themselves.
    ASSERT_TRUE(eventually([&] {
        send(kCheckSpeaker);
        return !updates().updates().empty();
    }));
    const int heldCalls = held->calls.load();
    EXPECT_FALSE(replaced.load());

    held->held.release();
    sender.join();
    replacer.join();
    EXPECT_TRUE(finishedFirst.load()) << "the replacement returned while the old call still ran";
    send(kCheckSpeaker);
    EXPECT_EQ(held->calls.load(), heldCalls);
    for (const auto& update : updates().hex())
        EXPECT_EQ(update, kSpeakerGranted);
}

TEST_F(ReplacementTest, ObserverReplacedFromInsideItsCallbackIsNotCalledAgain) {
    static auto* const first = new ReentrantObserver;
    observe(&ReentrantObserver::callback, first);
    first->queue([&] { observe(&UpdateRecorder::callback, &updates()); });
    ASSERT_TRUE(finishesInTime([&] { send(kCheckMicrophone); }));
    send(kCheckSpeaker);
    EXPECT_THAT(first->updates(), ElementsAre(kNotCapturing, kMicrophoneGranted));
    EXPECT_THAT(updates().hex(), ElementsAre(kSpeakerGranted));
}

TEST_F(ReplacementTest, CheckFromInsideTheCallbackReachesTheObserverAtOnce) {
    static auto* const observer = new ReentrantObserver;
    observe(&ReentrantObserver::callback, observer);
    observer->queue([&] { send(kCheckSpeaker); });
    ASSERT_TRUE(finishesInTime([&] { send(kCheckMicrophone); }));
    EXPECT_THAT(observer->updates(),
                ElementsAre(kNotCapturing, kMicrophoneGranted, kSpeakerGranted));
}

TEST_F(ReplacementTest, CheckAfterAReplacementFromInsideGoesToTheNewObserver) {
    static auto* const first = new ReentrantObserver;
    observe(&ReentrantObserver::callback, first);
    first->queue([&] {
        observe(&UpdateRecorder::callback, &updates());
        send(kCheckSpeaker);
    });
    ASSERT_TRUE(finishesInTime([&] { send(kCheckMicrophone); }));
    EXPECT_THAT(first->updates(), ElementsAre(kNotCapturing, kMicrophoneGranted));
    EXPECT_THAT(updates().hex(), ElementsAre(kSpeakerGranted));
}

// Two calls in progress at once that each replace the observer: neither may
// wait for the other's call, which is itself waiting.
TEST_F(ReplacementTest, CallbacksReplacingTheObserverAtOnceDoNotWaitForEachOther) {
    static auto* const first = new ReentrantObserver;
    observe(&ReentrantObserver::callback, first);
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool met = true;
    auto meetThenReplace = [&] {
        {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            met = changed.wait_for(lock, kDeadline, [&] { return inside == 2; }) && met;
        }
        observe(&UpdateRecorder::callback, &updates());
    };
    first->queue(meetThenReplace);
    first->queue(meetThenReplace);
    ASSERT_TRUE(finishesInTime([&] {
        std::thread other([&] { send(kCheckMicrophone); });
        send(kCheckMicrophone);
        other.join();
    }));
    EXPECT_TRUE(met) << "the two calls never ran at the same time";
    send(kCheckSpeaker);
    EXPECT_THAT(first->updates(),
                ElementsAre(kNotCapturing, kMicrophoneGranted, kMicrophoneGranted));
    EXPECT_THAT(updates().hex(), ElementsAre(kSpeakerGranted));
}

// --- the log callback ---

TEST_F(ReplacementTest, SecondLogRegistrationWaitsForTheLineInProgress) {
    static auto* const held = new MarkedLineCallback;
    held->marker = "]: Received check speaker permissions request";
    lib_->observeLogs(&MarkedLineCallback::callback, held);
    held->held.arm();
    send(kCheckSpeaker);
    ASSERT_TRUE(held->held.waitUntilHolding());

    std::atomic<bool> replaced{false};
    std::atomic<bool> finishedFirst{false};
    std::thread replacer([&] {
        lib_->observeLogs(&LineRecorder::callback, &logs());
        finishedFirst.store(held->held.finished());
        replaced.store(true);
    });
    // Lines reach the callbacks one at a time, so nothing else can show that the
    // replacement is under way; a moment is enough for an early return to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(replaced.load());

    held->held.release();
    replacer.join();
    EXPECT_TRUE(finishedFirst.load()) << "the replacement returned while the old line still ran";
    const int heldLines = held->lines.load();
    send(kCheckMicrophone);
    script_->flushLogs();
    EXPECT_EQ(held->lines.load(), heldLines);
    EXPECT_TRUE(logs().waitFor("]: Received check microphone permissions request"));
}

TEST_F(ReplacementTest, LogCallbackReplacedFromInsideItselfIsNotCalledAgain) {
    static auto* const first = new MarkedLineCallback;
    first->marker = "]: Received check speaker permissions request";
    first->action = [&] { lib_->observeLogs(&LineRecorder::callback, &logs()); };
    lib_->observeLogs(&MarkedLineCallback::callback, first);
    send(kCheckSpeaker);
    ASSERT_TRUE(finishesInTime([&] { script_->flushLogs(); }));
    const int firstLines = first->lines.load();
    EXPECT_GE(firstLines, 1);
    send(kCheckMicrophone);
    script_->flushLogs();
    EXPECT_EQ(first->lines.load(), firstLines);
    EXPECT_TRUE(logs().waitFor("]: Received check microphone permissions request"));
}

}  // namespace
}  // namespace ZPAudio::test
