/*
 * Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write a small line-based
 * text report, using only raw system calls and buffers made in advance, then re-raise the signal
 * under the action installed before them. installFatalSignalHandlers must run first, since it
 * fixes the report paths and prepares the unwinder and alternate stack; publishCrashScope hands
 * the handler the scope to append through two static buffers. On a later start, storedCrashFiles
 * lists the finished reports of other processes oldest first, parseStoredCrash reads one back, and
 * eventFromStoredCrash turns it into a fatal exception event.
 */
#include "platform/crash/FatalSignals.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace platform::crash {
namespace {

// previousActions is indexed in this same order, through indexOf.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// A scope larger than this is not stored; publishCrashScope then clears the active scope, so a
// report carries no scope rather than an older one.
constexpr std::size_t kScopeCapacity = 256 * 1024;
// The alternate stack lets the handler run even when the fault came from running out of the
// thread's own stack.
constexpr std::size_t kAltStackSize = 128 * 1024;
// The first line of every report; parseStoredCrash refuses any file that does not start with it.
constexpr const char* kMagic = "ZPCRASH 1";

// Everything the handler touches is made before it can run.
struct sigaction previousActions[kSignalCount];
// Fixed arrays filled once at install, because the handler cannot build strings.
char reportPath[PATH_MAX];
char partialPath[PATH_MAX];
std::atomic<bool> installed{false};
// Set by the first handler to run: it picks the one thread that writes the report and makes
// publishCrashScope stop for good.
std::atomic<bool> crashing{false};
// Lets a thread that faults while another writes the report wait until the file is renamed.
std::atomic<bool> reportWritten{false};

// Two scope buffers: writers fill the one the handler is not pointed at,
// then flip. Once a handler has started (`crashing`), writers stop for good,
// so the buffer the handler reads is never written under it.
char scopeBuffers[2][kScopeCapacity];
std::atomic<std::size_t> scopeLengths[2];
// -1 means no scope is published, and the report then gets no scope line.
std::atomic<int> activeScope{-1};
std::mutex& publishMutex() {
    // Allocated once and never freed, so the mutex is never destroyed while a late caller might
    // still lock it.
    static auto* mutex = new std::mutex();
    return *mutex;
}

// --- async-signal-safe output ---------------------------------------------

class SafeWriter {
  public:
    // Buffers output in a fixed 1 KiB array and emits it only through ::write, so it neither
    // allocates nor locks and may run inside the handler.
    explicit SafeWriter(int fd) : fd_(fd) {}
    // The destructor pushes out the last buffered bytes, which is why writeReport ends the
    // writer's block before closing the descriptor.
    ~SafeWriter() { flush(); }
    void put(const char* text, std::size_t length) {
        while (length > 0) {
            if (used_ == sizeof buffer_)
                flush();
            const std::size_t n = std::min(length, sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, text, n);
            used_ += n;
            text += n;
            length -= n;
        }
    }
    void put(const char* text) { put(text, std::strlen(text)); }
    // Digits fill a local array from its end; 24 bytes hold the 20 digits of the largest 64-bit
    // value, and the do-while prints "0" for zero.
    void decimal(unsigned long long value) {
        char digits[24];
        int i = sizeof digits;
        do {
            digits[--i] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(digits + i, sizeof digits - static_cast<std::size_t>(i));
    }
    void signedDecimal(long long value) {
        if (value < 0) {
            put("-");
            // Negating value + 1 avoids overflowing on the most negative value; -5 becomes 4 + 1 =
            // 5.
            decimal(static_cast<unsigned long long>(-(value + 1)) + 1);
        } else {
            decimal(static_cast<unsigned long long>(value));
        }
    }
    // The same backward fill in base 16 with a "0x" prefix; 18 bytes hold 16 digits and the
    // prefix, and zero prints "0x0".
    void hex(std::uintptr_t value) {
        char digits[2 + 16];
        int i = sizeof digits;
        do {
            digits[--i] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        digits[--i] = 'x';
        digits[--i] = '0';
        put(digits + i, sizeof digits - static_cast<std::size_t>(i));
    }
    void flush() {
        std::size_t done = 0;
        // Short writes continue where they stopped; an error or a zero-byte write drops the rest,
        // and the buffer is emptied either way.
        while (done < used_) {
            const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }

  private:
    int fd_;
    char buffer_[1024];
    std::size_t used_ = 0;
};

// Writes one "key value" line per field: signal, code, address, time as seconds.microseconds,
// kernel thread id, frames as hex return addresses innermost first, then the published scope JSON
// if any. Nothing is written when the partial file cannot be opened.
void writeReport(int signal, const siginfo_t* info) {
    const int fd = ::open(partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    {
        SafeWriter out(fd);
        out.put(kMagic);
        out.put("\nsignal ");
        out.decimal(static_cast<unsigned>(signal));
        out.put("\ncode ");
        out.signedDecimal(info ? info->si_code : 0);
        out.put("\naddress ");
        out.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        out.put("\ntime ");
        out.decimal(static_cast<unsigned long long>(now.tv_sec));
        out.put(".");
        char micros[7];
        long us = now.tv_nsec / 1000;
        // Always six digits with leading zeros: 42000 ns gives "000042".
        for (int i = 5; i >= 0; --i, us /= 10)
            micros[i] = static_cast<char>('0' + us % 10);
        out.put(micros, 6);
        out.put("\nthread ");
        out.decimal(static_cast<unsigned long long>(syscall(SYS_gettid)));
        // The unwinder was loaded at install time, so this allocates nothing.
        void* frames[64];
        // The frames include the handler's own, up to 64 in all.
        const int count = backtrace(frames, 64);
        out.put("\nframes");
        for (int i = 0; i < count; ++i) {
            out.put(" ");
            out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        }
        // The scope goes on a single line after "scope ", and parseStoredCrash parses the rest of
        // that line as JSON.
        const int scope = activeScope.load();
        if (scope >= 0) {
            out.put("\nscope ");
            out.put(scopeBuffers[scope], scopeLengths[scope].load());
        }
        out.put("\n");
    }
    ::close(fd);
    // Only a complete report gets the name the next start looks for.
    ::rename(partialPath, reportPath);
}

// Returns kSignalCount for a signal not in the table, which onFatalSignal takes as having no saved
// action to restore.
std::size_t indexOf(int signal) {
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal)
            return i;
    return kSignalCount;
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    // The handler's open, write and clock calls may change errno; it is put back before the
    // re-raise.
    const int savedErrno = errno;
    // The exchange lets exactly one fault, the first, write the report; faults on other threads,
    // and a second fault on the writing thread, take the waiting branch.
    if (!crashing.exchange(true)) {
        writeReport(signal, info);
        reportWritten = true;
    } else {
        // Another thread is writing the report: give it a moment before this
        // signal ends the process under it (a bounded wait; on the writing
        // thread itself it only delays the end).
        for (int i = 0; i < 100 && !reportWritten; ++i) {
            // At most 100 pauses of 10 ms, about one second in all.
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    const std::size_t i = indexOf(signal);
    if (i < kSignalCount) {
        struct sigaction restore = previousActions[i];
        // A previous SIG_IGN becomes SIG_DFL, so the re-raised signal still ends the process.
        if (!(restore.sa_flags & SA_SIGINFO) && restore.sa_handler == SIG_IGN)
            restore.sa_handler = SIG_DFL;
        sigaction(signal, &restore, nullptr);
    }
    errno = savedErrno;
    // Blocked while we run: delivered with the restored action as soon as we
    // return (a real fault would also recur on return).
    raise(signal);
}

// Refuses a path whose terminator would not fit in PATH_MAX, leaving the target as it was.
bool copyPath(char* into, const std::string& path) {
    if (path.size() + 1 > PATH_MAX)
        return false;
    std::memcpy(into, path.c_str(), path.size() + 1);
    return true;
}

// Signals outside the table give the generic "signal".
const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

// Whole words only: "0xzz" is not 0.
std::uintptr_t strictNumber(const std::string& word, int base) {
    std::size_t used = 0;
    // In base 16 the conversion accepts the "0x" prefix the writer emits; no digits or overflow
    // throw, and together with the trailing check any malformed word makes parseStoredCrash fail.
    const auto value = std::stoull(word, &used, base);
    if (used != word.size())
        throw std::invalid_argument("trailing characters in " + word);
    return static_cast<std::uintptr_t>(value);
}

std::string hexText(std::uintptr_t value) {
    std::ostringstream out;
    // Reading back this text and printing it again gives the same form the handler wrote.
    out << "0x" << std::hex << value;
    return out.str();
}

}  // namespace

bool installFatalSignalHandlers(const std::filesystem::path& directory, std::string* why) {
    static std::mutex mutex;
    // The static mutex and the installed flag let only the first successful call take effect; a
    // later call, even with another directory, returns true and keeps the first paths.
    std::lock_guard lock(mutex);
    if (installed)
        return true;
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        if (why)
            *why = "cannot create " + directory.string() + ": " + ec.message();
        return false;
    }
    // Process id and start second keep the names of different processes apart:
    // directory/1234-<seconds>.crash, with .partial for the file being written.
    const std::string base =
        (directory / (std::to_string(getpid()) + "-" + std::to_string(time(nullptr)))).string();
    if (!copyPath(reportPath, base + ".crash") || !copyPath(partialPath, base + ".partial")) {
        if (why)
            *why = "crash-report folder path too long: " + directory.string();
        return false;
    }
    // backtrace() loads the unwinder on its first call; do that now, not in
    // the handler.
    void* warm[2];
    (void)backtrace(warm, 2);

    stack_t current{};
    // An alternate stack that is already set up is kept; one is mapped only when none is active.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory != MAP_FAILED) {
            stack_t alt{};
            alt.ss_sp = memory;  // kept for the process's life
            alt.ss_size = kAltStackSize;
            sigaltstack(&alt, nullptr);
        }
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The empty mask adds nothing, but without SA_NODEFER the caught signal stays blocked while
    // the handler runs, which the raise at its end relies on.
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &action, &previousActions[i]);
    installed = true;
    return true;
}

bool fatalSignalHandlersInstalled() {
    return installed;
}

// Writers take publishMutex in turn and fill the buffer the handler is not pointed at, storing its
// length before flipping activeScope: from -1 or 1 buffer 0 is written, from 0 buffer 1.
void publishCrashScope(std::string_view scopeJson) {
    std::lock_guard lock(publishMutex());
    if (crashing)
        return;
    const int next = activeScope.load() == 0 ? 1 : 0;
    if (scopeJson.size() > kScopeCapacity) {
        activeScope = -1;
        return;
    }
    std::memcpy(scopeBuffers[next], scopeJson.data(), scopeJson.size());
    scopeLengths[next] = scopeJson.size();
    activeScope = next;
}

// Returns nothing when the magic line is missing, when any number fails to parse, or when no
// signal line exists; unknown keys are ignored, and code and time are read with stol and stod.
std::optional<StoredCrash> parseStoredCrash(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kMagic)
        return std::nullopt;
    StoredCrash crash;
    bool haveSignal = false;
    try {
        while (std::getline(lines, line)) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value =
                space == std::string::npos ? std::string() : line.substr(space + 1);
            if (key == "signal") {
                crash.signal = static_cast<int>(strictNumber(value, 10));
                haveSignal = true;
            } else if (key == "code") {
                crash.code = static_cast<int>(std::stol(value));
            } else if (key == "address") {
                crash.address = strictNumber(value, 16);
            } else if (key == "time") {
                crash.time = std::stod(value);
            } else if (key == "thread") {
                crash.thread = strictNumber(value, 10);
            } else if (key == "frames") {
                std::istringstream words(value);
                for (std::string word; words >> word;)
                    crash.frames.push_back(strictNumber(word, 16));
            } else if (key == "scope") {
                // With exceptions off, a parse error gives a discarded value, which is not an
                // object, so a damaged scope is dropped while the rest of the report stays.
                Json scope = Json::parse(value, nullptr, false);
                if (scope.is_object())
                    crash.scope = std::move(scope);
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!haveSignal)
        return std::nullopt;
    return crash;
}

Json eventFromStoredCrash(const StoredCrash& crash) {
    // The event starts as a copy of the stored scope, so its keys stay unless one of the keys set
    // here overwrites them.
    Json event = crash.scope;
    event["event_id"] = newEventId();
    event["timestamp"] = rfc3339(crash.time);
    event["platform"] = "native";
    event["level"] = "fatal";
    const std::string name = signalName(crash.signal);
    // The value reads, for example, "Fatal signal SIGSEGV (code 1) at address 0x10".
    Json exception = {
        {"type", name},
        {"value", "Fatal signal " + name + " (code " + std::to_string(crash.code) +
                      ") at address " + hexText(crash.address)},
        {"thread_id", crash.thread},
        {"mechanism",
         {{"type", "signalhandler"},
          {"handled", false},
          {"meta",
           {{"signal", {{"number", crash.signal}, {"code", crash.code}, {"name", name}}}}}}},
    };
    // The addresses are of a process that no longer runs: no names for them.
    Json frames = Json::array();
    // The stored frames are innermost first and are reversed to put the outermost first.
    for (auto it = crash.frames.rbegin(); it != crash.frames.rend(); ++it)
        frames.push_back({{"instruction_addr", hexText(*it)}});
    exception["stacktrace"] = {{"frames", frames}};
    event["exception"] = {{"values", Json::array({exception})}};
    return event;
}

// Lists .crash files other than this process's own, oldest modification time first with ties
// ordered by path, and deletes leftover .partial files of other processes; a directory error ends
// the scan with what was found so far.
std::vector<std::filesystem::path> storedCrashFiles(const std::filesystem::path& directory) {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& path = it->path();
        std::error_code ignored;
        // This process's own partial path is spared, since its handler may be writing it.
        if (path.extension() == ".partial" && path.string() != partialPath) {
            std::filesystem::remove(path, ignored);
        } else if (path.extension() == ".crash" && path.string() != reportPath &&
                   it->is_regular_file(ignored)) {
            found.emplace_back(std::filesystem::last_write_time(path, ignored), path);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> out;
    for (auto& [when, path] : found)
        out.push_back(std::move(path));
    return out;
}

}  // namespace platform::crash
