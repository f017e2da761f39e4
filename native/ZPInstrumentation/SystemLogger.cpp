/*
 * Sends each formatted framework log line to the systemd journal as a structured entry, or else to
 * syslog. The destination is fixed at construction: it is given, or chosen by whether the journal
 * socket is writable. A journal send that fails still reaches syslog for that line. Syslog is
 * opened on first use with the category as its identifier, and closed by the destructor.
 */
#include "ZPInstrumentation/SystemLogger.hpp"

#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace ZPInstrumentation {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Checks once per logger whether the journal's socket path is writable; a missing socket or no
// permission selects syslog.
SystemLogger::Destination availableDestination() {
    return ::access(kJournalSocket, W_OK) == 0 ? SystemLogger::Destination::journal
                                               : SystemLogger::Destination::syslog;
}

// Builds one journal field as "NAME=value", e.g. field("CODE_LINE", "42") gives "CODE_LINE=42".
std::string field(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text += name;
    text += '=';
    text += value;
    return text;
}

}  // namespace

int systemLogPriority(FrameworkLevel level) {
    switch (level) {
        case FrameworkLevel::error:
            return LOG_ERR;
        case FrameworkLevel::warning:
            return LOG_WARNING;
        case FrameworkLevel::info:
            return LOG_INFO;
        case FrameworkLevel::debug:
        case FrameworkLevel::verbose:
            return LOG_DEBUG;
        default:
            return LOG_NOTICE;
    }
}

SystemLogger::SystemLogger(std::string subsystem, std::string category)
    : SystemLogger(std::move(subsystem), std::move(category), availableDestination()) {}

SystemLogger::SystemLogger(std::string subsystem, std::string category, Destination destination)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), destination_(destination) {}

SystemLogger::~SystemLogger() {
    if (syslogOpen_)
        closelog();
}

// Nothing is sent when formatting yields no line.
void SystemLogger::log(const LogMessage& message) {
    auto line = formatted(message);
    if (!line)
        return;
    send(systemLogPriority(message.level), *line, message);
}

void SystemLogger::send(int priority, std::string_view line, const LogMessage& message) {
    if (destination_ == Destination::journal) {
        // These strings must stay alive until sd_journal_sendv returns, since the iovecs below
        // point into their buffers; the category serves both as the syslog identifier and as its
        // own field.
        std::string fields[] = {
            field("MESSAGE", line),
            field("PRIORITY", std::to_string(priority)),
            field("SYSLOG_IDENTIFIER", category_),
            field("SUBSYSTEM", subsystem_),
            field("CATEGORY", category_),
            field("CODE_FILE", message.file),
            field("CODE_LINE", std::to_string(message.line)),
            field("CODE_FUNC", message.function.value_or("")),
        };
        iovec vectors[std::size(fields)];
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            vectors[i].iov_base = fields[i].data();
            vectors[i].iov_len = fields[i].size();
        }
        // sd_journal_sendv returns a negative errno on failure, so only a non-negative result ends
        // the call here.
        if (sd_journal_sendv(vectors, static_cast<int>(std::size(vectors))) >= 0)
            return;
        // The journal went away: the line still reaches syslog.
    }
    sendToSyslog(priority, line);
}

void SystemLogger::sendToSyslog(int priority, std::string_view line) {
    if (!syslogOpen_) {
        // `category_` outlives every syslog call: closelog runs in the destructor.
        openlog(category_.c_str(), LOG_PID, LOG_USER);
        syslogOpen_ = true;
    }
    // The line is passed as an argument, never as the format, so a '%' in it prints literally; the
    // precision bounds the read because a string_view need not be NUL-terminated.
    syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace ZPInstrumentation
