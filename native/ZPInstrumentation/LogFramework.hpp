#pragma once

// The logging framework: a set of loggers, each fed by its own serial queue,
// and the handler that carries the front end's records into it.
//
// Every logger receives records one at a time and in one order shared by all
// loggers, the order in which the logging calls entered `log`. A synchronous
// record returns from `log` only after every logger has processed it.

#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZPInstrumentation/Formatters.hpp"
#include "ZPInstrumentation/Logger.hpp"
#include "platform/dispatch/Queue.hpp"

namespace ZPInstrumentation {

// One logger of the framework. `log` and `flush` run only on the logger's own
// queue, never two at once.
class FrameworkLogger {
  public:
    virtual ~FrameworkLogger() = default;

    virtual void log(const LogMessage& message) = 0;
    // Returns once what `log` has taken is written out.
    virtual void flush() {}

    // May be set from any thread.
    std::shared_ptr<const LogFormatter> logFormatter() const;
    void setLogFormatter(std::shared_ptr<const LogFormatter> formatter);

  protected:
    // The line the current formatter makes of `message`; none without a
    // formatter, or when it makes no line.
    std::optional<std::string> formatted(const LogMessage& message) const;

  public:
    // Label of the logger's queue.
    virtual std::string queueLabel() const { return "zp.log.logger"; }

  private:
    mutable std::mutex formatterMutex_;
    std::shared_ptr<const LogFormatter> formatter_;
};

class LogFramework {
  public:
    LogFramework() = default;
    // Delivers what is queued, then ends the loggers' queues.
    ~LogFramework();
    LogFramework(const LogFramework&) = delete;
    LogFramework& operator=(const LogFramework&) = delete;

    // The process's instance, never destroyed. The process-exit sequence shuts
    // it down once every worker has stopped; it drops records after that.
    static const std::shared_ptr<LogFramework>& shared();

    // Adds a logger for all levels, on a new serial queue of its own.
    void add(std::shared_ptr<FrameworkLogger> logger);
    // In the order added.
    std::vector<std::shared_ptr<FrameworkLogger>> loggers() const;

    // Hands the record to every logger, its text first bounded by
    // `limitRecordText` (Logger.hpp). A record logged from inside a logger
    // of this framework is never waited for (the logger would wait for itself).
    void log(LogMessage message, bool synchronous);

    // Returns after every record already logged has been processed and each
    // logger flushed. Does nothing when called from inside one of the loggers.
    void flush();

    // Flushes, ends the queues, and drops every later record.
    void shutdown();

  private:
    struct Pending {
        std::shared_ptr<const LogMessage> message;
        std::shared_ptr<std::latch> done;  // set for a synchronous record
    };

    // One logger, its queue and the records waiting for it. The logging thread
    // only appends; a drain on the queue takes everything that has piled up.
    // Queued records are drained shortly after the first of them, so that the
    // logging thread rarely pays for waking a queue; a synchronous record is
    // drained at once.
    struct Channel {
        std::shared_ptr<FrameworkLogger> logger;
        platform::dispatch::QueuePtr queue;
        std::mutex mutex;
        std::deque<Pending> pending;
        bool draining = false;           // a drain is queued or running
        bool urgentDrainQueued = false;  // an immediate drain is queued
    };

    void append(const std::shared_ptr<Channel>& channel, Pending item);
    static void drain(const LogFramework* framework, Channel& channel);
    void flushChannels(const std::vector<std::shared_ptr<Channel>>& channels);

    // Held while a record is appended to every channel, so that all loggers
    // see one order. Taken before a channel's own mutex.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Channel>> channels_;
    bool stopped_ = false;
};

// The front end's handler that feeds a framework: records at `synchronousAsOf`
// or above, and records whose metadata holds `synchronousKey` = true (a
// Boolean), are delivered synchronously; the rest are queued.
class FrameworkLogHandler : public LogHandler {
  public:
    FrameworkLogHandler(std::shared_ptr<LogFramework> framework, Level defaultLevel,
                        Level synchronousAsOf, std::string synchronousKey);

    Level defaultLevel() const override { return defaultLevel_; }
    void log(LogRecord record) override;

    bool isSynchronous(const LogRecord& record) const;

  private:
    std::shared_ptr<LogFramework> framework_;
    Level defaultLevel_;
    Level synchronousAsOf_;
    std::string synchronousKey_;
};

}  // namespace ZPInstrumentation
