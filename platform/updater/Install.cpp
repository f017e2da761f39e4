#include "platform/updater/Install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::updater {
namespace fs = std::filesystem;
namespace {

// The components of a relative archive path, or nullopt when it is absolute
// or climbs with "..". "." and empty components are dropped.
std::optional<std::vector<std::string>> safeComponents(std::string_view path) {
    if (path.empty() || path.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

// Whether a link at `entry` (components) pointing to `target` stays inside
// the root. ".." may only lead the target, and no further up than the link's
// own folder, whose components are real folders (libarchive writes through no
// link). After that the target only descends, so, as every link in the
// archive obeys the same rule, no chain of links can climb out either: a
// lexical check alone would pass "s -> ." with "l -> s/s/..".
bool linkStaysInside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    std::size_t depth = entry.size() - 1;
    bool descending = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        if (part == "..") {
            if (descending || depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
        if (slash == std::string_view::npos)
            break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

std::string join(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path p = root;
    for (const auto& part : parts)
        p /= part;
    return p.string();
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

int exchangePaths(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) ==
        0)
        return 0;
    return errno;
#else
    return ENOSYS;
#endif
}

// The relaunch and every later start run the program by this name: a tree
// without it, or with one that cannot be executed, would be swapped in and
// then never start again. A link does not count either: the program learns
// its location from /proc/self/exe, which names the link's target, and would
// install its next update into that target's folder. The unpacked files are
// ours (the archive's owners are not kept), so the owner's execute bit is the
// one that decides.
Expected<void> checkProgram(const fs::path& root, const std::string& program) {
    const std::string quoted = "\"" + program + "\"";
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return fail(ErrorKind::Install,
                    "cannot open " + root.string() + ": " + std::string(std::strerror(errno)));
    struct stat st {};
    int r = fstatat(dir, program.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    close(dir);
    if (r != 0) {
        if (err == ENOENT)
            return fail(ErrorKind::NotRunnable,
                        "the archive holds no " + quoted + " in its top folder");
        return fail(ErrorKind::Install,
                    "cannot examine " + quoted + ": " + std::string(std::strerror(err)));
    }
    if (S_ISLNK(st.st_mode))
        return fail(ErrorKind::NotRunnable, quoted + " is a link, not the program itself");
    if (S_ISDIR(st.st_mode))
        return fail(ErrorKind::NotRunnable, quoted + " is a folder, not the program");
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::NotRunnable, quoted + " is not a regular file");
    if ((st.st_mode & S_IXUSR) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(ErrorKind::NotRunnable,
                    quoted + " is not executable (mode " + std::string(mode) + ")");
    }
    return {};
}

// Opens the reading side on its source.
using Opener = std::function<int(archive*)>;

Expected<void> unpackFrom(const Opener& open, const fs::path& target,
                          std::uint64_t maxUnpackedBytes) {
    std::unique_ptr<archive, ReadCloser> in(archive_read_new());
    std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
    if (!in || !out)
        return fail(ErrorKind::Archive, "out of memory");
    archive_read_support_filter_all(in.get());
    archive_read_support_format_all(in.get());
    // Entry names are checked here and then rewritten to absolute paths under
    // `target` (libarchive writes relative to the working directory, which a
    // threaded program must not change), so the absolute-path refusal is ours
    // rather than libarchive's; the other two guards stay on.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
    if (open(in.get()) != ARCHIVE_OK)
        return fail(ErrorKind::Archive,
                    archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable");
    std::error_code ec;
    // Without links in the root's own path, which the link guard would refuse.
    const fs::path root = fs::canonical(target, ec);
    if (ec)
        return fail(ErrorKind::Install, "cannot resolve " + target.string() + ": " + ec.message());
    std::uint64_t total = 0;
    std::size_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char* e = archive_error_string(in.get());
            return fail(ErrorKind::Archive, e ? e : "unreadable entry");
        }
        ++count;
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        auto parts = safeComponents(name);
        if (!parts)
            return fail(ErrorKind::UnsafeArchive, "\"" + name + "\" leaves the bundle");
        auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto linkParts = safeComponents(hard);
            if (!linkParts)
                return fail(ErrorKind::UnsafeArchive,
                            "hard link \"" + name + "\" leaves the bundle");
            archive_entry_set_hardlink(entry, join(root, *linkParts).c_str());
        } else if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !linkStaysInside(*parts, link))
                return fail(ErrorKind::UnsafeArchive, "link \"" + name +
                                                          "\" points outside the bundle: \"" +
                                                          (link ? link : "") + "\"");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail(ErrorKind::UnsafeArchive, "\"" + name + "\" is not a file, folder or link");
        }
        // No set-id bits or ownership from the archive.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, join(root, *parts).c_str());
        r = archive_write_header(out.get(), entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            const char* e = archive_error_string(out.get());
            return fail(ErrorKind::Archive, "\"" + name + "\": " + (e ? e : "cannot write"));
        }
        if (archive_entry_size_is_set(entry) || type == AE_IFREG) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            for (;;) {
                r = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (r == ARCHIVE_EOF)
                    break;
                if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                    const char* e = archive_error_string(in.get());
                    return fail(ErrorKind::Archive, "\"" + name + "\": " + (e ? e : "truncated"));
                }
                total += size;
                if (total > maxUnpackedBytes)
                    return fail(ErrorKind::TooLarge, "the archive unpacks to too much");
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
                    const char* e = archive_error_string(out.get());
                    return fail(ErrorKind::Archive,
                                "\"" + name + "\": " + (e ? e : "cannot write"));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            const char* e = archive_error_string(out.get());
            return fail(ErrorKind::Archive, "\"" + name + "\": " + (e ? e : "cannot finish"));
        }
    }
    // An empty bundle would replace the installed one with nothing.
    if (count == 0)
        return fail(ErrorKind::Archive, "the archive holds no entries");
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        const char* e = archive_error_string(out.get());
        return fail(ErrorKind::Archive, e ? e : "cannot finish");
    }
    return {};
}

Expected<void> checkTarget(const fs::path& bundle, const std::string& program) {
    std::error_code ec;
    if (program.empty() || program == "." || program == ".." ||
        program.find('/') != std::string::npos)
        return fail(ErrorKind::Install, "the program \"" + program + "\" is not a file name");
    if (!fs::is_directory(bundle, ec))
        return fail(ErrorKind::Install, "the bundle " + bundle.string() + " is not a folder");
    return {};
}

Expected<void> installFrom(const std::function<Expected<void>(const fs::path&)>& unpack,
                           const fs::path& bundle, const std::string& program,
                           const WorkFolder& work, const InstallOptions& options) {
    std::error_code ec;
    const fs::path fresh = work.path() / "new";
    if (mkdir(fresh.c_str(), 0700) != 0)
        return fail(ErrorKind::Install,
                    "cannot make a folder beside the bundle: " + std::string(std::strerror(errno)));
    // Whatever lands at `fresh` goes when we leave: before the exchange the
    // partial new tree, after it the old bundle.
    struct Cleanup {
        const fs::path& p;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } cleanup{fresh};

    auto step = [&](InstallStep s) -> Expected<void> {
        if (options.fault)
            return options.fault(s);
        return {};
    };
    if (auto r = unpack(fresh); !r)
        return r;
    if (auto r = checkProgram(fresh, program); !r)
        return r;
    // Folder permissions as a bundle's, whatever mkdir gave.
    fs::permissions(fresh, fs::status(bundle, ec).permissions(), ec);
    if (auto r = step(InstallStep::Unpacked); !r)
        return r;
    if (auto r = step(InstallStep::Exchange); !r)
        return r;
    int err = options.exchange ? options.exchange(fresh, bundle) : exchangePaths(fresh, bundle);
    if (err == EINVAL || err == ENOSYS)
        return fail(ErrorKind::Unsupported,
                    "renameat2(RENAME_EXCHANGE): " + std::string(std::strerror(err)));
    if (err != 0)
        return fail(ErrorKind::Install,
                    "renameat2(RENAME_EXCHANGE): " + std::string(std::strerror(err)));
    // From here the new bundle is in place; a failure to remove the old tree
    // leaves only a hidden leftover, which the work folder tries again.
    (void)step(InstallStep::Swapped);
    return {};
}

}  // namespace

Expected<WorkFolder> WorkFolder::beside(const fs::path& bundle) {
    std::string tmpl =
        (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        return fail(ErrorKind::Install,
                    "cannot make a folder beside the bundle: " + std::string(std::strerror(errno)));
    return WorkFolder(fs::path(tmpl));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    if (!path_.empty())
        fs::remove_all(path_, ec);
}

Expected<void> unpackArchive(std::span<const std::uint8_t> data, const fs::path& target,
                             std::uint64_t maxUnpackedBytes) {
    return unpackFrom(
        [&](archive* a) { return archive_read_open_memory(a, data.data(), data.size()); }, target,
        maxUnpackedBytes);
}

Expected<void> unpackArchive(ArchiveFile file, const fs::path& target,
                             std::uint64_t maxUnpackedBytes) {
    if (lseek(file.fd, 0, SEEK_SET) != 0)
        return fail(ErrorKind::Archive,
                    "cannot read the archive: " + std::string(std::strerror(errno)));
    return unpackFrom([&](archive* a) { return archive_read_open_fd(a, file.fd, 64 * 1024); },
                      target, maxUnpackedBytes);
}

Expected<void> installArchive(std::span<const std::uint8_t> archive, const fs::path& bundle,
                              const std::string& program, const InstallOptions& options) {
    if (auto r = checkTarget(bundle, program); !r)
        return r;
    auto work = WorkFolder::beside(bundle);
    if (!work)
        return tl::unexpected(work.error());
    return installFrom(
        [&](const fs::path& fresh) {
            return unpackArchive(archive, fresh, options.maxUnpackedBytes);
        },
        bundle, program, *work, options);
}

Expected<void> installArchive(ArchiveFile archive, const fs::path& bundle,
                              const std::string& program, const WorkFolder& work,
                              const InstallOptions& options) {
    if (auto r = checkTarget(bundle, program); !r)
        return r;
    return installFrom(
        [&](const fs::path& fresh) {
            return unpackArchive(archive, fresh, options.maxUnpackedBytes);
        },
        bundle, program, work, options);
}

}  // namespace platform::updater
