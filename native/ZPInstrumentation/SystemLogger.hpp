#pragma once

// The system log: the systemd journal, with the subsystem and the category as
// fields of every entry, or syslog where no journal listens.

#include <string>
#include <string_view>

#include "ZPInstrumentation/LogFramework.hpp"

namespace ZPInstrumentation {

// Syslog priority of a framework level: error -> LOG_ERR, warning -> LOG_WARNING,
// info -> LOG_INFO, debug and verbose -> LOG_DEBUG, anything else LOG_NOTICE.
int systemLogPriority(FrameworkLevel level);

class SystemLogger : public FrameworkLogger {
  public:
    enum class Destination { journal, syslog };

    // Chooses the journal when its socket exists.
    SystemLogger(std::string subsystem, std::string category);
    SystemLogger(std::string subsystem, std::string category, Destination destination);
    ~SystemLogger() override;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }
    Destination destination() const { return destination_; }

    void log(const LogMessage& message) override;
    std::string queueLabel() const override { return "zp.log.system"; }

  protected:
    // Writes one formatted line; tests override it.
    virtual void send(int priority, std::string_view line, const LogMessage& message);

  private:
    void sendToSyslog(int priority, std::string_view line);

    std::string subsystem_;
    std::string category_;
    Destination destination_;
    bool syslogOpen_ = false;
};

}  // namespace ZPInstrumentation
