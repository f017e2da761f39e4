#pragma once

// A process-wide notification centre: named notifications posted with an
// optional object, delivered synchronously on the posting thread to every
// observer of that name whose object filter matches (no filter: any object).
// Observers may be added and removed from any thread, also from inside a
// delivery; no lock is held while an observer runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform::system {

struct Notification {
    std::string name;
    const void* object = nullptr;  // identity only; never dereferenced here
    std::map<std::string, std::string> userInfo;

    std::string debugDescription() const;
};

class NotificationCenter {
  public:
    using ObserverId = uint64_t;
    using Observer = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    ObserverId addObserver(std::string name, const void* object, Observer observer);
    void removeObserver(ObserverId id);
    void post(const Notification& notification);

  private:
    struct Entry {
        std::string name;
        const void* object;
        std::shared_ptr<Observer> observer;
    };
    std::mutex mutex_;
    std::map<ObserverId, Entry> observers_;
    ObserverId next_ = 1;
};

}  // namespace platform::system
