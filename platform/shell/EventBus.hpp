#pragma once

// Events: the pages' listeners and the native ones, and the emissions that
// reach them. Any thread. Private to platform/shell. An audio update's way on
// from here to the page (the GTK loop through MainLoopQueue, then the web
// process) is the end of the table in ZPAudioCapture/AudioCaptureCoordinator.hpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/Backend.hpp"
#include "platform/shell/DocumentTable.hpp"
#include "platform/shell/Guarded.hpp"

namespace platform::shell {

class EventBus {
  public:
    EventBus(Backend& backend, const DocumentTable& documents)
        : backend_(backend), documents_(documents) {}

    // One emission of `event` (a valid name): to the page listeners of the
    // documents in the web views labelled `targetLabel`, or, without one, to
    // every page listener and every native one.
    void emit(const std::optional<std::string>& targetLabel, const std::string& event,
              const Json& payload);
    // The same with the payload already written as JSON text (one value, UTF-8),
    // which reaches the pages as it is; native listeners get it parsed.
    void emitJsonText(const std::optional<std::string>& targetLabel, const std::string& event,
                      std::string_view payloadJson);

    std::uint64_t listenPage(DocumentId document, const std::string& event, std::uint64_t handler);
    // False when `document` has no listener `id`.
    bool unlistenPage(DocumentId document, std::uint64_t id);
    std::uint64_t listenNative(const std::string& event, std::function<void(const Json&)> handler);
    void unlistenNative(std::uint64_t id);

    // The document's listeners end with it.
    void documentGone(DocumentId document);

  private:
    // One emission: `body()` gives the payload's JSON text for the pages,
    // `value()` the payload for the native listeners; each is asked for only
    // when someone listens, at most once.
    template <class Body, class Value>
    void emitWith(const std::optional<std::string>& target, const std::string& event, Body body,
                  Value value);

    struct PageListener {
        DocumentId document;
        std::string event;
        std::uint64_t handler;
    };
    struct NativeListener {
        std::string event;
        std::shared_ptr<std::function<void(const Json&)>> handler;
    };
    struct Listeners {
        std::map<std::uint64_t, PageListener> page;  // by id: emission follows listen order
        std::map<std::uint64_t, NativeListener> native;
        std::uint64_t next = 1;
    };

    Backend& backend_;
    // Which web view each listening document is in.
    const DocumentTable& documents_;
    Guarded<Listeners> listeners_;
    // Held across one emission's deliveries, so that every listener sees the
    // emissions of all threads in one order. A native listener may emit.
    std::recursive_mutex emitMutex_;
};

}  // namespace platform::shell
