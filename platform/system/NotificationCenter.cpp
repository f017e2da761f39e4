/*
 * Sends named notifications to the callbacks registered for them, optionally only those from one
 * sender object. addObserver keeps each callback under a new id, and post gathers the matching
 * callbacks under the mutex and calls them only after releasing it, so a callback may add or
 * remove observers or post again without deadlocking.
 */
#include "platform/system/NotificationCenter.hpp"

#include <cstdio>
#include <vector>

namespace platform::system {

std::string Notification::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", object);
    std::string text = "Notification {name = " + name + "; object = " + address;
    if (!userInfo.empty()) {
        text += "; userInfo = {";
        bool first = true;
        for (const auto& [key, value] : userInfo) {
            if (!first)
                text += ", ";
            first = false;
            text += key + " = " + value;
        }
        text += "}";
    }
    return text + "}";
}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers of process-lifetime objects may post or
    // unregister during static destruction.
    static NotificationCenter* center = new NotificationCenter();
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, const void* object,
                                                               Observer observer) {
    std::lock_guard lock(mutex_);
    ObserverId id = next_++;
    observers_.emplace(
        id, Entry{std::move(name), object, std::make_shared<Observer>(std::move(observer))});
    return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : observers_) {
            // An observer registered with a null object receives this name from any sender.
            if (entry.name == notification.name &&
                (entry.object == nullptr || entry.object == notification.object)) {
                targets.push_back(entry.observer);
            }
        }
    }
    // A callback removed during this loop may still be called once, since its copy was already
    // taken.
    for (const auto& observer : targets)
        (*observer)(notification);
}

}  // namespace platform::system
