// The checker and installer end to end: a local HTTPS server with a
// certificate made here, trusted through the test-only CA setting, and keys
// and signatures made by minisign.

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include <signal.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang reports it through
// __has_feature. Either one selects the heap-based MemoryGrowth below.
#define ZP_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZP_UNDER_ASAN 1
#endif
#endif
#ifdef ZP_UNDER_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include "ArchiveMaker.hpp"
#include "UpdaterFixture.hpp"
#include "platform/updater/Updater.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/Subprocess.hpp"

using namespace platform::updater;
using namespace zp::test::updater;
using namespace std::chrono_literals;

namespace {

std::string b64(const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// Copies the archive bytes into a string, the form writeFile and publish take.
std::string bytesOf(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// What a piece of work costs in memory: how far the process's peak resident
// size rises above where it stood. Under ASan, whose quarantine keeps freed
// blocks resident (up to 256 MiB), that peak says nothing of ours: there it
// is the most the heap holds live at any sample.
#ifdef ZP_UNDER_ASAN
class MemoryGrowth {
  public:
    bool start() {
        // The base and the maximum both start at the heap bytes live now. Only allocations made
        // after start count.
        base_ = most_ = __sanitizer_get_current_allocated_bytes();
        return true;
    }
    void sample() {
        // Live bytes only rise and fall between samples, so the result is the largest of the
        // sampled values, not a true peak.
        most_ = std::max<std::uint64_t>(most_, __sanitizer_get_current_allocated_bytes());
    }
    std::uint64_t bytes() {
        sample();
        // The result is 0 when no sample rose above the base.
        return most_ > base_ ? most_ - base_ : 0;
    }
    static const char* what() { return "live heap"; }

  private:
    std::uint64_t base_ = 0, most_ = 0;
};
#else
class MemoryGrowth {
  public:
    // False when the peak cannot be set back to the present.
    bool start() {
        // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the present
        // resident size. Taking VmRSS afterwards gives the base that the later peak is measured
        // against.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        base_ = statusKiB("VmRSS");
        return static_cast<bool>(clear);
    }
    void sample() {}
    std::uint64_t bytes() {
        auto peak = statusKiB("VmHWM");
        // Both fields are in KiB, so the difference is multiplied by 1024 to give bytes.
        return (peak > base_ ? peak - base_ : 0) * 1024;
    }
    static const char* what() { return "peak resident size"; }

  private:
    // A field of /proc/self/status in KiB.
    static std::uint64_t statusKiB(const std::string& field) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field + ":"))
                return std::stoull(line.substr(field.size() + 1));
        return 0;
    }
    std::uint64_t base_ = 0;
};
#endif

// The files under `dir` that this process holds open, removed ones included:
// a download that is gone by name but still open would go on filling the
// disk.
std::vector<std::string> openFilesUnder(const fs::path& dir) {
    // Each entry in /proc/self/fd is a link to what that descriptor holds open. A removed file
    // still shows its old path with " (deleted)" appended, so the prefix match still finds it.
    std::vector<std::string> out;
    const std::string prefix = dir.string() + "/";
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code covers descriptors that close while the folder is being listed, including
        // the one the listing itself uses.
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with(prefix))
            out.push_back(target);
    }
    return out;
}

// Made once for the suite: the certificate, the keys and the server.
struct Stack {
    // Members are destroyed in reverse order, so the server and keys go before this folder, which
    // holds their files, is removed.
    TempDir dir;
    fs::path root, cert, certKey;
    MinisignKey key, other;
    std::unique_ptr<zp::test::Subprocess> server;
    // Stays 0 until the server reports its port, and the suite keeps the Stack only after that.
    int port = 0;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
    }
};

class UpdaterTest : public testing::Test {
  public:
    // Each early return destroys the half-built Stack and leaves stack null, which makes every
    // test skip in SetUp rather than fail.
    static void SetUpTestSuite() {
        if (!haveTool("minisign") || !haveTool("openssl") || !haveTool("python3"))
            return;
        auto s = std::make_unique<Stack>();
        s->root = s->dir.path() / "www";
        fs::create_directories(s->root);
        s->cert = s->dir.path() / "cert.pem";
        s->certKey = s->dir.path() / "key.pem";
        if (run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                "subjectAltName=IP:127.0.0.1 -keyout " +
                quote(s->certKey) + " -out " + quote(s->cert)) != 0)
            return;
        s->key = MinisignKey::make(s->dir.path(), "ours");
        s->other = MinisignKey::make(s->dir.path(), "other");
        // The words after the sh -c string become $0 to $3, so the script is $0. exec replaces the
        // shell, so the child process is the server itself.
        s->server = std::make_unique<zp::test::Subprocess>(
            std::vector<std::string>{"/bin/sh", "-c", "exec python3 \"$0\" \"$1\" \"$2\" \"$3\"",
                                     ZP_UPDATER_TEST_DIR "/https_server.py", s->cert.string(),
                                     s->certKey.string(), s->root.string()});
        // The server's first output line must be its port within 20 seconds; if no line arrives,
        // the suite skips.
        auto line = s->server->readLine(20s);
        if (!line)
            return;
        s->port = std::stoi(*line);
        // Ownership passes to the static pointer only on full success, and TearDownTestSuite
        // deletes it.
        stack = s.release();
    }
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }

    void SetUp() override {
        if (!stack)
            GTEST_SKIP() << "minisign, openssl or python3 is missing: run tools/deps.sh";
        ASSERT_GE(sodium_init(), 0);
        // A fresh bundle holds an old program and an old resource. Its digest, taken before any
        // work, is what the failure tests compare against to prove nothing changed.
        bundle = dir.path() / "Zephandor";
        writeFile(bundle / "zephandor", "old program");
        writeFile(bundle / "res" / "old.txt", "old resource");
        before = treeDigest(bundle);
        // Trusting the self-signed certificate through caFile is what lets the HTTPS calls
        // succeed. The platform key matches the only entry that manifest writes.
        limits.caFile = stack->cert.string();
        limits.platformKey = "linux-x86_64";
        limits.connectTimeout = 20s;
    }

    // Publishes `archive` under `name` with its signature file by `signer`,
    // and a manifest naming it; gives the manifest's URL.
    std::string publish(const std::string& name, const std::string& archive,
                        const std::string& version = "0.4521.0",
                        const MinisignKey* signer = nullptr, bool legacy = false) {
        // Signs with the suite's own key unless another signer is given, and puts the whole
        // signature file, base64-encoded, in a manifest named name.json.
        auto file = stack->root / name;
        writeFile(file, archive);
        auto sig = (signer ? *signer : stack->key).sign(file, legacy);
        return manifest(name + ".json", version, stack->url(name), b64(sig));
    }
    std::string manifest(const std::string& name, const std::string& version,
                         const std::string& url, const std::string& signature) {
        // Writes only a linux-x86_64 entry, the platform that SetUp sets in limits.
        nlohmann::json m = {
            {"version", version},
            {"notes", "notes"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
        writeFile(stack->root / name, m.dump());
        return stack->url(name);
    }

    Updater updater(std::vector<std::string> endpoints, const std::string& version = "0.4520.1") {
        // The public-key setting is the base64 of the suite key's whole file. The program path
        // inside the bundle is what the update replaces and what fixes the bundle folder.
        Settings s{std::move(endpoints), b64(stack->key.pubFile), "quiet"};
        return Updater::create(std::move(s), version, bundle / "zephandor", limits).value();
    }

    // url and put are static so that case lambdas which ignore the fixture can still reach the
    // server's folder.
    static std::string url(const std::string& p) { return stack->url(p); }
    static void put(const std::string& name, const std::string& data) {
        writeFile(stack->root / name, data);
    }

    TempDir dir;
    fs::path bundle;
    std::map<std::string, std::string> before;
    Limits limits;
    static Stack* stack;
};

Stack* UpdaterTest::stack = nullptr;

const std::string newBundle = bytesOf(makeTarGz(bundleEntries("0.4521.0")));

TEST_F(UpdaterTest, AnUpdateIsFoundDownloadedVerifiedAndInstalled) {
    // Each form gets its own archive name, so the second pass does not reuse the first pass's
    // files.
    for (bool legacy : {false, true}) {
        auto name = std::string(legacy ? "legacy" : "prehashed") + ".tar.gz";
        auto u = updater({publish(name, newBundle, "0.4521.0", nullptr, legacy)});
        auto found = u.check();
        ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->version, "0.4521.0");
        EXPECT_EQ((*found)->currentVersion, "0.4520.1");
        std::uint64_t received = 0;
        bool downloaded = false;
        std::vector<std::string> openWhileArriving;
        // The first callback adds up chunk sizes and records which files are open under the test
        // folder at each chunk. The second marks the end of the download.
        Progress progress{[&](std::uint64_t chunk, std::optional<std::uint64_t>) {
                              received += chunk;
                              openWhileArriving = openFilesUnder(dir.path());
                          },
                          [&] { downloaded = true; }};
        auto installed = u.downloadAndInstall(**found, progress);
        ASSERT_TRUE(installed.has_value()) << installed.error().diagnostic();
        EXPECT_EQ(received, newBundle.size());
        EXPECT_TRUE(downloaded);
        EXPECT_EQ(readFile(bundle / "lib" / "data.txt"), "data of 0.4521.0");
        // The archive went to a file beside the bundle as it arrived, and
        // that file is gone once unpacked.
        EXPECT_EQ(openWhileArriving.size(), 1u);
        EXPECT_EQ(openFilesUnder(dir.path()), std::vector<std::string>{});
        // Only the bundle folder is left in the test folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdaterTest, NoNewerVersionIsNothingToDo) {
    // Each version is at most the running 0.4520.1: the same one, a lower patch, its own release
    // candidate, which sorts lower, and a much older one. So check succeeds with an empty result.
    for (const char* version : {"0.4520.1", "0.4520.0", "0.4520.1-rc.1", "0.1.0"}) {
        auto u = updater({publish("same.tar.gz", newBundle, version)});
        auto found = u.check();
        ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
        EXPECT_FALSE(found->has_value()) << version;
    }
}

TEST_F(UpdaterTest, AnEmptyEndpointListHasItsOwnError) {
    // Settings accept an empty endpoint list; the error shows up only when check runs.
    auto found = updater({}).check();
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, ErrorKind::EmptyEndpoints);
    EXPECT_FALSE(found.error().description().empty());
}

TEST_F(UpdaterTest, TheNextEndpointIsTriedWhenOneFails) {
    // The first endpoint answers with status 500, so the manifest can only come from the second.
    auto u = updater({stack->url("status/500"), publish("second.tar.gz", newBundle)});
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterTest, AnHttpsRedirectIsFollowed) {
    publish("redirected.tar.gz", newBundle);
    auto found = updater({stack->url("redirect/redirected.tar.gz.json")}).check();
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    EXPECT_TRUE(found->has_value());
}

// A bad check: the endpoint and the error it must give.
struct BadCheck {
    std::string what;
    std::function<std::string(UpdaterTest&)> endpoint;
    ErrorKind kind;
};

class BadChecks : public UpdaterTest, public testing::WithParamInterface<BadCheck> {};

TEST_P(BadChecks, AreErrorsWithBothForms) {
    // A cap of 4096 bytes makes the 10000-character notes of the oversized case exceed it.
    limits.maxManifestBytes = 4096;
    auto endpoint = GetParam().endpoint(*this);
    auto found = updater({endpoint}).check();
    ASSERT_FALSE(found.has_value()) << endpoint;
    EXPECT_EQ(found.error().kind, GetParam().kind) << found.error().diagnostic();
    // The diagnostic must name the error's kind, and the description must not be empty.
    EXPECT_NE(found.error().diagnostic().find(kindName(GetParam().kind)), std::string::npos);
    EXPECT_FALSE(found.error().description().empty());
    // A failed check must leave the bundle exactly as SetUp made it.
    EXPECT_EQ(treeDigest(bundle), before);
}

// The plain-http redirect publishes a real manifest, so the refusal comes from the redirect
// itself. Clearing caFile leaves the self-signed certificate untrusted, which gives a Network
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadChecks,
    testing::Values(
        BadCheck{"http 404", [](UpdaterTest&) { return UpdaterTest::url("missing.json"); },
                 ErrorKind::HttpStatus},
        BadCheck{"http 500", [](UpdaterTest&) { return UpdaterTest::url("status/500"); },
                 ErrorKind::HttpStatus},
        BadCheck{"redirect to plain http",
                 [](UpdaterTest& t) {
                     t.publish("plain.tar.gz", newBundle);
                     return UpdaterTest::url("redirect-http/plain.tar.gz.json");
                 },
                 ErrorKind::Network},
        BadCheck{"manifest not json",
                 [](UpdaterTest&) {
                     UpdaterTest::put("notjson.json", "<html></html>");
                     return UpdaterTest::url("notjson.json");
                 },
                 ErrorKind::InvalidManifest},
        BadCheck{
            "no entry for this platform",
            [](UpdaterTest&) {
                UpdaterTest::put(
                    "other.json",
                    R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
                return UpdaterTest::url("other.json");
            },
            ErrorKind::NoPlatformEntry},
        BadCheck{"oversized manifest",
                 [](UpdaterTest&) {
                     UpdaterTest::put("big.json", R"({"version":"9.0.0","notes":")" +
                                                      std::string(10000, 'n') + "\"}");
                     return UpdaterTest::url("big.json");
                 },
                 ErrorKind::TooLarge},
        BadCheck{"untrusted certificate",
                 [](UpdaterTest& t) {
                     t.limits.caFile.clear();
                     return UpdaterTest::url("status/200");
                 },
                 ErrorKind::Network}),
    zp::test::NameFromWhat{});

// A bad download: what the manifest points at, and the error it must give.
struct BadDownload {
    std::string what;
    std::function<std::string(UpdaterTest&)> publish;  // gives the manifest URL
    ErrorKind kind;
};

class BadDownloadCases : public UpdaterTest, public testing::WithParamInterface<BadDownload> {};

TEST_P(BadDownloadCases, AreRefusedAndTheBundleIsUntouched) {
    // A cap of 64 KiB. The oversized case packs 100 KiB of random bytes, which gzip cannot shrink,
    // so that archive is over the cap.
    limits.maxArchiveBytes = 64 * 1024;
    auto u = updater({GetParam().publish(*this)});
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    ASSERT_TRUE(found->has_value());
    auto installed = u.downloadAndInstall(**found);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, GetParam().kind) << installed.error().diagnostic();
    EXPECT_FALSE(installed.error().description().empty());
    // Besides the bundle staying unchanged, the test folder must hold only the bundle and no open
    // files.
    EXPECT_EQ(treeDigest(bundle), before);
    // Neither the download nor anything unpacked is left, by name or open.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(openFilesUnder(dir.path()), std::vector<std::string>{});
}

// Adds entries after the normal bundle's entries, so a single unsafe entry decides the outcome.
std::string withExtra(std::vector<Entry> extra) {
    auto entries = bundleEntries("0.4521.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return bytesOf(makeTarGz(entries));
}

// The new bundle with its program replaced by `program` (none: left out).
std::string withProgram(std::vector<Entry> program, const std::string& top = "") {
    // With a top folder, every entry moves under it, so the program is no longer at the archive's
    // root. Without one, the root program entry is removed before the given entries are added.
    auto entries = bundleEntries("0.4521.0");
    if (!top.empty())
        for (auto& e : entries)
            e.path = top + "/" + e.path;
    else
        std::erase_if(entries, [](const Entry& e) { return e.path == "zephandor"; });
    entries.insert(entries.end(), program.begin(), program.end());
    return bytesOf(makeTarGz(entries));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDownloadCases,
    testing::Values(
        BadDownload{"signed by another key",
                    [](UpdaterTest& t) {
                        // Signs with the suite's second key while the updater trusts the first.
                        return t.publish("foreign.tar.gz", newBundle, "0.4521.0", &t.stack->other);
                    },
                    ErrorKind::SignatureMismatch},
        BadDownload{"no signature",
                    [](UpdaterTest& t) {
                        writeFile(t.stack->root / "unsigned.tar.gz", newBundle);
                        // An empty signature field cannot be parsed, which is InvalidSignature and
                        // not a mismatch.
                        return t.manifest("unsigned.json", "0.4521.0",
                                          UpdaterTest::url("unsigned.tar.gz"), "");
                    },
                    ErrorKind::InvalidSignature},
        BadDownload{"tampered archive",
                    [](UpdaterTest& t) {
                        auto m = t.publish("tampered.tar.gz", newBundle);
                        auto changed = newBundle;
                        // Flipping bit 0x20 of the middle byte after signing leaves the published
                        // signature describing the original archive.
                        changed[changed.size() / 2] ^= 0x20;
                        writeFile(t.stack->root / "tampered.tar.gz", changed);
                        return m;
                    },
                    ErrorKind::SignatureMismatch},
        BadDownload{"tampered archive signed in the legacy form",
                    [](UpdaterTest& t) {
                        auto m = t.publish("tamperedlegacy.tar.gz", newBundle, "0.4521.0", nullptr,
                                           true);
                        auto changed = newBundle;
                        changed[changed.size() / 2] ^= 0x20;
                        writeFile(t.stack->root / "tamperedlegacy.tar.gz", changed);
                        return m;
                    },
                    ErrorKind::SignatureMismatch},
        BadDownload{"tampered trusted comment",
                    [](UpdaterTest& t) {
                        auto file = t.stack->root / "comment.tar.gz";
                        writeFile(file, newBundle);
                        auto sig = t.stack->key.sign(file);
                        // 18 is the length of "\ntrusted comment: ", so the x goes at the start of
                        // the comment text and the global signature no longer covers it.
                        auto at = sig.find("\ntrusted comment: ") + 18;
                        sig.insert(at, "x");
                        return t.manifest("comment.json", "0.4521.0",
                                          UpdaterTest::url("comment.tar.gz"), b64(sig));
                    },
                    ErrorKind::SignatureMismatch},
        BadDownload{"truncated download",
                    [](UpdaterTest& t) {
                        auto file = t.stack->root / "cut.tar.gz";
                        writeFile(file, newBundle);
                        // The signature is of the whole file, but the URL goes through the
                        // server's "truncated/" path. The expected error is Network, not
                        // SignatureMismatch.
                        return t.manifest("cut.json", "0.4521.0",
                                          UpdaterTest::url("truncated/cut.tar.gz"),
                                          b64(t.stack->key.sign(file)));
                    },
                    ErrorKind::Network},
        BadDownload{"oversized download",
                    [](UpdaterTest& t) {
                        std::string noise(100 * 1024, '\0');
                        randombytes_buf(noise.data(), noise.size());
                        return t.publish("huge.tar.gz",
                                         bytesOf(makeTarGz({{Entry::File, "zephandor", noise}})));
                    },
                    ErrorKind::TooLarge},
        BadDownload{"archive 404",
                    [](UpdaterTest& t) {
                        // The signature and manifest refer to an archive name that was never
                        // written, so the download gets a 404.
                        auto file = t.stack->root / "gone.tar.gz";
                        writeFile(file, newBundle);
                        auto m = t.manifest("gone.json", "0.4521.0",
                                            UpdaterTest::url("gone-elsewhere.tar.gz"),
                                            b64(t.stack->key.sign(file)));
                        return m;
                    },
                    ErrorKind::HttpStatus},
        BadDownload{"archive redirect to plain http",
                    [](UpdaterTest& t) {
                        auto file = t.stack->root / "plainarchive.tar.gz";
                        writeFile(file, newBundle);
                        return t.manifest("plainarchive.json", "0.4521.0",
                                          UpdaterTest::url("redirect-http/plainarchive.tar.gz"),
                                          b64(t.stack->key.sign(file)));
                    },
                    ErrorKind::Network},
        BadDownload{
            "signed bytes that are no archive",
            [](UpdaterTest& t) { return t.publish("noarchive.tar.gz", "not an archive at all"); },
            ErrorKind::Archive},
        BadDownload{
            "archive with dot dot",
            [](UpdaterTest& t) {
                return t.publish("dotdot.tar.gz", withExtra({{Entry::File, "../evil", "x"}}));
            },
            ErrorKind::UnsafeArchive},
        BadDownload{"archive with an absolute path",
                    [](UpdaterTest& t) {
                        return t.publish("abs.tar.gz",
                                         withExtra({{Entry::File, "/tmp/zp-updater-evil", "x"}}));
                    },
                    ErrorKind::UnsafeArchive},
        BadDownload{"archive with an escaping link",
                    [](UpdaterTest& t) {
                        return t.publish("link.tar.gz",
                                         withExtra({{Entry::Symlink, "lib/out", "../../.."}}));
                    },
                    ErrorKind::UnsafeArchive},
        // Signed with our key and safe to unpack, yet nothing the relaunch
        // could start.
        BadDownload{"signed archive without the program",
                    [](UpdaterTest& t) { return t.publish("noprogram.tar.gz", withProgram({})); },
                    ErrorKind::NotRunnable},
        BadDownload{"signed archive inside a top folder",
                    [](UpdaterTest& t) {
                        return t.publish("top.tar.gz", withProgram({}, "Zephandor-0.4521.0"));
                    },
                    ErrorKind::NotRunnable},
        BadDownload{"signed archive whose program is not executable",
                    [](UpdaterTest& t) {
                        return t.publish(
                            "noexec.tar.gz",
                            withProgram({{Entry::File, "zephandor", "#!/bin/sh\n", 0644}}));
                    },
                    ErrorKind::NotRunnable},
        BadDownload{"signed archive whose program is a folder",
                    [](UpdaterTest& t) {
                        return t.publish("folder.tar.gz",
                                         withProgram({{Entry::Dir, "zephandor", "", 0755}}));
                    },
                    ErrorKind::NotRunnable},
        BadDownload{"signed archive whose program is a link",
                    [](UpdaterTest& t) {
                        return t.publish(
                            "symlink.tar.gz",
                            withProgram({{Entry::File, "lib/real", "#!/bin/sh\n", 0755},
                                         {Entry::Symlink, "zephandor", "lib/real"}}));
                    },
                    ErrorKind::NotRunnable}),
    zp::test::NameFromWhat{});

// A body far larger than what it may cost in memory, from a server that
// means harm: the archive goes to disk as it arrives, so the process's peak
// resident size grows by a small, fixed amount, whatever the body's size.
struct HugeBody {
    std::string what;
    std::string path;  // on the test server
    ErrorKind kind;
};

class HugeBodies : public UpdaterTest, public testing::WithParamInterface<HugeBody> {};

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kHugeCap = 160 * kMiB;

TEST_P(HugeBodies, CostLittleMemoryAndLeaveNothingBehind) {
    // The cap is 160 MiB, while the memory check allows growth of under 100 MiB.
    limits.maxArchiveBytes = kHugeCap;
    // A well-formed signature of something else: the body is never the
    // signed file, so only the size cap or the signature can stop it.
    auto small = stack->root / "small.tar.gz";
    writeFile(small, newBundle);
    // The manifest points at the case's path but carries the small archive's signature.
    auto u = updater(
        {manifest("huge.json", "0.4521.0", url(GetParam().path), b64(stack->key.sign(small)))});
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    ASSERT_TRUE(found->has_value());
    MemoryGrowth growth;
    // Without a reset peak, the measure would include everything earlier in the process.
    ASSERT_TRUE(growth.start()) << "/proc/self/clear_refs cannot be written";
    std::uint64_t received = 0;
    auto installed =
        u.downloadAndInstall(**found, {[&](std::uint64_t chunk, std::optional<std::uint64_t>) {
                                           received += chunk;
                                           // Under ASan, sampling at each chunk records the live
                                           // heap while the download runs.
                                           growth.sample();
                                       },
                                       {}});
    const auto growthMiB = growth.bytes() / kMiB;
    std::cout << "[ memory   ] " << GetParam().what << ": " << received / kMiB << " MiB received, "
              << MemoryGrowth::what() << " grew by " << growthMiB << " MiB\n";
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, GetParam().kind) << installed.error().diagnostic();
    EXPECT_LT(growthMiB, 100u) << received / kMiB << " MiB received";
    EXPECT_EQ(treeDigest(bundle), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(openFilesUnder(dir.path()), std::vector<std::string>{});
}

// The limited body is 159 MiB, one MiB under the cap, so it arrives whole and only the signature
// can refuse it. The 900 MiB length is over the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, HugeBodies,
    testing::Values(HugeBody{"zeros without end", "zeros", ErrorKind::TooLarge},
                    HugeBody{"a whole body just under the cap that is not the signed file",
                             "zeros/" + std::to_string(kHugeCap - kMiB),
                             ErrorKind::SignatureMismatch},
                    HugeBody{"a length past the cap", "zeros/" + std::to_string(900 * kMiB),
                             ErrorKind::TooLarge}),
    zp::test::NameFromWhat{});

// The disk fills up under the download (a file size limit stands in for it):
// a clear error, and the part that was written goes.
TEST_F(UpdaterTest, ADownloadThatCannotBeStoredIsAnErrorAndLeavesNothing) {
    auto small = stack->root / "small.tar.gz";
    writeFile(small, newBundle);
    // The manifest URL asks the server's "zeros/" path for 4 MiB, far past the 256 KiB file size
    // limit set below.
    auto u = updater({manifest("full.json", "0.4521.0", url("zeros/" + std::to_string(4 * kMiB)),
                               b64(stack->key.sign(small)))});
    auto found = u.check();
    ASSERT_TRUE(found.has_value()) << found.error().diagnostic();
    ASSERT_TRUE(found->has_value());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit capped{256 * 1024, saved.rlim_max};
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto installed = u.downloadAndInstall(**found);
    // The limit is restored before the handler and before any assertion, so later writes are not
    // capped.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, ErrorKind::Install) << installed.error().diagnostic();
    // The error's details must include the system's EFBIG message.
    EXPECT_NE(installed.error().details.find(std::strerror(EFBIG)), std::string::npos)
        << installed.error().details;
    EXPECT_EQ(treeDigest(bundle), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(openFilesUnder(dir.path()), std::vector<std::string>{});
}

TEST(UpdaterSettings, AreReadFromThePluginObject) {
    auto s = settingsFromJson(nlohmann::json::parse(
        R"({"endpoints":["https://h/m.json"],"pubkey":"k","windows":{"installMode":"quiet"}})"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->endpoints, std::vector<std::string>{"https://h/m.json"});
    EXPECT_EQ(s->pubkey, "k");
    EXPECT_EQ(s->installMode, "quiet");
    EXPECT_TRUE(settingsFromJson(nlohmann::json::parse(R"({"endpoints":[]})"))->endpoints.empty());
    // The bad inputs are an array in place of an object, a string in place of the endpoint list, a
    // non-string endpoint and a non-string public key.
    for (const char* bad :
         {R"([])", R"({"endpoints":"https://h"})", R"({"endpoints":[1]})", R"({"pubkey":5})"})
        EXPECT_EQ(settingsFromJson(nlohmann::json::parse(bad)).error().kind,
                  ErrorKind::InvalidSettings)
            << bad;
    // A plain http endpoint is refused when the updater is created, not when check runs.
    EXPECT_EQ(Updater::create({{"http://h/m.json"}, "", ""}, "1.0.0", "/b/p").error().kind,
              ErrorKind::InvalidSettings);
    // A running version that is not semantic ("1.0") is reported as InvalidSettings.
    EXPECT_EQ(Updater::create({{}, "", ""}, "1.0", "/b/p").error().kind,
              ErrorKind::InvalidSettings);
    // Each of these program paths is refused.
    for (const char* program : {"", "/b/", "p"})
        EXPECT_EQ(Updater::create({{}, "", ""}, "1.0.0", program).error().kind,
                  ErrorKind::InvalidSettings)
            << program;
    // bundle() is the folder that holds the program path: "/b/p" gives "/b".
    EXPECT_EQ(Updater::create({{}, "", ""}, "1.0.0", "/b/p")->bundle(), "/b");
}

}  // namespace
