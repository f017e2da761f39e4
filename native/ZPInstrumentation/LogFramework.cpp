#include "ZPInstrumentation/LogFramework.hpp"

#include <chrono>

#include "platform/dispatch/ProcessExit.hpp"

namespace ZPInstrumentation {

namespace {

// The framework whose logger runs on this thread right now, if any.
thread_local const LogFramework* deliveringFramework = nullptr;

class DeliveryScope {
  public:
    explicit DeliveryScope(const LogFramework* framework) : previous_(deliveringFramework) {
        deliveringFramework = framework;
    }
    ~DeliveryScope() { deliveringFramework = previous_; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

  private:
    const LogFramework* previous_;
};

// Queued records wait this long for company, so that a burst of lines wakes
// each logger's queue once instead of once per line.
constexpr auto kCoalescing = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<const LogFormatter> FrameworkLogger::logFormatter() const {
    std::lock_guard lock(formatterMutex_);
    return formatter_;
}

std::optional<std::string> FrameworkLogger::formatted(const LogMessage& message) const {
    auto formatter = logFormatter();
    if (!formatter)
        return std::nullopt;
    return formatter->format(message);
}

void FrameworkLogger::setLogFormatter(std::shared_ptr<const LogFormatter> formatter) {
    std::lock_guard lock(formatterMutex_);
    formatter_ = std::move(formatter);
}

LogFramework::~LogFramework() {
    shutdown();
}

const std::shared_ptr<LogFramework>& LogFramework::shared() {
    // Never destroyed: any thread may log until the process has ended. At exit
    // it is flushed and shut down once the workers that log have stopped;
    // records made after that are dropped.
    static const auto* const framework = [] {
        auto* made = new std::shared_ptr<LogFramework>(std::make_shared<LogFramework>());
        std::weak_ptr<LogFramework> weak = *made;
        platform::dispatch::atProcessExit(platform::dispatch::ExitPhase::afterWorkers, [weak] {
            if (auto framework = weak.lock())
                framework->shutdown();
        });
        return made;
    }();
    return *framework;
}
void LogFramework::add(std::shared_ptr<FrameworkLogger> logger) {
    if (!logger)
        return;
    auto channel = std::make_shared<Channel>();
    channel->queue = platform::dispatch::Queue::makeSerial(logger->queueLabel());
    channel->logger = std::move(logger);
    std::lock_guard lock(mutex_);
    if (stopped_)
        return;
    channels_.push_back(std::move(channel));
}

std::vector<std::shared_ptr<FrameworkLogger>> LogFramework::loggers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FrameworkLogger>> result;
    result.reserve(channels_.size());
    for (const auto& channel : channels_)
        result.push_back(channel->logger);
    return result;
}

void LogFramework::append(const std::shared_ptr<Channel>& channel, Pending item) {
    bool urgent = item.done != nullptr;
    {
        std::lock_guard lock(channel->mutex);
        channel->pending.push_back(std::move(item));
        if (urgent) {
            if (channel->urgentDrainQueued)
                return;
            channel->urgentDrainQueued = true;
        } else {
            if (channel->draining)
                return;
        }
        channel->draining = true;
    }
    const LogFramework* framework = this;
    auto work = [framework, channel] { drain(framework, *channel); };
    if (urgent) {
        channel->queue->async(std::move(work));
    } else {
        channel->queue->asyncAfter(channel->queue->now() + kCoalescing, std::move(work));
    }
}

// Any number of drains may be queued for a channel at once (a late one finds
// nothing); what matters is that a record is never left behind: whoever
// appends while no drain is due queues one.
void LogFramework::drain(const LogFramework* framework, Channel& channel) {
    DeliveryScope scope(framework);
    std::deque<Pending> batch;
    for (;;) {
        {
            std::lock_guard lock(channel.mutex);
            channel.urgentDrainQueued = false;
            if (channel.pending.empty()) {
                channel.draining = false;
                return;
            }
            batch.swap(channel.pending);
        }
        for (auto& item : batch) {
            // A logger that throws loses that line, not its queue nor the other loggers.
            try {
                channel.logger->log(*item.message);
            } catch (...) {
            }
            if (item.done)
                item.done->count_down();
        }
        batch.clear();
    }
}

void LogFramework::log(LogMessage message, bool synchronous) {
    // Here, before the record is queued, so that every logger gets it bounded
    // and no queue holds more than the limit for it.
    limitRecordText(message.message, message.metadata);
    auto shared = std::make_shared<const LogMessage>(std::move(message));
    if (deliveringFramework == this)
        synchronous = false;

    std::unique_lock lock(mutex_);
    if (stopped_ || channels_.empty())
        return;
    std::shared_ptr<std::latch> done;
    if (synchronous) {
        done = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(channels_.size()));
    }
    for (const auto& channel : channels_)
        append(channel, Pending{shared, done});
    lock.unlock();
    if (done)
        done->wait();
}

void LogFramework::flushChannels(const std::vector<std::shared_ptr<Channel>>& channels) {
    // Draining here, on the queue, delivers what waits for a coalesced drain.
    for (const auto& channel : channels) {
        channel->queue->sync([this, &channel] {
            drain(this, *channel);
            DeliveryScope scope(this);
            try {
                channel->logger->flush();
            } catch (...) {
            }
        });
    }
}

void LogFramework::flush() {
    if (deliveringFramework == this)
        return;
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(mutex_);
        channels = channels_;
    }
    flushChannels(channels);
}

void LogFramework::shutdown() {
    std::vector<std::shared_ptr<Channel>> channels;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
        channels.swap(channels_);
    }
    if (deliveringFramework == this) {
        // Shut down from inside a logger (the process exiting from a log
        // callback): a queue cannot wait for itself, so the loggers are left
        // to drain and live on for the rest of the process.
        new std::vector<std::shared_ptr<Channel>>(std::move(channels));
        return;
    }
    flushChannels(channels);
}

FrameworkLogHandler::FrameworkLogHandler(std::shared_ptr<LogFramework> framework,
                                         Level defaultLevel, Level synchronousAsOf,
                                         std::string synchronousKey)
    : framework_(std::move(framework)),
      defaultLevel_(defaultLevel),
      synchronousAsOf_(synchronousAsOf),
      synchronousKey_(std::move(synchronousKey)) {}

bool FrameworkLogHandler::isSynchronous(const LogRecord& record) const {
    if (record.level >= synchronousAsOf_)
        return true;
    if (!record.metadata)
        return false;
    const MetadataValue* value = record.metadata->find(synchronousKey_);
    return value != nullptr && value->boolean() == true;
}

void FrameworkLogHandler::log(LogRecord record) {
    if (!framework_)
        return;
    bool synchronous = isSynchronous(record);
    LogMessage message;
    message.message = std::move(record.message);
    message.level = frameworkLevel(record.level);
    message.file = fileBaseName(record.location.file);
    message.function = record.location.function;
    message.line = record.location.line;
    message.timestamp = record.timestamp;
    message.metadata = std::move(record.metadata);
    framework_->log(std::move(message), synchronous);
}

}  // namespace ZPInstrumentation
