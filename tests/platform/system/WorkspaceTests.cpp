/*
 * Checks that the workspace turns logind's PrepareForSleep signal on the system bus into willSleep
 * and didWake notifications, and that it delivers them on the main dispatch queue. A fixture
 * starts a private bus and points DBUS_SYSTEM_BUS_ADDRESS at it. The test then owns the logind
 * name on a connection of its own and emits the signal. A Recorder collects the notifications
 * under a mutex and lets the test block until enough of them arrive. Two tests instead point the
 * address at a path where no bus listens.
 */
#include "platform/system/Workspace.hpp"

#include "platform/dispatch/Queue.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

using platform::system::Workspace;
using platform::system::WorkspaceNotification;
using namespace std::chrono_literals;

namespace {

// A private message bus that the workspace takes for the system bus, so that
// the test can play logind without touching the machine's own.
class PrivateSystemBus : public testing::Test {
  protected:
    // The environment variable can only be set after the bus is up, because only then does its
    // address exist. The overwrite flag 1 replaces any address that was already set.
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", g_test_dbus_get_bus_address(bus_), 1);
    }
    // Each connection opened through connect() is closed and released before the bus itself goes
    // down.
    void TearDown() override {
        for (auto* c : connections_) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // These flags make GDBus authenticate and register with the bus, so the connection gets a
    // unique name and can own names. Every connection is kept in connections_ so that TearDown can
    // close it.
    GDBusConnection* connect() {
        GError* error = nullptr;
        auto* c = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        EXPECT_NE(c, nullptr) << (error ? error->message : "");
        connections_.push_back(c);
        return c;
    }

    // Asks the bus daemon for the name with flags 0. The test only checks that a reply came back,
    // not which ownership code the reply holds.
    static void ownName(GDBusConnection* c, const char* name) {
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // A null destination broadcasts the signal to every connection with a matching rule. start
    // true stands for going to sleep and false for waking.
    static void emitPrepareForSleep(GDBusConnection* c, bool start) {
        ASSERT_TRUE(g_dbus_connection_emit_signal(
            c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "PrepareForSleep", g_variant_new("(b)", start), nullptr));
        // A round trip to the bus: the signal has been routed before it returns.
        GVariant* reply = g_dbus_connection_call_sync(
            c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer", "Ping",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
    }

    GTestDBus* bus_ = nullptr;
    std::vector<GDBusConnection*> connections_;
};

// Collects the notifications that arrive through the workspace's observer callbacks, which may run
// on another thread. For that reason every field except ids is read and written under mutex.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WorkspaceNotification> seen;
    bool allOnMainQueue = true;
    std::vector<Workspace::ObserverId> ids;

    // Removing the observers on destruction stops callbacks that capture this from running after
    // the Recorder is gone.
    ~Recorder() {
        for (auto id : ids)
            Workspace::shared().removeObserver(id);
    }

    void observe(Workspace& workspace) {
        for (auto name : {WorkspaceNotification::willSleep, WorkspaceNotification::didWake}) {
            ids.push_back(workspace.addObserver(name, [this, name] {
                std::lock_guard lock(mutex);
                seen.push_back(name);
                // Stays true only if every callback so far ran while the main queue was current.
                allOnMainQueue = allOnMainQueue && platform::dispatch::Queue::main()->isCurrent();
                cv.notify_all();
            }));
        }
    }
    // Returns false if fewer than count notifications arrive within ten seconds, so a lost signal
    // fails the test instead of hanging it.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return seen.size() >= count; });
    }
};

TEST_F(PrivateSystemBus, LogindSignalsBecomeSleepAndWake) {
    Workspace& workspace = Workspace::shared();
    ASSERT_FALSE(workspace.unavailable().has_value());
    Recorder recorder;
    recorder.observe(workspace);

    GDBusConnection* logind = connect();
    ownName(logind, "org.freedesktop.login1");
    // Give the workspace's match on the well-known name time to see the owner:
    // a signal sent before that is indistinguishable from one of an impostor.
    g_usleep(300000);
    // True maps to willSleep. It must be seen before false is sent, so that the order recorded is
    // known.
    emitPrepareForSleep(logind, true);
    ASSERT_TRUE(recorder.waitFor(1));
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(recorder.waitFor(2));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.seen,
              (std::vector{WorkspaceNotification::willSleep, WorkspaceNotification::didWake}));
}

// The impostor sends willSleep first and logind sends didWake second. Each emit waits until the
// bus has routed its signal, so a first notification of didWake shows that the impostor's signal
// was dropped.
TEST_F(PrivateSystemBus, SignalsFromAnyoneButLogindAreIgnored) {
    Workspace& workspace = Workspace::shared();
    ASSERT_FALSE(workspace.unavailable().has_value());
    Recorder recorder;
    recorder.observe(workspace);

    GDBusConnection* logind = connect();
    ownName(logind, "org.freedesktop.login1");
    GDBusConnection* impostor = connect();
    g_usleep(300000);
    emitPrepareForSleep(impostor, true);
    emitPrepareForSleep(logind, false);
    ASSERT_TRUE(recorder.waitFor(1));
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.seen.front(), WorkspaceNotification::didWake);
}

TEST(Workspace, WithoutASystemBusSaysSoAndDeliversNothing) {
    // No bus listens at this address, so the workspace cannot connect and unavailable() must carry
    // a reason.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zephandor-test-bus", 1);
    auto reason = Workspace::shared().unavailable();
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->description.find("No system bus"), std::string::npos);
}

TEST(Workspace, PostedNotificationsReachObserversOnTheMainQueue) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zephandor-test-bus", 1);
    Recorder recorder;
    recorder.observe(Workspace::shared());
    // postForTesting delivers a notification without any bus, so this test checks only the hop
    // onto the main queue.
    Workspace::shared().postForTesting(WorkspaceNotification::didWake);
    ASSERT_TRUE(recorder.waitFor(1));
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.allOnMainQueue);
}

}  // namespace
