#pragma once

// Scratch folders, minisign keys made by the `minisign` tool at test time, and
// a digest of a whole folder tree for "left byte for byte as it was".

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include "tests/support/Files.hpp"

namespace zp::test::updater {

namespace fs = std::filesystem;
using zp::test::readFile;

inline void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

inline bool haveTool(const char* name) {
    return run(std::string("command -v ") + name) == 0;
}

// Every entry of a tree by relative path: type, mode, content or link target.
inline std::map<std::string, std::string> treeDigest(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        auto rel = it->path().lexically_relative(root).string();
        auto st = it->symlink_status();
        std::string v = std::to_string(static_cast<int>(st.type())) + ":" +
                        std::to_string(static_cast<unsigned>(st.permissions())) + ":";
        if (fs::is_symlink(st))
            v += fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(st))
            v += readFile(it->path());
        out[rel] = v;
    }
    return out;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zp-updater-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A key pair without a password, made by minisign in `dir`.
struct MinisignKey {
    fs::path pub, sec;
    std::string pubFile;  // the whole public-key file

    static MinisignKey make(const fs::path& dir, const std::string& name) {
        MinisignKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
        if (run("minisign -G -f -W -p " + quote(k.pub) + " -s " + quote(k.sec)) != 0)
            throw std::runtime_error("minisign -G failed");
        k.pubFile = readFile(k.pub);
        return k;
    }

    // The whole .minisig file for `file`; legacy gives the "Ed" form.
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& trusted = "zp test") const {
        auto sig = file.string() + ".minisig";
        if (run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec) + " -m " +
                quote(file) + " -x " + quote(sig) + " -t " + quote(trusted)) != 0)
            throw std::runtime_error("minisign -S failed");
        return readFile(sig);
    }
};

#define ZP_REQUIRE_MINISIGN()                                               \
    do {                                                                    \
        if (!::zp::test::updater::haveTool("minisign"))                     \
            GTEST_SKIP() << "minisign is not installed: run tools/deps.sh"; \
    } while (0)

}  // namespace zp::test::updater
