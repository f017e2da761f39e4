#pragma once

// The shell's view of the bridge, for tests: the library loaded with dlopen,
// its four functions found with dlsym, and recorders for the two callbacks.
//
// The bridge keeps process-wide state that nothing resets, so each test needs
// a process of its own: CTest runs every test alone; run by hand, pick one
// test with --gtest_filter. A second test in the same process skips itself.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BridgeScript.hpp"
#include "support/Hex.hpp"
#include "zephandor_audio.h"

namespace ZPAudio::test {

inline constexpr auto kDeadline = std::chrono::seconds(10);

struct Library {
    void* handle = nullptr;
    decltype(&macos_send_audio_request) sendAudioRequest = nullptr;
    decltype(&macos_observe_audio_responses) observeAudioResponses = nullptr;
    decltype(&macos_audio_get_configuration_json) getConfigurationJSON = nullptr;
    decltype(&macos_audio_observe_logs) observeLogs = nullptr;
    decltype(&zephandor_audio_testing_script) script = nullptr;

    void send(const std::string& bytes) const {
        sendAudioRequest(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         static_cast<std::int64_t>(bytes.size()));
    }
    std::string configuration() const {
        char* text = getConfigurationJSON();
        std::string copy = text != nullptr ? text : "<null>";
        std::free(text);
        return copy;
    }
};

// Loads `path` once per process; a failure to load or find a symbol is fatal
// to the test.
inline const Library& loadLibrary(const char* path) {
    static const Library library = [path] {
        Library lib;
        lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib.handle == nullptr)
            return lib;
        lib.sendAudioRequest = reinterpret_cast<decltype(lib.sendAudioRequest)>(
            dlsym(lib.handle, "macos_send_audio_request"));
        lib.observeAudioResponses = reinterpret_cast<decltype(lib.observeAudioResponses)>(
            dlsym(lib.handle, "macos_observe_audio_responses"));
        lib.getConfigurationJSON = reinterpret_cast<decltype(lib.getConfigurationJSON)>(
            dlsym(lib.handle, "macos_audio_get_configuration_json"));
        lib.observeLogs = reinterpret_cast<decltype(lib.observeLogs)>(
            dlsym(lib.handle, "macos_audio_observe_logs"));
        lib.script = reinterpret_cast<decltype(lib.script)>(
            dlsym(lib.handle, "zephandor_audio_testing_script"));
        return lib;
    }();
    return library;
}

// What reached the update callback, in arrival order, with the thread.
class UpdateRecorder {
  public:
    struct Update {
        std::string bytes;
        std::thread::id thread;
    };

    static void callback(const std::uint8_t* data, std::int64_t length, void* userData) {
        auto* self = static_cast<UpdateRecorder*>(userData);
        Update update{
            std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)),
            std::this_thread::get_id()};
        {
            std::lock_guard lock(self->mutex_);
            self->updates_.push_back(std::move(update));
        }
        self->changed_.notify_all();
    }

    std::vector<Update> updates() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    std::vector<std::string> hex() const {
        std::vector<std::string> texts;
        for (const auto& update : updates())
            texts.push_back(zp::test::toHex(update.bytes));
        return texts;
    }
    // True once at least `count` updates arrived; false at the deadline.
    bool waitForCount(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return updates_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Update> updates_;
};

// The log lines that reached the log callback.
class LineRecorder {
  public:
    static void callback(const char* message, void* userData) {
        auto* self = static_cast<LineRecorder*>(userData);
        {
            std::lock_guard lock(self->mutex_);
            self->lines_.emplace_back(message);
        }
        self->changed_.notify_all();
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines holding `text`.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }
    bool waitFor(const std::string& text, std::size_t count = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] {
            std::size_t n = 0;
            for (const auto& line : lines_)
                n += line.find(text) != std::string::npos ? 1 : 0;
            return n >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Polls `condition` until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The top-level fields of one serialized update, enough to read a capture
// error without linking the protocol messages (see BridgeScript.hpp).
struct WireField {
    int number = 0;
    std::uint64_t varint = 0;
    std::string bytes;
};

inline std::optional<std::vector<WireField>> readWireFields(const std::string& data) {
    std::vector<WireField> fields;
    std::size_t i = 0;
    auto varint = [&](std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (i >= data.size())
                return false;
            auto byte = static_cast<unsigned char>(data[i++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                return true;
        }
        return false;
    };
    while (i < data.size()) {
        std::uint64_t key = 0;
        if (!varint(key))
            return std::nullopt;
        WireField field;
        field.number = static_cast<int>(key >> 3);
        if ((key & 7) == 0) {
            if (!varint(field.varint))
                return std::nullopt;
        } else if ((key & 7) == 2) {
            std::uint64_t length = 0;
            if (!varint(length) || length > data.size() - i)
                return std::nullopt;
            field.bytes = data.substr(i, length);
            i += length;
        } else {
            return std::nullopt;
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

struct CaptureErrorContent {
    std::string message;
    std::int64_t code = 0;
    std::string userMessage;
    friend bool operator==(const CaptureErrorContent&, const CaptureErrorContent&) = default;
};

// The capture error of an update, or none when it carries another content.
inline std::optional<CaptureErrorContent> captureErrorOf(const std::string& update) {
    auto top = readWireFields(update);
    if (!top || top->size() != 1 || (*top)[0].number != 5)
        return std::nullopt;
    auto inner = readWireFields((*top)[0].bytes);
    if (!inner)
        return std::nullopt;
    CaptureErrorContent content;
    for (const auto& field : *inner) {
        if (field.number == 1)
            content.message = field.bytes;
        if (field.number == 2)
            content.code = static_cast<std::int64_t>(field.varint);  // int32 travels sign-extended
        if (field.number == 3)
            content.userMessage = field.bytes;
    }
    return content;
}

inline std::ostream& operator<<(std::ostream& out, const CaptureErrorContent& content) {
    return out << "{message \"" << content.message << "\", code " << content.code
               << ", user message \"" << content.userMessage << "\"}";
}

}  // namespace ZPAudio::test
