#pragma once

// Every native log record of this test process, kept for the tests that read
// log lines. Installed as the process's logging set-up before any test runs.

#include <mutex>
#include <string>
#include <vector>

#include "ZPInstrumentation/Logger.hpp"

namespace ZPAudioCapture::test {

struct CapturedLine {
    std::string label;  // the logger's label: the file that logged
    ZPInstrumentation::Level level;
    std::string message;
};

class EngineLogCapture {
  public:
    static EngineLogCapture& shared();

    void add(CapturedLine line);
    void clear();
    // The messages logged under `label`, in order.
    std::vector<std::string> messages(const std::string& label) const;
    std::vector<CapturedLine> lines() const;
    // How many messages of `label` are exactly `message` (or start with it,
    // with `prefix`).
    int count(const std::string& label, const std::string& message, bool prefix = false) const;

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

}  // namespace ZPAudioCapture::test
