/*
 * Reads the updater settings from JSON, builds an Updater for the running program, checks the
 * endpoints for a newer version, then downloads, verifies and installs it. check tries endpoints
 * in order and stops at the first manifest that fetches and parses. downloadAndInstall parses the
 * key and signature first, streams the archive into an unnamed file in a work folder beside the
 * bundle, hashing it on the way for a prehashed signature, verifies it, and hands the same open
 * file to installArchive. Mapping and DownloadFile are move-only owners of an mmap region and a
 * descriptor.
 */
#include "platform/updater/Updater.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/updater/Signature.hpp"

namespace platform::updater {
namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errnoText() {
    return std::strerror(errno);
}

// A file read back in one piece: the legacy signature's data.
class Mapping {
  public:
    // Takes ownership of the mapping; nullptr with size 0 stands for an empty file, and the
    // destructor then skips munmap.
    Mapping(void* data, std::size_t size) : data_(data), size_(size) {}
    // The moved-from object is left null so the region is unmapped only once.
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&&) = delete;
    ~Mapping() {
        if (data_)
            munmap(data_, size_);
    }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(data_), size_};
    }

  private:
    void* data_;
    std::size_t size_;
};

// The download: a file without a name in the work folder, alive only while
// it is open.
class DownloadFile {
  public:
    // mkostemp fills in the X's, creates the file exclusively and opens it with O_CLOEXEC so child
    // processes do not inherit it. `file` is built before unlink so its destructor closes the
    // descriptor if unlink fails.
    static Expected<DownloadFile> openIn(const std::filesystem::path& folder) {
        std::string path = (folder / "archive-XXXXXX").string();
        int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return fail(ErrorKind::Install, "cannot make the download's file: " + errnoText());
        DownloadFile file(fd);
        if (unlink(path.c_str()) != 0)
            return fail(ErrorKind::Install, "cannot unlink the download's file: " + errnoText());
        return file;
    }
    DownloadFile(DownloadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DownloadFile& operator=(DownloadFile&&) = delete;
    ~DownloadFile() {
        if (fd_ >= 0)
            close(fd_);
    }

    // Loops because write may store fewer bytes than asked; EINTR is retried, and a zero return is
    // an error rather than an endless loop.
    Expected<void> write(std::span<const std::uint8_t> piece) {
        while (!piece.empty()) {
            ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(ErrorKind::Install, "cannot store the download: " +
                                                    (n < 0 ? errnoText() : "nothing written"));
            piece = piece.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    // The size comes from fstat because the file has no name left. A zero-length mmap would fail,
    // so an empty file yields an empty Mapping; the mapping is private and read-only.
    Expected<Mapping> map() const {
        struct stat st {};
        if (fstat(fd_, &st) != 0)
            return fail(ErrorKind::Install, "cannot read the download back: " + errnoText());
        if (st.st_size == 0)
            return Mapping(nullptr, 0);
        auto size = static_cast<std::size_t>(st.st_size);
        void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data == MAP_FAILED)
            return fail(ErrorKind::Install, "cannot read the download back: " + errnoText());
        // Read once from start to end: pages behind the reader may go.
        madvise(data, size, MADV_SEQUENTIAL);
        return Mapping(data, size);
    }

    // Borrowed: this object still owns the descriptor and closes it.
    int fd() const { return fd_; }

  private:
    explicit DownloadFile(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

// Every key is optional, and a missing or null key keeps the default. Wrong types in endpoints or
// pubkey are errors, while a non-object "windows" or a non-string installMode is passed over.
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

// A fetch or parse failure moves on to the next endpoint; the first usable manifest decides, even
// when it offers nothing newer. The endpoint list is non-empty and each failure sets `last`, so it
// holds a value when the loop ends.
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
        // An equal or older version means no update; build metadata is ignored, so "1.0.0+a"
        // equals "1.0.0+b".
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
    // The archive, up to a gigabyte, goes to a file as it arrives and never
    // whole into memory. The file loses its name as soon as it is made, so
    // it is gone whichever way this ends, a crash included; the work folder
    // that holds it goes when this returns.
    auto work = WorkFolder::beside(bundle_);
    if (!work)
        return tl::unexpected(work.error());
    auto file = DownloadFile::openIn(work->path());
    if (!file)
        return tl::unexpected(file.error());
    // A hash is kept only for the prehashed form and is fed exactly the pieces written to the
    // file.
    std::optional<PrehashState> hash;
    if (signature->prehashed)
        hash.emplace();
    FetchOptions options;
    options.maxBytes = limits_.maxArchiveBytes;
    options.connectTimeout = limits_.connectTimeout;
    options.totalTimeout = limits_.archiveTimeout;
    options.caFile = limits_.caFile;
    options.onChunk = progress.onChunk;
    auto fetched =
        fetchInto(update.url, options, [&](std::span<const std::uint8_t> piece) -> Expected<void> {
            if (hash)
                hash->update(piece);
            return file->write(piece);
        });
    // A failed fetch is returned unchanged, before any verification.
    if (!fetched)
        return fetched;
    if (progress.onDownloaded)
        progress.onDownloaded();
    // The prehashed digest is checked without reading the file back.
    if (hash) {
        if (auto ok = verifyDigest(*key, *signature, hash->finish()); !ok)
            return ok;
    } else {
        // The legacy form signs the bytes themselves, checked in one call:
        // the file is mapped rather than copied. Its pages count as ours
        // while mapped, but they are the page cache that holds the file
        // anyway, and the kernel may drop them behind the reader.
        auto mapped = file->map();
        if (!mapped)
            return tl::unexpected(mapped.error());
        if (auto ok = verify(*key, *signature, mapped->bytes()); !ok)
            return ok;
    }
    // Copies the test hooks from the limits, then applies the separate unpacked-size limit.
    InstallOptions install = limits_.install;
    install.maxUnpackedBytes = limits_.maxUnpackedBytes;
    // installArchive only borrows the descriptor. `file` is declared after `work`, so it is closed
    // first and the work folder is removed afterwards.
    return installArchive(ArchiveFile{file->fd()}, bundle_, program_, *work, install);
}

}  // namespace platform::updater
