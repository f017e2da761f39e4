/*
 * Starts crash_server.py in a fresh scratch folder, waits for the port it writes there, and builds
 * a DSN and CA file path that point at it. envelopes() reads the envelope files the server stores
 * in that folder and parses each into a header, an item header and an event. The destructor ends
 * the server process and then removes the folder. When the folder or port never appears, running()
 * is false, and ZP_REQUIRE_CRASH_SERVER turns that into a failure in CI or a skip elsewhere.
 */
#pragma once

// The local crash-report receiving server (tests/support/crash_server.py) as
// a test sees it: started in a scratch folder, its DSN and CA file, and the
// envelopes it stored, parsed. The server ends with this object.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "RealStack.hpp"
#include "Subprocess.hpp"

namespace zp::test {

struct ReceivedEnvelope {
    nlohmann::json header;
    nlohmann::json itemHeader;
    nlohmann::json event;
};

// An unopened or empty file gives an empty string.
inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An envelope with one item: header line, item header line, payload.
inline std::optional<ReceivedEnvelope> parseEnvelope(const std::string& text) {
    const auto first = text.find('\n');
    if (first == std::string::npos)
        return std::nullopt;
    const auto second = text.find('\n', first + 1);
    if (second == std::string::npos)
        return std::nullopt;
    ReceivedEnvelope out;
    // Parsing without exceptions yields a discarded value for bad JSON. The item header is checked
    // through is_object, and the header and event are checked below.
    out.header = nlohmann::json::parse(text.substr(0, first), nullptr, false);
    out.itemHeader =
        nlohmann::json::parse(text.substr(first + 1, second - first - 1), nullptr, false);
    if (!out.itemHeader.is_object() || !out.itemHeader.contains("length"))
        return std::nullopt;
    const std::size_t length = out.itemHeader["length"].get<std::size_t>();
    if (second + 1 + length > text.size())
        return std::nullopt;
    out.event = nlohmann::json::parse(text.substr(second + 1, length), nullptr, false);
    if (out.header.is_discarded() || out.event.is_discarded())
        return std::nullopt;
    return out;
}

class CrashServer {
  public:
    // `silent`: the server reads requests and never answers. `status`: the
    // answer to every envelope (stored only when 2xx).
    explicit CrashServer(bool silent = false, int status = 200) {
        // mkdtemp rewrites the XXXXXX in place. On failure the constructor returns with port_ 0
        // and no process, so running() is false.
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "zp-crash-server-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            return;
        dir_ = tmpl;
        std::vector<std::string> argv = {
            "/usr/bin/env", "python3",
            std::string(ZP_SOURCE_DIR) + "/tests/support/crash_server.py", dir_.string()};
        if (silent)
            argv.push_back("--silent");
        if (status != 200) {
            argv.push_back("--status");
            argv.push_back(std::to_string(status));
        }
        // The server's standard error goes to server.err in the folder, which failure() reads
        // back.
        process_ = std::make_unique<Subprocess>(argv, std::vector<std::string>{},
                                                (dir_ / "server.err").string());
        // Polls for up to 30 seconds until the port file holds a number. If it never does, port_
        // stays 0.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ / "port");
            if (in >> port_)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The process is ended before its folder is removed. Removal errors are ignored.
    ~CrashServer() {
        process_.reset();
        std::error_code ignored;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ignored);
    }

    bool running() const { return port_ > 0; }
    // Why it did not start (the server's standard error).
    std::string failure() const { return readWholeFile(dir_ / "server.err"); }
    // Only the port varies. The rest of the DSN is fixed text.
    std::string dsn() const {
        return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) +
               "/42";
    }
    std::string caFile() const { return (dir_ / "cert.pem").string(); }

    // Only names that start with "envelope-" and contain no dot are taken. Sorting the paths
    // orders them by name, and files that fail to parse are dropped, so the result can be shorter
    // than the number of files.
    std::vector<ReceivedEnvelope> envelopes() const {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("envelope-", 0) == 0 && name.find('.') == std::string::npos)
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        std::vector<ReceivedEnvelope> out;
        for (const auto& f : files)
            if (auto e = parseEnvelope(readWholeFile(f)))
                out.push_back(std::move(*e));
        return out;
    }

    // Waits (generously) until at least `count` envelopes arrived.
    std::vector<ReceivedEnvelope> waitForEnvelopes(
        std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto got = envelopes();
            if (got.size() >= count || std::chrono::steady_clock::now() >= deadline)
                return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    std::filesystem::path dir_;
    std::unique_ptr<Subprocess> process_;
    // Stays 0 until the port file is read. running() tests it.
    int port_ = 0;
};

}  // namespace zp::test

// The server needs python3 and openssl (tools/deps.sh installs both).
#define ZP_REQUIRE_CRASH_SERVER(server)                                                    \
    do {                                                                                   \
        if (!(server).running()) {                                                         \
            if (zp::test::inCI())                                                          \
                FAIL() << "the crash-report server did not start: " << (server).failure(); \
            GTEST_SKIP() << "the crash-report server did not start (python3, openssl?): "  \
                         << (server).failure();                                            \
        }                                                                                  \
    } while (0)
