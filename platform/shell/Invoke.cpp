/*
 * Answerer keeps its reply function in a state that all its copies share. Finishing or dropping
 * takes that function out under the state's mutex, so only the first caller can ever run it. Each
 * argument taker starts from lookup, which finds `key` in the call's JSON object body, and then
 * checks the value's type and shape. Any mismatch becomes a shell error whose description is the
 * full rejection text built from invalidArgs and describe. bytesToJson goes the other way: it
 * writes bytes as the number arrays that takeBytes reads.
 */
#include "platform/shell/Invoke.hpp"

#include <cmath>
#include <cstdio>

namespace platform::shell {

// Only this constructor creates the shared state. A default-built Answerer has none, so finishing
// it does nothing and it counts as already answered.
Answerer::Answerer(ReplyFn reply) : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
}

void Answerer::finish(bool ok, Json value) const {
    if (!state_)
        return;
    ReplyFn reply;
    {
        std::lock_guard lock(state_->mutex);
        reply = std::move(state_->reply);
        // A moved-from std::function is valid but unspecified, so it is cleared explicitly;
        // answered() relies on it being empty afterwards.
        state_->reply = nullptr;
    }
    // Called outside the lock: a backend's reply may take its own locks.
    if (reply)
        reply(ok, std::move(value));
}

void Answerer::resolve(Json value) const {
    finish(true, std::move(value));
}
void Answerer::reject(std::string error) const {
    finish(false, Json(std::move(error)));
}

bool Answerer::answered() const {
    if (!state_)
        return true;
    std::lock_guard lock(state_->mutex);
    // True once finish or drop has emptied the function, whether or not a value was actually sent.
    return !state_->reply;
}

void Answerer::drop() const {
    if (!state_)
        return;
    // Declared before the guard, so the taken function is destroyed only after the mutex is
    // released; it is never called, so the page gets no answer.
    ReplyFn reply;
    std::lock_guard lock(state_->mutex);
    reply = std::move(state_->reply);
    state_->reply = nullptr;
}

std::string invalidArgs(std::string_view command, std::string_view key,
                        std::string_view description) {
    // Example: command open, key path and description x give "invalid args `path` for command
    // `open`: x".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(description);
}

namespace {

// How the JSON reader names an unexpected value.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            char text[64];
            // %g keeps at most six significant digits, so 1.0 reads `1` and 0.1234567 reads
            // `0.123457`.
            std::snprintf(text, sizeof text, "%g", value.get<double>());
            return std::string("floating point `") + text + "`";
        }
        case Json::value_t::string:
            // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, and the text
            // comes out quoted, e.g. string "ab".
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalidType(const Json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The text becomes the error's description, which Invoke::rejectWith hands to the page unchanged.
Error argError(const Invoke& call, std::string_view key, std::string_view description) {
    return shellError(invalidArgs(call.command, key, description));
}

// The value under `key`, or the error. `optional` lets absence through as null.
Result<Json> lookup(const Invoke& call, std::string_view key, bool optional) {
    // A bytes body has no keys, so every key taken from it fails, even an optional one.
    if (std::holds_alternative<Bytes>(call.body))
        return failure(argError(call, key,
                                "command " + call.command + " expected a value for key " +
                                    std::string(key) + " but the IPC call used a bytes payload"));
    const Json& args = std::get<Json>(call.body);
    // A null body means no arguments: optional keys read as null and required ones are reported
    // missing. Any other non-object, such as an array, is a type error against "a map".
    if (!args.is_object()) {
        if (args.is_null() && optional)
            return Json();
        if (args.is_null())
            return failure(
                argError(call, key,
                         "command " + call.command + " missing required key " + std::string(key)));
        return failure(argError(call, key, invalidType(args, "a map")));
    }
    auto it = args.find(std::string(key));
    if (it == args.end()) {
        if (optional)
            return Json();
        return failure(argError(
            call, key, "command " + call.command + " missing required key " + std::string(key)));
    }
    return *it;
}

}  // namespace

// Never fails on absence: an absent key and an explicit null both come back as null, so callers
// cannot tell them apart.
Result<Json> takeValue(const Invoke& call, std::string_view key) {
    return lookup(call, key, true);
}

Result<Bytes> takeBytes(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    if (!value->is_array())
        return failure(argError(call, key, invalidType(*value, "a sequence")));
    Bytes bytes;
    bytes.reserve(value->size());
    for (const auto& element : *value) {
        if (element.is_number_unsigned() || element.is_number_integer()) {
            // Negative integers are rejected before the unsigned read. Example: [1, 256] fails at
            // 256 with "invalid value: integer `256`, expected u8", and 1.0 fails with "invalid
            // type: floating point `1`, expected u8".
            if (element.is_number_integer() && element.get<std::int64_t>() < 0)
                return failure(
                    argError(call, key, "invalid value: " + describe(element) + ", expected u8"));
            auto number = element.get<std::uint64_t>();
            if (number > 255)
                return failure(
                    argError(call, key, "invalid value: " + describe(element) + ", expected u8"));
            bytes.push_back(static_cast<std::uint8_t>(number));
        } else {
            return failure(argError(call, key, invalidType(element, "u8")));
        }
    }
    return bytes;
}

Result<std::string> takeString(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    if (!value->is_string())
        return failure(argError(call, key, invalidType(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::string>> takeOptionalString(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, true);
    if (!value)
        return failure(value.error());
    // Absent and null both give an empty optional; any other non-string is rejected.
    if (value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return failure(argError(call, key, invalidType(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> takeBool(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    if (!value->is_boolean())
        return failure(argError(call, key, invalidType(*value, "a boolean")));
    return value->get<bool>();
}

Result<double> takeNumber(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    // Integers are accepted too and read as doubles, so 3 gives 3.0.
    if (!value->is_number())
        return failure(argError(call, key, invalidType(*value, "f64")));
    return value->get<double>();
}

Result<std::optional<double>> takeOptionalNumber(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, true);
    if (!value)
        return failure(value.error());
    if (value->is_null())
        return std::optional<double>();
    if (!value->is_number())
        return failure(argError(call, key, invalidType(*value, "f64")));
    return std::optional<double>(value->get<double>());
}

Result<std::int64_t> takeInteger(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX))
            return failure(
                argError(call, key, "invalid value: " + describe(*value) + ", expected i64"));
        return static_cast<std::int64_t>(n);
    }
    // Floats and non-numbers end here, e.g. 2.5 gives "invalid type: floating point `2.5`,
    // expected i64".
    return failure(argError(call, key, invalidType(*value, "i64")));
}

Result<std::vector<std::string>> takeStringList(const Invoke& call, std::string_view key) {
    auto value = lookup(call, key, false);
    if (!value)
        return failure(value.error());
    if (!value->is_array())
        return failure(argError(call, key, invalidType(*value, "a sequence")));
    std::vector<std::string> out;
    for (const auto& element : *value) {
        // The first non-string element rejects the whole list; no partial list is returned.
        if (!element.is_string())
            return failure(argError(call, key, invalidType(element, "a string")));
        out.push_back(element.get<std::string>());
    }
    return out;
}

Json bytesToJson(const Bytes& bytes) {
    Json out = Json::array();
    // Each byte is widened to unsigned so it is stored as a number. Example: bytes 7 and 255 give
    // [7,255], the shape takeBytes accepts.
    for (auto b : bytes)
        out.push_back(static_cast<unsigned>(b));
    return out;
}

}  // namespace platform::shell
