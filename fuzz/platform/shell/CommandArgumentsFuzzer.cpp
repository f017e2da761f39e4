// A page's command call as it arrives: any text as JSON arguments (or any
// bytes as a raw body) for any granted command or one of the program's own,
// through the access check, the dispatcher, the plugins and the argument
// takers. Each input gets a fresh document, so nothing piles up across runs.
// The same text also goes to the URL parser and the opener's check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/Context.hpp"
#include "platform/shell/HeadlessBackend.hpp"
#include "platform/shell/Plugins.hpp"
#include "platform/shell/Url.hpp"

using namespace platform::shell;

namespace {

const char* const kCommands[] = {
    "audio_request",
    "identify_user",
    "show_meeting_prompt",
    "meeting_prompt_select_meeting",
    "audio_recording_state_changed",
    "no_such_command",
    "plugin:app|name",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:log|log",
    "plugin:os|version",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:window|current_monitor",
    "plugin:window|inner_size",
    "plugin:window|title",
    "plugin:window|set_size",
    "plugin:window|set_position",
    "plugin:window|set_focus",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|start_dragging",
    "plugin:updater|check",
    "plugin:process|exit",
};

// Takes arguments as the program's own dispatcher does, answering with them.
bool handleOwn(Invoke& call) {
    if (call.command == "audio_request") {
        auto proto = takeBytes(call, "proto");
        if (!proto)
            return call.rejectWith(proto.error()), true;
        call.answerer.resolve(bytesToJson(*proto));
    } else if (call.command == "identify_user") {
        auto id = takeOptionalString(call, "id");
        if (!id)
            return call.rejectWith(id.error()), true;
        call.answerer.resolve(nullptr);
    } else if (call.command == "show_meeting_prompt") {
        auto compact = takeBool(call, "compact");
        if (!compact)
            return call.rejectWith(compact.error()), true;
        auto proto = takeBytes(call, "proto");
        if (!proto)
            return call.rejectWith(proto.error()), true;
        call.answerer.resolve(nullptr);
    } else if (call.command == "meeting_prompt_select_meeting") {
        auto id = takeString(call, "id");
        if (!id)
            return call.rejectWith(id.error()), true;
        auto join = takeBool(call, "join");
        if (!join)
            return call.rejectWith(join.error()), true;
        call.answerer.resolve(nullptr);
    } else if (call.command == "audio_recording_state_changed") {
        auto state = takeString(call, "state");
        if (!state)
            return call.rejectWith(state.error()), true;
        call.answerer.resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

struct Shell {
    HeadlessBackend* backend = nullptr;
    std::optional<ShellApp> app;
    std::thread loop;

    Shell() {
        auto owned = std::make_unique<HeadlessBackend>();
        backend = owned.get();
        ShellBuilder builder;
        builder.invokeHandler(handleOwn)
            .plugin(makeOsPlugin())
            .plugin(makeProcessPlugin())
            .plugin(makeLogPlugin(LevelFilter::debug, [](const LogRecord&) {}));
        app.emplace(std::move(*builder.build(generatedContext(false), std::move(owned))));
        // The loop lives as long as the fuzzing process; it is never joined.
        loop = std::thread([this] { app->run(); });
        loop.detach();
        backend->waitUntilRunning();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Shell* shell = new Shell();  // deliberately never freed: its loop runs until exit
    if (size < 2)
        return 0;
    const std::string command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
    const bool raw = data[1] & 1;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

    (void)Url::parse(text);
    (void)checkOpenTarget(std::string(kOpenPattern), text);

    InvokeBody body;
    if (raw) {
        body = Bytes(data + 2, data + size);
    } else {
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return 0;
        body = std::move(parsed);
    }
    auto document = shell->backend->openDocument("main", Origin::parse("https://app.example.com"));
    auto reply = shell->backend->call(document, command, std::move(body));
    // Every call is answered (the loop never drops a call of a live page).
    if (!reply)
        __builtin_trap();
    if (!reply->ok && !reply->value.is_string())
        __builtin_trap();
    shell->backend->closeDocument(document);
    return 0;
}
