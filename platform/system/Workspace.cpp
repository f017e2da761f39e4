/*
 * Turns logind's PrepareForSleep signal on the system bus into willSleep and didWake notifications
 * for registered observers. The constructor starts a thread that runs a private GLib main loop,
 * connects to the bus from there, records whether that worked and wakes any caller waiting in
 * unavailable(). Signal callbacks run on that thread; deliver copies the matching observers under
 * the mutex and runs them later on the main queue. The mutex guards the observer map and the
 * settled and unavailable fields, which the bus thread and callers both touch.
 */
#include "platform/system/Workspace.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/Queue.hpp"

namespace platform::system {

struct Workspace::Impl {
    std::mutex mutex;
    std::condition_variable settledCv;
    bool settled = false;
    std::optional<Error> unavailable;
    // Each observer is held by shared_ptr, so a delivery's copy keeps it alive even if it is
    // removed before the main queue runs it.
    std::map<ObserverId, std::pair<WorkspaceNotification, std::shared_ptr<std::function<void()>>>>
        observers;
    ObserverId nextObserver = 1;

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    void deliver(WorkspaceNotification name) {
        std::vector<std::shared_ptr<std::function<void()>>> targets;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, entry] : observers) {
                if (entry.first == name)
                    targets.push_back(entry.second);
            }
        }
        // With no matching observer nothing is queued on the main queue at all.
        if (targets.empty())
            return;
        platform::dispatch::Queue::main()->async([targets] {
            for (auto& observer : targets)
                (*observer)();
        });
    }

    static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer userdata) {
        // g_variant_get needs parameters of exactly this type, so any other signal shape is
        // dropped here.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            return;
        gboolean start = FALSE;
        g_variant_get(parameters, "(b)", &start);
        // A true argument means the machine is about to sleep, false that it has woken.
        static_cast<Impl*>(userdata)->deliver(start ? WorkspaceNotification::willSleep
                                                    : WorkspaceNotification::didWake);
    }

    // Runs on the bus thread; the subscription's callbacks fire on this thread because its context
    // is made the thread default first.
    void run() {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        {
            std::lock_guard lock(mutex);
            if (!bus) {
                // When g_bus_get_sync leaves no GError, the code is 0 and the message reads
                // "unknown error".
                unavailable =
                    Error{"org.freedesktop.DBus",
                          error ? error->code : 0,
                          std::string("No system bus, so no sleep and wake notifications: ") +
                              (error ? error->message : "unknown error"),
                          {},
                          {}};
            }
            settled = true;
        }
        // The message was already copied into the Error, so freeing the GError here loses nothing.
        if (error)
            g_error_free(error);
        // Notified after the lock is released, so woken waiters can take the mutex at once.
        settledCv.notify_all();
        guint subscription = 0;
        if (bus) {
            // GDBus ends the whole process when the bus connection closes,
            // unless told otherwise; a restarted system bus must not do that.
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            // The sender is named, so only logind itself (the current owner of
            // its well-known name) can put the application to sleep.
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &Impl::onPrepareForSleep, this, nullptr);
        }
        // Blocks until the loop is quit; unsubscribing and releasing the bus happen afterwards on
        // this same thread.
        g_main_loop_run(loop);
        if (bus) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

Workspace::Workspace() : impl_(new Impl()) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    // The lambda captures the Impl pointer by value, so the thread does not depend on the
    // Workspace object itself.
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

Workspace& Workspace::shared() {
    // Never freed, as observers may still be registered at exit; only the bus
    // thread is stopped then, so that no thread runs into static destruction.
    static Workspace* instance = new Workspace();
    struct Stopper {
        ~Stopper() {
            // Quit from inside the loop: a quit sent before the loop has begun
            // to run would be lost, and the join would wait forever.
            g_main_context_invoke(
                instance->impl_->context,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                instance->impl_->loop);
            if (instance->impl_->thread.joinable())
                instance->impl_->thread.join();
        }
    };
    static Stopper stopper;
    return *instance;
}

Workspace::ObserverId Workspace::addObserver(WorkspaceNotification name,
                                             std::function<void()> observer) {
    std::lock_guard lock(impl_->mutex);
    // Ids start at 1 and only increase, so a removed id is never handed out again.
    ObserverId id = impl_->nextObserver++;
    impl_->observers.emplace(
        id, std::make_pair(name, std::make_shared<std::function<void()>>(std::move(observer))));
    return id;
}

void Workspace::removeObserver(ObserverId id) {
    std::lock_guard lock(impl_->mutex);
    // Erasing an id that is unknown or already removed does nothing.
    impl_->observers.erase(id);
}

std::optional<Error> Workspace::unavailable() {
    std::unique_lock lock(impl_->mutex);
    // Waits until run has set settled, whether or not the bus was reached.
    impl_->settledCv.wait(lock, [this] { return impl_->settled; });
    return impl_->unavailable;
}

void Workspace::postForTesting(WorkspaceNotification name) {
    // Goes through the same path as a real signal, so observers still run on the main queue, not
    // on the caller's thread.
    impl_->deliver(name);
}

}  // namespace platform::system
