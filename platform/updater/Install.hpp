#pragma once

// Unpacking an update archive beside the installed bundle and swapping it in.
//
// The new folder is made next to the bundle (same file system), filled from
// the archive, then exchanged with the bundle by one renameat2(RENAME_EXCHANGE):
// at every moment the bundle's path holds either the old tree or the new one.
// Only after the exchange is the old tree, now at the new folder's name,
// removed. A file system that cannot exchange is refused, never worked around
// with two renames, which would leave a moment with nothing at the path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "platform/updater/Error.hpp"

namespace platform::updater {

enum class InstallStep {
    Unpacked,  // the new folder is whole, nothing swapped yet
    Exchange,  // the exchange itself
    Swapped,   // exchanged; the old tree not yet removed
};

struct InstallOptions {
    // Unpacked bytes allowed in all, against archives that expand without end.
    std::uint64_t maxUnpackedBytes = std::uint64_t{4} << 30;
    // For tests: asked before each step; an error stops the install there as
    // if the step had failed.
    std::function<Expected<void>(InstallStep)> fault;
    // For tests: stands in for renameat2(RENAME_EXCHANGE); returns 0 or an errno.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
};

// An update's own folder, made beside the bundle so that a tree unpacked in
// it lies on the bundle's file system and can be swapped in. Only its owner
// may enter it. It goes, with everything in it, when this object goes.
class WorkFolder {
  public:
    static Expected<WorkFolder> beside(const std::filesystem::path& bundle);
    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&&) = delete;
    ~WorkFolder();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// An archive in an open file, read from its start; the file stays open.
struct ArchiveFile {
    int fd = -1;
};

// Unpacks `archive` (any format and filter libarchive reads) into `target`,
// which must exist and be empty. Refuses absolute paths, "..", links whose
// target leaves `target`, and anything but files, folders and links.
Expected<void> unpackArchive(std::span<const std::uint8_t> archive,
                             const std::filesystem::path& target, std::uint64_t maxUnpackedBytes);
Expected<void> unpackArchive(ArchiveFile archive, const std::filesystem::path& target,
                             std::uint64_t maxUnpackedBytes);

// Replaces the folder `bundle` by the archive's contents, which must hold the
// program at `program` (a file name in the bundle's top folder) as a regular
// file its owner may execute. On any failure the bundle is as it was.
Expected<void> installArchive(std::span<const std::uint8_t> archive,
                              const std::filesystem::path& bundle, const std::string& program,
                              const InstallOptions& options = {});
// The same from a file, unpacking in `work`, a work folder beside `bundle`;
// the old tree is gone from it when this returns.
Expected<void> installArchive(ArchiveFile archive, const std::filesystem::path& bundle,
                              const std::string& program, const WorkFolder& work,
                              const InstallOptions& options = {});

}  // namespace platform::updater
