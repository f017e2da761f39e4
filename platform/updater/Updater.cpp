#include "platform/updater/Updater.hpp"

#include "platform/updater/Signature.hpp"

namespace platform::updater {

Expected<Settings> settingsFromJson(const nlohmann::json& config) {
    if (!config.is_object())
        return fail(ErrorKind::InvalidSettings, "the updater settings are not an object");
    Settings s;
    auto endpoints = config.find("endpoints");
    if (endpoints != config.end() && !endpoints->is_null()) {
        if (!endpoints->is_array())
            return fail(ErrorKind::InvalidSettings, "\"endpoints\" is not an array");
        for (const auto& e : *endpoints) {
            if (!e.is_string())
                return fail(ErrorKind::InvalidSettings, "an endpoint is not a string");
            s.endpoints.push_back(e.get<std::string>());
        }
    }
    auto pubkey = config.find("pubkey");
    if (pubkey != config.end() && !pubkey->is_null()) {
        if (!pubkey->is_string())
            return fail(ErrorKind::InvalidSettings, "\"pubkey\" is not a string");
        s.pubkey = pubkey->get<std::string>();
    }
    auto windows = config.find("windows");
    if (windows != config.end() && windows->is_object()) {
        auto mode = windows->find("installMode");
        if (mode != windows->end() && mode->is_string())
            s.installMode = mode->get<std::string>();
    }
    return s;
}

Expected<Updater> Updater::create(Settings settings, std::string currentVersion,
                                  std::filesystem::path program, Limits limits) {
    auto current = parseSemVer(currentVersion);
    if (!current)
        return fail(ErrorKind::InvalidSettings, "the running version: " + current.error().details);
    if (!program.has_filename() || !program.has_parent_path())
        return fail(ErrorKind::InvalidSettings,
                    "the program \"" + program.string() + "\" names no file in a folder");
    for (const auto& e : settings.endpoints)
        if (!e.starts_with("https://"))
            return fail(ErrorKind::InvalidSettings, "endpoint is not HTTPS: " + e);
    Updater u;
    u.settings_ = std::move(settings);
    u.current_ = std::move(*current);
    u.bundle_ = program.parent_path();
    u.program_ = program.filename().string();
    u.limits_ = std::move(limits);
    return u;
}

Expected<std::optional<Update>> Updater::check() const {
    if (settings_.endpoints.empty())
        return fail(ErrorKind::EmptyEndpoints, "no update endpoints configured");
    FetchOptions options;
    options.maxBytes = limits_.maxManifestBytes;
    options.connectTimeout = limits_.connectTimeout;
    options.totalTimeout = limits_.manifestTimeout;
    options.caFile = limits_.caFile;
    std::optional<UpdaterError> last;
    for (const auto& endpoint : settings_.endpoints) {
        auto body = fetch(endpoint, options);
        if (!body) {
            last = body.error();
            continue;
        }
        auto manifest = parseManifest(*body, limits_.platformKey);
        if (!manifest) {
            last = manifest.error();
            continue;
        }
        if (compare(manifest->version, current_) <= 0)
            return std::optional<Update>();
        return std::optional<Update>(Update{manifest->version.text, current_.text, manifest->notes,
                                            manifest->pubDate, manifest->entry.url,
                                            manifest->entry.signature});
    }
    return tl::unexpected(*last);
}

Expected<void> Updater::downloadAndInstall(const Update& update, const Progress& progress) const {
    // The key and the signature are checked before anything is fetched.
    auto key = parsePublicKeyBase64(settings_.pubkey);
    if (!key)
        return fail(ErrorKind::InvalidSettings, "the public key: " + key.error().details);
    auto signature = parseSignatureBase64(update.signature);
    if (!signature)
        return tl::unexpected(signature.error());
    FetchOptions options;
    options.maxBytes = limits_.maxArchiveBytes;
    options.connectTimeout = limits_.connectTimeout;
    options.totalTimeout = limits_.archiveTimeout;
    options.caFile = limits_.caFile;
    options.onChunk = progress.onChunk;
    auto archive = fetch(update.url, options);
    if (!archive)
        return tl::unexpected(archive.error());
    if (progress.onDownloaded)
        progress.onDownloaded();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(archive->data()),
                                        archive->size());
    if (auto ok = verify(*key, *signature, bytes); !ok)
        return ok;
    InstallOptions install = limits_.install;
    install.maxUnpackedBytes = limits_.maxUnpackedBytes;
    return installArchive(bytes, bundle_, program_, install);
}

}  // namespace platform::updater
