#pragma once

// The update checker and installer, built from the shell's "updater" plugin
// settings, the running version and the bundle fixed at start-up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/updater/Error.hpp"
#include "platform/updater/Fetch.hpp"
#include "platform/updater/Install.hpp"
#include "platform/updater/Manifest.hpp"

namespace platform::updater {

struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;       // base64 of a whole minisign public-key file
    std::string installMode;  // Windows only; read and not used here
};

// From the plugin's settings object {"endpoints": [...], "pubkey": "...",
// "windows": {"installMode": "..."}}.
Expected<Settings> settingsFromJson(const nlohmann::json& config);

struct Limits {
    std::uint64_t maxManifestBytes = 1 << 20;
    std::uint64_t maxArchiveBytes = std::uint64_t{1} << 30;
    std::uint64_t maxUnpackedBytes = std::uint64_t{4} << 30;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds manifestTimeout{60};
    std::chrono::seconds archiveTimeout{1800};
    std::string caFile;  // extra trusted certificates; tests only
    std::string platformKey = currentPlatformKey();
    InstallOptions install;  // tests' fault hooks
};

struct Update {
    std::string version;  // as the manifest writes it
    std::string currentVersion;
    std::string notes;
    std::string pubDate;
    std::string url;
    std::string signature;
};

struct Progress {
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> onChunk;
    std::function<void()> onDownloaded;
};

class Updater {
  public:
    // `program`: the installed executable, resolved once at start-up; every
    // install replaces the folder that holds it, whatever /proc/self/exe says
    // later, and must bring a runnable program of the same name.
    static Expected<Updater> create(Settings settings, std::string currentVersion,
                                    std::filesystem::path program, Limits limits = {});

    // Nothing newer (nullopt), or the update. The endpoints are tried in order;
    // the first that answers with a valid manifest decides.
    Expected<std::optional<Update>> check() const;

    // Fetches, verifies, unpacks and swaps in. The bundle is untouched on failure.
    Expected<void> downloadAndInstall(const Update& update, const Progress& progress = {}) const;

    const std::filesystem::path& bundle() const { return bundle_; }

  private:
    Updater() = default;
    Settings settings_;
    SemVer current_;
    std::filesystem::path bundle_;
    std::string program_;  // its file name in the bundle
    Limits limits_;
};

}  // namespace platform::updater
