#pragma once

// What an update pass needs around it: a local HTTPS server with a
// certificate made here (trusted through the updater's test-only CA setting),
// minisign keys made at test time, an installed bundle in a scratch folder,
// and the application's shell on the headless backend with the updater
// plugin pointed at that server.

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../AppFixture.hpp"
#include "src/updater/Plugin.hpp"
#include "tests/platform/updater/ArchiveMaker.hpp"
#include "tests/platform/updater/UpdaterFixture.hpp"
#include "tests/support/Subprocess.hpp"

namespace app_lib::test {

namespace upd = zp::test::updater;
namespace fs = std::filesystem;

inline std::string base64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// The server, the certificate and two keys: ours (the configured one) and a
// stranger's.
class UpdateServer {
  public:
    // None when a tool is missing; `why` then says which.
    static std::unique_ptr<UpdateServer> start(std::string& why) {
        for (const char* tool : {"minisign", "openssl", "python3"})
            if (!upd::haveTool(tool)) {
                why = std::string(tool) + " is not installed: run tools/deps.sh";
                return nullptr;
            }
        if (sodium_init() < 0) {
            why = "libsodium did not initialise";
            return nullptr;
        }
        auto s = std::unique_ptr<UpdateServer>(new UpdateServer);
        s->root_ = s->dir_.path() / "www";
        fs::create_directories(s->root_);
        s->cert_ = s->dir_.path() / "cert.pem";
        const auto certKey = s->dir_.path() / "key.pem";
        if (upd::run(
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                "subjectAltName=IP:127.0.0.1 -keyout " +
                upd::quote(certKey) + " -out " + upd::quote(s->cert_)) != 0) {
            why = "openssl could not make a certificate";
            return nullptr;
        }
        s->key_ = upd::MinisignKey::make(s->dir_.path(), "ours");
        s->stranger_ = upd::MinisignKey::make(s->dir_.path(), "stranger");
        s->server_ = std::make_unique<zp::test::Subprocess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec python3 \"$0\" \"$1\" \"$2\" \"$3\"",
                                     ZP_SOURCE_DIR "/tests/platform/updater/https_server.py",
                                     s->cert_.string(), certKey.string(), s->root_.string()});
        auto line = s->server_->readLine(std::chrono::seconds(20));
        if (!line) {
            why = "the HTTPS test server did not start";
            return nullptr;
        }
        s->port_ = std::stoi(*line);
        return s;
    }

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    const fs::path& certificate() const { return cert_; }
    const upd::MinisignKey& key() const { return key_; }
    const upd::MinisignKey& stranger() const { return stranger_; }

    void put(const std::string& name, const std::string& data) const {
        upd::writeFile(root_ / name, data);
    }

    // Publishes `archive` as NAME.tar.gz signed by `signer` and a manifest
    // NAME.json offering it as `version`; gives the manifest's URL.
    std::string publish(const std::string& name, const std::string& archive,
                        const std::string& version, const upd::MinisignKey& signer) const {
        const auto file = root_ / (name + ".tar.gz");
        upd::writeFile(file, archive);
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "notes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", url(name + ".tar.gz")}, {"signature", base64(signer.sign(file))}}}}}};
        put(name + ".json", manifest.dump());
        return url(name + ".json");
    }

  private:
    UpdateServer() = default;
    upd::TempDir dir_;
    fs::path root_, cert_;
    upd::MinisignKey key_, stranger_;
    std::unique_ptr<zp::test::Subprocess> server_;
    int port_ = 0;
};

inline std::string archiveOf(const std::string& version) {
    const auto bytes = upd::makeTarGz(upd::bundleEntries(version));
    return std::string(bytes.begin(), bytes.end());
}

// An installed bundle, old version, in a scratch folder.
struct InstalledBundle {
    upd::TempDir dir;
    fs::path path = dir.path() / "Zephandor";
    fs::path program = path / "zephandor";

    InstalledBundle() {
        upd::writeFile(program, "old program");
        upd::writeFile(path / "lib" / "data.txt", "data of 0.4520.1");
    }
    std::string data() const { return upd::readFile(path / "lib" / "data.txt"); }
};

// The application's shell with the updater plugin, its loop on a thread of
// its own. `updater`: the plugin's settings object.
class UpdaterLaunch {
  public:
    UpdaterLaunch(Json updater, const fs::path& program, const fs::path& caFile)
        : loop_(builder(program, caFile), context(std::move(updater)),
                std::make_unique<HeadlessBackend>()),
          backend_(loop_.backend()) {}

    // Ends the loop and waits for it.
    void end() { loop_.end(); }

    const ShellHandle& handle() const { return loop_.handle(); }
    HeadlessBackend& backend() const { return *backend_; }

    // Waits (generously) for the first restart the shell was asked for.
    std::optional<std::string> waitForRestart() const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto restarts = backend_->record().restarts;
            if (!restarts.empty())
                return restarts.front().first;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    static ShellBuilder builder(const fs::path& program, const fs::path& caFile) {
        platform::updater::Limits limits;
        limits.caFile = caFile.string();
        limits.platformKey = "linux-x86_64";
        ShellBuilder made;
        made.plugin(updater::makeUpdaterPlugin(limits)).installLocation(program);
        return made;
    }
    static Context context(Json updater) {
        auto made = generatedContext(false);
        made.config.plugins["updater"] = std::move(updater);
        return made;
    }

    HeadlessLoop loop_;
    HeadlessBackend* backend_;
};

inline Json updaterSettings(std::vector<std::string> endpoints, const std::string& publicKeyFile) {
    return Json{{"endpoints", std::move(endpoints)},
                {"pubkey", base64(publicKeyFile)},
                {"windows", {{"installMode", "quiet"}}}};
}

}  // namespace app_lib::test
