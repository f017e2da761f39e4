/*
 * Implements panics. panic and capture build a PanicInfo from the caller's position, run the
 * installed hook (or the default printer) through runHooks, then throw or hand back an Unwinding.
 * A thread-local flag makes a panic raised inside a hook abort instead of recursing. The hook
 * lives in a leaked global guarded by a leaked mutex, and it is copied out under the lock so that
 * it runs unlocked. start is the main thread's boundary and turns an escape into status 101.
 */
#include "platform/panic/Panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace platform::panic {
namespace {

std::mutex& hookMutex() {
    static auto* mutex = new std::mutex();  // used by hooks that run at exit
    return *mutex;
}

Hook& installed() {
    static auto* hook = new Hook();
    return *hook;
}

thread_local bool panicking = false;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string threadName() {
    // On the main thread the kernel thread id equals the process id, so it is named main without
    // asking pthreads.
    if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid())
        return "main";
    // 16 bytes is the Linux limit for a thread name, terminator included.
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0')
        return "<unnamed>";
    return name;
}

PanicInfo infoAt(std::string message, const Where& where) {
    PanicInfo info;
    info.message = std::move(message);
    info.location = Location{where.file, where.line, where.column};
    return info;
}

void runHooks(const PanicInfo& info) {
    // A panic from within a hook on this thread would recurse without end, so the process aborts
    // instead.
    if (panicking) {
        std::fputs("thread panicked while processing panic. aborting.\n", stderr);
        std::abort();
    }
    panicking = true;
    Hook hook;
    {
        std::lock_guard lock(hookMutex());
        hook = installed();
    }
    // The hook is called outside the lock: it may take or replace hooks.
    if (hook) {
        hook(info);
    } else {
        defaultHook(info);
    }
    panicking = false;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("uncaught exception: ") + e.what();
    } catch (...) {
        return "uncaught exception of an unknown type";
    }
}

}  // namespace

std::string PanicInfo::debug() const {
    return "PanicHookInfo { payload: Any { .. }, message: " + quoted(message) +
           ", location: Location { file: " + quoted(location.file) +
           ", line: " + std::to_string(location.line) +
           ", col: " + std::to_string(location.column) +
           " }, can_unwind: " + (canUnwind ? "true" : "false") +
           ", force_no_backtrace: " + (forceNoBacktrace ? "true" : "false") + " }";
}

Hook takeHook() {
    std::lock_guard lock(hookMutex());
    Hook taken = std::move(installed());
    // Reset explicitly, since a moved-from std::function is left valid but unspecified.
    installed() = Hook();
    // With nothing installed, the default printer is handed back so that the caller can still
    // chain to it.
    if (!taken)
        taken = defaultHook;
    return taken;
}

void setHook(Hook hook) {
    std::lock_guard lock(hookMutex());
    installed() = std::move(hook);
}

void defaultHook(const PanicInfo& info) {
    // The write below skips the leading newline, so the output reads "thread 'main' panicked at
    // a.cpp:12:5:" followed by the message on its own line.
    std::string text = "\nthread '" + threadName() + "' panicked at " + info.location.file + ":" +
                       std::to_string(info.location.line) + ":" +
                       std::to_string(info.location.column) + ":\n" + info.message + "\n";
    // One write, so that panics of two threads do not interleave.
    std::fwrite(text.data() + 1, 1, text.size() - 1, stderr);
    std::fflush(stderr);
}

void panic(std::string message, Where where) {
    PanicInfo info = infoAt(std::move(message), where);
    runHooks(info);
    throw Unwinding(std::move(info));
}

std::exception_ptr capture(std::exception_ptr error, Where where) {
    if (!error)
        return error;
    // A panic already ran its hooks and is passed on unchanged; anything else is described and
    // sent through the hooks once, here.
    try {
        std::rethrow_exception(error);
    } catch (const Unwinding&) {
        return error;
    } catch (...) {
    }
    PanicInfo info = infoAt(describe(error), where);
    runHooks(info);
    return std::make_exception_ptr(Unwinding(std::move(info)));
}

void report(std::exception_ptr error, Where where) {
    (void)capture(std::move(error), where);
}

int start(void (*entry)()) {
    try {
        entry();
        return 0;
    } catch (...) {
        (void)capture(std::current_exception());
        return 101;
    }
}

}  // namespace platform::panic
