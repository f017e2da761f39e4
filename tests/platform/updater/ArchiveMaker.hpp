/*
 * Writes a list of entries as a pax-format, gzip-compressed tar into a byte vector, for tests that
 * feed archives to the updater. Entry describes one member, makeTarGz encodes the members in order
 * with libarchive, and bundleEntries supplies a valid five-entry bundle that test cases build on.
 */
#pragma once

// Builds tar.gz archives in memory, entry by entry, including the hostile
// kinds no honest packer makes.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zp::test::updater {

struct Entry {
    enum Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo } kind = File;
    std::string path;
    std::string data;  // content, or link target
    // Holds only the permission bits; the file type comes from kind.
    unsigned mode = 0644;
};

// The archive is written into a fixed 1 MiB buffer and then cut down to the byte count libarchive
// reports as used. A test archive must therefore fit in 1 MiB once compressed.
inline std::vector<std::uint8_t> makeTarGz(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> out(1 << 20);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory");
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_perm(en, e.mode);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Dir:
                archive_entry_set_filetype(en, AE_IFDIR);
                break;
            case Entry::Symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.data.c_str());
                break;
            case Entry::Hardlink:
                // A hard link carries the regular-file type and a target path but no size, and the
                // loop below writes no body for it.
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.data.c_str());
                break;
            case Entry::CharDevice:
                archive_entry_set_filetype(en, AE_IFCHR);
                archive_entry_set_rdev(en, 0x0103);
                break;
            case Entry::Fifo:
                archive_entry_set_filetype(en, AE_IFIFO);
                break;
        }
        archive_write_header(a, en);
        // Only plain files get a body, and its length matches the size that was set in the header.
        if (e.kind == Entry::File)
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// A small, whole bundle: an executable, a folder, an inside link.
inline std::vector<Entry> bundleEntries(const std::string& version) {
    // Both links point inside the bundle: lib/current points to its sibling and lib/up points to
    // the top-level program. After an install, both therefore read as files.
    return {{Entry::Dir, "lib", "", 0755},
            {Entry::File, "zephandor", "#!/bin/sh\necho " + version + "\n", 0755},
            {Entry::File, "lib/data.txt", "data of " + version, 0644},
            {Entry::Symlink, "lib/current", "data.txt", 0777},
            {Entry::Symlink, "lib/up", "../zephandor", 0777}};
}

}  // namespace zp::test::updater
