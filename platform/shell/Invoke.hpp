#pragma once

// One command call from a page, as a command handler or a plugin sees it, and
// the helpers that take its arguments.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/Backend.hpp"
#include "platform/shell/Types.hpp"

namespace platform::shell {

class ShellHandle;
class ShellWindow;
class ShellCore;

// The one-shot object that answers a call. Copies share the call: the first
// resolve or reject wins, later ones do nothing. Usable from any thread. A
// call whose page has gone is dropped: answering it then does nothing.
class Answerer {
  public:
    Answerer() = default;
    explicit Answerer(ReplyFn reply);

    void resolve(Json value) const;
    // `error` becomes the JSON string the page's promise is rejected with.
    void reject(std::string error) const;
    bool answered() const;

    // Ends the call without an answer (its page is gone).
    void drop() const;

  private:
    struct State {
        std::mutex mutex;
        ReplyFn reply;  // empty once answered or dropped
    };
    void finish(bool ok, Json value) const;
    std::shared_ptr<State> state_;
};

struct Invoke;

// The text a bad argument is rejected with:
// "invalid args `KEY` for command `NAME`: DESCRIPTION".
std::string invalidArgs(std::string_view command, std::string_view key,
                        std::string_view description);

// Argument takers. Each gives the value or the full rejection text.
Result<Bytes> takeBytes(const Invoke& call, std::string_view key);
Result<std::string> takeString(const Invoke& call, std::string_view key);
// Absent and null both mean no value.
Result<std::optional<std::string>> takeOptionalString(const Invoke& call, std::string_view key);
Result<bool> takeBool(const Invoke& call, std::string_view key);
Result<double> takeNumber(const Invoke& call, std::string_view key);
Result<std::optional<double>> takeOptionalNumber(const Invoke& call, std::string_view key);
Result<std::int64_t> takeInteger(const Invoke& call, std::string_view key);
Result<std::vector<std::string>> takeStringList(const Invoke& call, std::string_view key);
// The raw JSON value under `key` (null when absent).
Result<Json> takeValue(const Invoke& call, std::string_view key);

// Byte arrays cross the page boundary as arrays of numbers 0-255.
Json bytesToJson(const Bytes& bytes);

struct Invoke {
    std::string command;
    InvokeBody body;
    std::string windowLabel;
    std::string webviewLabel;
    Origin origin;
    DocumentId document = 0;
    Answerer answerer;

    // The shell's handle (always there once the shell is built).
    ShellHandle handle() const;
    // The window whose web view made the call; "current webview is not a
    // WebviewWindow" when there is none (it was destroyed meanwhile).
    Result<ShellWindow> webviewWindow() const;

    // Rejects the call with a taker's error (its description is the text).
    void rejectWith(const Error& error) const { answerer.reject(error.description); }

    std::shared_ptr<ShellCore> core;  // set by the dispatcher
};

}  // namespace platform::shell
