#pragma once

// A framework logger that keeps every line it is given, for tests.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZPInstrumentation/LogFramework.hpp"

namespace zp::test {

class RecordingLogger : public ZPInstrumentation::FrameworkLogger {
  public:
    void log(const ZPInstrumentation::LogMessage& message) override {
        auto formatter = logFormatter();
        std::string line = formatter ? formatter->format(message).value_or("") : message.message;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        threads_.push_back(std::this_thread::get_id());
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::thread::id> threads_;
};

// Only the message text, so that file contents are easy to state.
class MessageOnlyFormatter : public ZPInstrumentation::LogFormatter {
  public:
    std::optional<std::string> format(const ZPInstrumentation::LogMessage& message) const override {
        return message.message;
    }
};

}  // namespace zp::test
