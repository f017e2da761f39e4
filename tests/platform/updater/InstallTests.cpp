/*
 * Tests installArchive, which replaces a bundle folder with the contents of a tar.gz archive and
 * checks the program file inside it. Each test starts from an old bundle in a temporary folder and
 * records that bundle's digest. After a refused install, the test expects the digest unchanged and
 * nothing left beside the bundle. Parameterized suites cover archives that escape the bundle or
 * hold special files, trees without a runnable program, and failures injected through the fault
 * and exchange hooks at each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "ArchiveMaker.hpp"
#include "UpdaterFixture.hpp"
#include "platform/updater/Install.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/Subprocess.hpp"

using namespace platform::updater;
using namespace zp::test::updater;

namespace {

class InstallTest : public testing::Test {
  protected:
    // The old bundle holds a file, a nested file and a relative link, and the new archives contain
    // none of them. Any leftover therefore shows a merge rather than a swap.
    void SetUp() override {
        bundle = dir.path() / "Zephandor";
        writeFile(bundle / "zephandor", "old program");
        writeFile(bundle / "res" / "old.txt", "old resource");
        fs::create_symlink("old.txt", bundle / "res" / "link");
        before = treeDigest(bundle);
    }
    // Nothing beside the bundle but the bundle (and what the test put there).
    std::vector<std::string> besideBundle() const {
        std::vector<std::string> names;
        // directory_iterator gives no fixed order, which is why the test that expects two names
        // sorts them first.
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        return names;
    }
    TempDir dir;
    fs::path bundle;
    std::map<std::string, std::string> before;
};

TEST_F(InstallTest, ReplacesTheBundleWithTheArchive) {
    auto archive = makeTarGz(bundleEntries("2.0.0"));
    ASSERT_TRUE(installArchive(archive, bundle, "zephandor").has_value());
    EXPECT_EQ(readFile(bundle / "zephandor"), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(readFile(bundle / "lib" / "current"), "data of 2.0.0");
    // lib/up resolves through ../ to the program, so its content equals the program's.
    EXPECT_EQ(readFile(bundle / "lib" / "up"), readFile(bundle / "zephandor"));
    EXPECT_EQ(fs::status(bundle / "zephandor").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // res exists only in the old bundle, so its absence shows that the tree was replaced rather
    // than merged.
    EXPECT_FALSE(fs::exists(bundle / "res"));
    EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
}

TEST_F(InstallTest, ASecondInstallGoesToTheSamePlace) {
    ASSERT_TRUE(installArchive(makeTarGz(bundleEntries("2.0.0")), bundle, "zephandor").has_value());
    // The running program's files were swapped out from under it; the bundle
    // path, fixed at start-up, still names the installed bundle.
    ASSERT_TRUE(installArchive(makeTarGz(bundleEntries("3.0.0")), bundle, "zephandor").has_value());
    EXPECT_EQ(readFile(bundle / "lib" / "data.txt"), "data of 3.0.0");
    EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
}

TEST_F(InstallTest, TwoInstallsWhileTheFirstProgramStillRuns) {
    // The running program is one of the bundle's files (cat, which ends when
    // its input closes); after the first swap its executable lives only in
    // the removed tree.
    fs::copy_file("/bin/cat", bundle / "zephandor", fs::copy_options::overwrite_existing);
    zp::test::Subprocess running({(bundle / "zephandor").string()});
    ASSERT_TRUE(running.started());
    // A started fork has not yet executed the program: only its echo shows
    // that it runs from the bundle before the bundle is swapped away.
    ASSERT_TRUE(running.writeInput("running\n"));
    ASSERT_EQ(running.readLine(std::chrono::seconds(30)), "running");
    ASSERT_TRUE(installArchive(makeTarGz(bundleEntries("2.0.0")), bundle, "zephandor").has_value());
    ASSERT_TRUE(installArchive(makeTarGz(bundleEntries("3.0.0")), bundle, "zephandor").has_value());
    EXPECT_EQ(readFile(bundle / "lib" / "data.txt"), "data of 3.0.0");
    EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
    // A zero timeout gives no exit status while cat still runs, which shows that the two swaps did
    // not stop it.
    EXPECT_FALSE(running.wait(std::chrono::milliseconds(0)).has_value());
    running.closeInput();
    // Closing input makes cat reach end of file and exit with status 0.
    EXPECT_EQ(running.wait(std::chrono::seconds(30)), 0);
}

struct UnsafeCase {
    std::string what;
    std::vector<Entry> extra;
    ErrorKind kind;
};

class UnsafeArchives : public InstallTest, public testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeArchives, AreRefusedAndTheBundleIsUntouched) {
    auto entries = bundleEntries("2.0.0");
    // The hostile entries follow a complete, valid bundle. A refusal therefore cannot come from
    // anything missing from the bundle.
    entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
    fs::create_directories(dir.path() / "outside");
    auto r = installArchive(makeTarGz(entries), bundle, "zephandor");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, GetParam().kind) << r.error().diagnostic();
    EXPECT_EQ(treeDigest(bundle), before);
    // outside is the folder the escaping paths aim at, so it must stay empty.
    EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/zp-updater-escape"));
    auto beside = besideBundle();
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"Zephandor", "outside"}));
}

// In the climbing case, self/self/.. looks lexically like self. Because self points at the bundle
// root, resolving it yields the root's parent. Writing through a link is expected as
// ErrorKind::Archive, unlike every other case, which expects UnsafeArchive.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeArchives,
    testing::Values(
        UnsafeCase{"dot dot", {{Entry::File, "../outside/x", "x"}}, ErrorKind::UnsafeArchive},
        UnsafeCase{"dot dot inside",
                   {{Entry::File, "lib/../../outside/x", "x"}},
                   ErrorKind::UnsafeArchive},
        UnsafeCase{"absolute path",
                   {{Entry::File, "/tmp/zp-updater-escape", "x"}},
                   ErrorKind::UnsafeArchive},
        UnsafeCase{
            "absolute link", {{Entry::Symlink, "lib/etc", "/etc"}}, ErrorKind::UnsafeArchive},
        UnsafeCase{"escaping link",
                   {{Entry::Symlink, "lib/out", "../../outside"}},
                   ErrorKind::UnsafeArchive},
        UnsafeCase{"link climbing through a link",
                   {{Entry::Symlink, "self", "."}, {Entry::Symlink, "climb", "self/self/.."}},
                   ErrorKind::UnsafeArchive},
        UnsafeCase{"write through a link",
                   {{Entry::Symlink, "lib/dir", "."}, {Entry::File, "lib/dir/x", "x"}},
                   ErrorKind::Archive},
        UnsafeCase{"escaping hard link",
                   {{Entry::Hardlink, "lib/h", "../outside/x"}},
                   ErrorKind::UnsafeArchive},
        UnsafeCase{"device file", {{Entry::CharDevice, "lib/null", ""}}, ErrorKind::UnsafeArchive},
        UnsafeCase{"fifo", {{Entry::Fifo, "lib/pipe", ""}}, ErrorKind::UnsafeArchive}),
    zp::test::NameFromWhat{});

// Trees that unpack safely but hold no program the relaunch could start.
struct UnrunnableCase {
    std::string what;
    std::vector<Entry> entries;
};

// Drops only the top-level program entry; entries under lib stay.
std::vector<Entry> withoutProgram(std::vector<Entry> entries) {
    std::erase_if(entries, [](const Entry& e) { return e.path == "zephandor"; });
    return entries;
}

// Prefixes every path with one folder and inserts that folder first. The program then exists only
// inside the folder and not at the top.
std::vector<Entry> insideTopFolder(std::vector<Entry> entries) {
    for (auto& e : entries)
        e.path = "Zephandor-2.0.0/" + e.path;
    entries.insert(entries.begin(), {Entry::Dir, "Zephandor-2.0.0", "", 0755});
    return entries;
}

// Swaps in a different program entry while keeping the rest of a 2.0.0 bundle.
std::vector<Entry> withProgram(Entry program) {
    auto entries = withoutProgram(bundleEntries("2.0.0"));
    entries.push_back(std::move(program));
    return entries;
}

class UnrunnableTrees : public InstallTest, public testing::WithParamInterface<UnrunnableCase> {};

TEST_P(UnrunnableTrees, AreRefusedAndTheBundleIsUntouched) {
    auto r = installArchive(makeTarGz(GetParam().entries), bundle, "zephandor");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::NotRunnable) << r.error().diagnostic();
    // The description must quote the program name in double quotes.
    EXPECT_NE(r.error().description().find("\"zephandor\""), std::string::npos)
        << r.error().description();
    EXPECT_EQ(treeDigest(bundle), before);
    EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
}

// Mode 0655 gives the owner read and write but no execute, so execute rights for group and others
// alone do not count. A link named like the program is refused even though its target would run.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnrunnableTrees,
    testing::Values(
        UnrunnableCase{"no program", withoutProgram(bundleEntries("2.0.0"))},
        UnrunnableCase{"everything in a top folder", insideTopFolder(bundleEntries("2.0.0"))},
        UnrunnableCase{"program not executable",
                       withProgram({Entry::File, "zephandor", "#!/bin/sh\n", 0644})},
        UnrunnableCase{"program executable by others only",
                       withProgram({Entry::File, "zephandor", "#!/bin/sh\n", 0655})},
        UnrunnableCase{"a folder named like the program",
                       withProgram({Entry::Dir, "zephandor", "", 0755})},
        UnrunnableCase{"a link named like the program",
                       [] {
                           auto entries = withProgram({Entry::Symlink, "zephandor", "lib/real"});
                           entries.push_back({Entry::File, "lib/real", "#!/bin/sh\n", 0755});
                           return entries;
                       }()}),
    zp::test::NameFromWhat{});

// A program the owner may execute is enough, a script included.
TEST_F(InstallTest, AnExecutableProgramOfAnyKindIsAccepted) {
    // Every mode here has the owner execute bit, and 0500 shows that a read-only program is still
    // accepted. The installed file must keep exactly the archive's mode.
    for (unsigned mode : {0755u, 0700u, 0500u}) {
        SCOPED_TRACE(mode);
        auto entries = withProgram({Entry::File, "zephandor", "#!/bin/sh\necho 2.0.0\n", mode});
        ASSERT_TRUE(installArchive(makeTarGz(entries), bundle, "zephandor").has_value());
        auto st = fs::symlink_status(bundle / "zephandor");
        EXPECT_TRUE(fs::is_regular_file(st));
        EXPECT_EQ(static_cast<unsigned>(st.permissions()), mode);
    }
    // A hard link is the file itself.
    auto entries = withoutProgram(bundleEntries("3.0.0"));
    entries.push_back({Entry::File, "lib/real", "#!/bin/sh\necho 3.0.0\n", 0755});
    // The hard link names an earlier entry, so the program ends up as a regular file with
    // lib/real's content.
    entries.push_back({Entry::Hardlink, "zephandor", "lib/real"});
    ASSERT_TRUE(installArchive(makeTarGz(entries), bundle, "zephandor").has_value());
    EXPECT_EQ(readFile(bundle / "zephandor"), "#!/bin/sh\necho 3.0.0\n");
}

TEST_F(InstallTest, ProgramNamesThatAreNoFileNameAreAnError) {
    // Each name is empty, a dot name, contains a slash or is absolute, so none of them is a single
    // file name in the bundle root.
    for (const char* name : {"", ".", "..", "bin/zephandor", "/zephandor"}) {
        auto r = installArchive(makeTarGz(bundleEntries("2.0.0")), bundle, name);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error().kind, ErrorKind::Install) << r.error().diagnostic();
        EXPECT_EQ(treeDigest(bundle), before);
        EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
    }
}

TEST_F(InstallTest, ABrokenArchiveIsRefused) {
    auto archive = makeTarGz(bundleEntries("2.0.0"));
    // Cuts at 0 and 10 bytes leave no usable gzip stream, and the half cut ends mid-data. Size
    // minus 4 drops only the last field of the gzip trailer, so even an almost whole archive must
    // be caught.
    for (auto cut : {std::size_t{0}, std::size_t{10}, archive.size() / 2, archive.size() - 4}) {
        std::vector<std::uint8_t> part(archive.begin(), archive.begin() + static_cast<long>(cut));
        auto r = installArchive(part, bundle, "zephandor");
        ASSERT_FALSE(r.has_value()) << cut;
        EXPECT_EQ(r.error().kind, ErrorKind::Archive) << r.error().diagnostic();
        EXPECT_EQ(treeDigest(bundle), before);
    }
}

TEST_F(InstallTest, AnArchiveThatUnpacksPastItsCapIsRefused) {
    // 100000 repeated bytes compress to very little. The cap of 50000 is therefore reached by the
    // unpacked size, not by the archive's size.
    auto archive = makeTarGz({{Entry::File, "big", std::string(100000, 'z')}});
    InstallOptions options;
    options.maxUnpackedBytes = 50000;
    auto r = installArchive(archive, bundle, "zephandor", options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(treeDigest(bundle), before);
}

// An exchangeErrno of 0 leaves the real exchange in place, and an empty kind means the install
// must succeed.
struct FaultCase {
    std::string what;
    std::optional<InstallStep> failAt;  // a simulated failure at this step
    int exchangeErrno;                  // or the exchange fails with this
    bool newBundle;                     // which whole bundle is left at the path
    std::optional<ErrorKind> kind;
};

class InterruptedInstall : public InstallTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(InterruptedInstall, LeavesOneWholeBundle) {
    const auto& c = GetParam();
    InstallOptions options;
    // The hook is called at each InstallStep, and returning an error stops the install at that
    // step.
    options.fault = [&](InstallStep s) -> Expected<void> {
        if (c.failAt == s)
            return fail(ErrorKind::Install, "simulated");
        return {};
    };
    if (c.exchangeErrno)
        options.exchange = [&](const fs::path&, const fs::path&) { return c.exchangeErrno; };
    auto r = installArchive(makeTarGz(bundleEntries("2.0.0")), bundle, "zephandor", options);
    if (c.kind) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *c.kind) << r.error().diagnostic();
    } else {
        EXPECT_TRUE(r.has_value());
    }
    if (c.newBundle) {
        EXPECT_EQ(readFile(bundle / "lib" / "data.txt"), "data of 2.0.0");
        // Five digest entries match the five entries that bundleEntries makes.
        EXPECT_EQ(treeDigest(bundle).size(), 5u);
    } else {
        EXPECT_EQ(treeDigest(bundle), before);
    }
    EXPECT_EQ(besideBundle(), std::vector<std::string>{"Zephandor"});
}

// EINVAL and ENOSYS from the exchange are reported as Unsupported, while EXDEV is an Install
// error. Only a fault after Swapped leaves the new bundle in place and still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Steps, InterruptedInstall,
    testing::Values(
        FaultCase{"after unpacking", InstallStep::Unpacked, 0, false, ErrorKind::Install},
        FaultCase{"before the exchange", InstallStep::Exchange, 0, false, ErrorKind::Install},
        FaultCase{"exchange unsupported EINVAL", std::nullopt, EINVAL, false,
                  ErrorKind::Unsupported},
        FaultCase{"exchange unsupported ENOSYS", std::nullopt, ENOSYS, false,
                  ErrorKind::Unsupported},
        FaultCase{"exchange fails EXDEV", std::nullopt, EXDEV, false, ErrorKind::Install},
        FaultCase{"after the exchange", InstallStep::Swapped, 0, true, std::nullopt}),
    zp::test::NameFromWhat{});

TEST_F(InstallTest, AMissingBundleIsAnError) {
    // The bundle path does not exist, and the failed install must not create it.
    auto r = installArchive(makeTarGz(bundleEntries("2.0.0")), dir.path() / "nope", "zephandor");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Install);
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));
}

}  // namespace
