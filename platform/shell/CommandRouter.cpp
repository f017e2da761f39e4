#include "platform/shell/CommandRouter.hpp"

#include <string_view>
#include <utility>

#include "platform/shell/CallLimits.hpp"
#include "platform/shell/Runtime.hpp"
#include "platform/shell/ShellCore.hpp"

namespace platform::shell {

namespace {

// Arguments up to this size are read on the loop: well under a millisecond.
constexpr std::size_t kArgumentsReadOnLoopBytes = std::size_t{256} << 10;
// Deeper JSON than this from a page is refused before the recursive reader sees it.
constexpr int kMaxJsonDepth = 256;

// The text was written by the web engine, so it is well formed; only its
// nesting is bounded here.
bool jsonNestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

CommandRouter::CommandRouter(ShellCore& core, CommandHandler handler,
                             std::vector<std::unique_ptr<Plugin>> plugins)
    : core_(core), handler_(std::move(handler)), plugins_(std::move(plugins)) {}

void CommandRouter::arrive(PageCall page) {
    // The decision comes first and costs the same for a call of any size: a
    // refused call is answered before its arguments are read.
    Answerer answerer(std::move(page.reply));
    if (page.command.size() > kMaxCommandNameBytes) {
        answerer.reject(commandNameTooLong(page.command));
        return;
    }
    auto decision =
        core_.context().acl.check(page.command, page.windowLabel, page.webviewLabel, page.origin);
    if (!decision.allowed) {
        answerer.reject(decision.refusal);
        return;
    }
    std::size_t size = 0;
    if (page.arrived) {
        size = page.arrived->size();
    } else if (const auto* bytes = std::get_if<Bytes>(&page.body)) {
        size = bytes->size();
    }
    if (size > kMaxCallArgumentBytes) {
        answerer.reject(argumentsTooLarge(page.command));
        return;
    }

    auto arrival = std::make_shared<Arrival>();
    Invoke& call = arrival->call;
    call.command = std::move(page.command);
    call.body = std::move(page.body);
    call.windowLabel = std::move(page.windowLabel);
    call.webviewLabel = std::move(page.webviewLabel);
    call.origin = std::move(page.origin);
    call.document = page.document;
    call.answerer = std::move(answerer);
    arrival->arrived = std::move(page.arrived);
    core_.documents().awaits(call);
    const std::string label = call.windowLabel;
    arrivals_[label].push_back(arrival);
    if (!arrival->arrived || size <= kArgumentsReadOnLoopBytes) {
        readArguments(*arrival);
        arrival->ready = true;
    } else {
        // Reading this much would hold the loop for longer than a frame: a
        // worker reads it, and the window's later calls wait behind it so
        // that they still run in the order they came.
        arrival->readOffLoop = true;
        auto core = core_.shared_from_this();
        AsyncRuntime::shared().spawn([core, arrival, label] {
            readArguments(*arrival);
            // The loop has ended: the call goes unanswered with it.
            (void)core->backend().post([core, arrival, label] {
                arrival->ready = true;
                core->router().dispatchArrived(label);
            });
        });
    }
    dispatchArrived(label);
}

void CommandRouter::readArguments(Arrival& arrival) {
    auto arrived = std::exchange(arrival.arrived, nullptr);
    if (!arrived)
        return;
    std::string_view data = arrived->read();
    if (arrived->raw()) {
        arrival.call.body = Bytes(data.begin(), data.end());
        return;
    }
    if (jsonNestedTooDeeply(data)) {
        arrival.unreadable =
            "the arguments of command " + arrival.call.command + " are nested too deeply";
        return;
    }
    Json value = Json::parse(data, nullptr, false);
    if (value.is_discarded()) {
        arrival.unreadable = "the arguments of command " + arrival.call.command + " are not JSON";
        return;
    }
    arrival.call.body = std::move(value);
}

void CommandRouter::dispatchArrived(const std::string& windowLabel) {
    auto it = arrivals_.find(windowLabel);
    while (it != arrivals_.end() && !it->second.empty() && it->second.front()->ready) {
        auto arrival = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            arrivals_.erase(it);
        Invoke& call = arrival->call;
        // Its document went while the call waited.
        if (!call.answerer.answered()) {
            if (arrival->unreadable) {
                call.answerer.reject(*arrival->unreadable);
            } else {
                // Only now: a call still waiting must not keep the core alive.
                call.core = core_.shared_from_this();
                dispatch(call);
            }
        }
        if (arrival->readOffLoop) {
            // Freeing a large value would hold the loop about as long as reading it.
            AsyncRuntime::shared().spawn([body = std::make_shared<InvokeBody>(
                                              std::move(call.body))]() mutable { body.reset(); });
        }
        // A handler may have made calls of this window arrive meanwhile.
        it = arrivals_.find(windowLabel);
    }
}

void CommandRouter::dispatch(Invoke& call) {
    // A handler that throws is a failure of the program, not of the call: the
    // exception travels to the backend's boundary, which ends the loop.
    if (call.command.rfind("plugin:", 0) == 0) {
        auto bar = call.command.find('|');
        if (bar == std::string::npos) {
            call.answerer.reject(commandNotFound(call.command));
            return;
        }
        std::string plugin = call.command.substr(7, bar - 7);
        std::string command = call.command.substr(bar + 1);
        if (handleCorePlugin(core_, plugin, command, call))
            return;
        for (const auto& p : plugins_) {
            if (p->name() != plugin)
                continue;
            if (!p->handle(command, call))
                call.answerer.reject(commandNotFound(call.command));
            return;
        }
        call.answerer.reject(commandNotFound(call.command));
        return;
    }
    if (!handler_ || !handler_(call))
        call.answerer.reject(commandNotFound(call.command));
}

bool CommandRouter::manage(std::type_index type, std::shared_ptr<void> state) {
    return states_.withLocked(
        [&](auto& states) { return states.emplace(type, std::move(state)).second; });
}

std::shared_ptr<void> CommandRouter::state(std::type_index type) const {
    return states_.withLocked([&](const auto& states) {
        auto it = states.find(type);
        return it == states.end() ? nullptr : it->second;
    });
}

}  // namespace platform::shell
