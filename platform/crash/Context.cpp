/*
 * Gathers what a report says about the running process: the OS context from uname and an
 * os-release file, the libc runtime and CPU architecture, one image entry per loaded ELF object
 * with its GNU build id turned into a debug id, and stack traces taken with backtrace and named
 * through dladdr. It also makes random event ids, wall-clock timestamps and the kernel thread id.
 * The functions keep no shared state apart from the per-thread random generator in newEventId.
 * Image entries carry absolute start addresses, and stack traces carry absolute return addresses,
 * so the two can be matched against each other later.
 */
#include "platform/crash/Context.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace platform::crash {
namespace {

// The buffer holds "0x", up to 16 hex digits of a 64-bit value and the terminator; 4096 becomes
// "0x1000".
std::string hex(std::uintptr_t value) {
    char buffer[2 + 16 + 1];
    std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(value));
    return buffer;
}

// Strips one pair of matching outer quotes, double or single, as os-release values may carry them:
// "\"Ubuntu\"" gives Ubuntu, while a lone quote or a mismatched pair is returned unchanged.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// A missing or unreadable file yields an empty string, which systemContexts takes as the cue to
// try the second os-release location.
std::string readAll(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string executablePath() {
    char buffer[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length; on
    // failure the result is empty and addImage then skips the object.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Two lower-case hex digits per byte, in order: {0xab, 0x01} gives "ab01".
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// The dl_iterate_phdr callback, called once per loaded object with `data` pointing at the images
// array; it returns 0 on every path, so iteration covers every object. The object's extent is the
// lowest start and highest end over its PT_LOAD segments, later shifted by the load bias
// dlpi_addr.
int addImage(dl_phdr_info* info, std::size_t, void* data) {
    auto& images = *static_cast<Json*>(data);
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    std::vector<std::uint8_t> buildId;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = std::min<std::uintptr_t>(low, ph.p_vaddr);
            high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
        } else if (ph.p_type == PT_NOTE && buildId.empty()) {
            // Notes are read in place from the mapped segment, at the load bias plus the segment's
            // virtual address.
            auto* p = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
            const std::uint8_t* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const std::uint8_t* name = p + sizeof(ElfW(Nhdr));
                // Name and descriptor are each padded to a multiple of 4 bytes: the 4-byte "GNU\0"
                // name ends exactly at the descriptor, while a 5-byte name would take 8.
                const std::uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
                // A descriptor that would run past the segment ends the walk instead of reading
                // beyond the mapping.
                if (desc + note->n_descsz > end)
                    break;
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                    std::memcmp(name, "GNU", 4) == 0) {
                    buildId.assign(desc, desc + note->n_descsz);
                    break;
                }
                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }
    }
    // An object with no loadable segment has nothing mapped to report.
    if (low == UINTPTR_MAX)
        return 0;
    std::string file = info->dlpi_name ? info->dlpi_name : "";
    // An empty name seen while no image is yet recorded is taken to be the main program, whose
    // path comes from /proc; later nameless objects are dropped.
    if (file.empty())
        file = images.empty() ? executablePath() : std::string();
    if (file.empty())
        return 0;  // the vDSO and other nameless mappings: nothing to symbolicate against
    // image_addr is the absolute start of the lowest loaded segment and image_size reaches the end
    // of the highest, gaps included: bias 0x7f0000000000 with segments at 0x0 and 0x2000, each
    // 0x1000 long, gives 0x7f0000000000 and 0x3000.
    Json image = {{"type", "elf"},
                  {"code_file", file},
                  {"image_addr", hex(info->dlpi_addr + low)},
                  {"image_size", high - low}};
    if (!buildId.empty()) {
        image["code_id"] = hexBytes(buildId);
        image["debug_id"] = debugIdFromBuildId(buildId);
    }
    images.push_back(std::move(image));
    return 0;
}

}  // namespace

// A key that repeats keeps its last value, and lines without '=' are skipped. NAME falls back to
// uname's sysname; version and raw_description are added only when the text had them.
Json osContextFrom(const std::string& osRelease, const std::string& sysname,
                   const std::string& release, const std::string& version) {
    std::string name, versionId, pretty;
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        if (key == "NAME")
            name = value;
        if (key == "VERSION_ID")
            versionId = value;
        if (key == "PRETTY_NAME")
            pretty = value;
    }
    Json os = {{"type", "os"},
               {"name", name.empty() ? sysname : name},
               {"kernel_version", release},
               {"build", version}};
    if (!versionId.empty())
        os["version"] = versionId;
    if (!pretty.empty())
        os["raw_description"] = pretty;
    return os;
}

// Adds a device context with the machine architecture next to os and runtime; /usr/lib/os-release
// is read only when /etc/os-release gives nothing.
Json systemContexts() {
    utsname u{};
    uname(&u);
    std::string osRelease = readAll("/etc/os-release");
    if (osRelease.empty())
        osRelease = readAll("/usr/lib/os-release");
    Json contexts;
    contexts["os"] = osContextFrom(osRelease, u.sysname, u.release, u.version);
    contexts["runtime"] = {
        {"type", "runtime"}, {"name", "glibc"}, {"version", gnu_get_libc_version()}};
    contexts["device"] = {{"type", "device"}, {"arch", u.machine}};
    return contexts;
}

Json loadedImages() {
    Json images = Json::array();
    dl_iterate_phdr(addImage, &images);
    return images;
}

// Shorter build ids are zero-padded to 16 bytes and longer ones cut; the order table reverses
// bytes 0-3, 4-5 and 6-7, so a build id starting 01 02 03 04 05 06 07 08 gives
// "04030201-0605-0807-".
std::string debugIdFromBuildId(const std::vector<std::uint8_t>& buildId) {
    std::uint8_t b[16] = {};
    for (std::size_t i = 0; i < 16 && i < buildId.size(); ++i)
        b[i] = buildId[i];
    // The GUID's first three fields are stored little-endian.
    const std::uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        // Dashes before output bytes 4, 6, 8 and 10 make the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        std::snprintf(pair, sizeof pair, "%02x", b[order[i]]);
        out += pair;
    }
    return out;
}

// At most 128 frames are taken; the extra 1 also drops captureStack's own frame, so skip 0 starts
// at its caller, and a skip at or beyond the depth gives an empty vector.
std::vector<std::uintptr_t> captureStack(std::size_t skip) {
    void* frames[128];
    const int n = backtrace(frames, 128);
    std::vector<std::uintptr_t> out;
    for (int i = static_cast<int>(skip) + 1; i < n; ++i)
        out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    return out;
}

Json stacktraceJson(const std::vector<std::uintptr_t>& addresses) {
    Json frames = Json::array();
    // The addresses come innermost first, so walking them backwards emits outermost first. dladdr
    // only finds dynamic symbols, so functions absent from that table get a package but no
    // function name.
    for (auto it = addresses.rbegin(); it != addresses.rend(); ++it) {
        Json frame = {{"instruction_addr", hex(*it)}};
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(*it), &info) != 0) {
            if (info.dli_fname)
                frame["package"] = info.dli_fname;
            if (info.dli_sname) {
                frame["function"] = info.dli_sname;
                frame["symbol_addr"] = hex(reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            }
        }
        frames.push_back(std::move(frame));
    }
    return Json{{"frames", std::move(frames)}};
}

std::string newEventId() {
    // One generator per thread lets concurrent calls run without a lock; each is seeded once, on
    // its thread's first call.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t a = random(), b = random();
    // Bits 12-15 of the first half become 0100, the UUID version nibble; the two top bits of the
    // second half become 10, the variant.
    a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 1
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return buffer;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The fraction is cut to whole microseconds, so 1.5 gives 1970-01-01T00:00:01.500000Z; a negative
// fraction, from a time before the epoch, prints as zero microseconds.
std::string rfc3339(double seconds) {
    const auto whole = static_cast<std::time_t>(seconds);
    const auto micros = static_cast<long>((seconds - static_cast<double>(whole)) * 1e6);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  micros < 0 ? 0 : micros);
    return buffer;
}

std::uint64_t currentThreadId() {
    // The raw gettid system call gives the kernel's thread id, the number the fatal-signal report
    // also records.
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

}  // namespace platform::crash
