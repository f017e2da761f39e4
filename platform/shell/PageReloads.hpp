#pragma once

// When a window's page is loaded again after its web process ended. The
// first few ends are taken up at once; a page that keeps ending waits longer
// each time, so that a page that brings its engine down as it loads costs a
// load every few seconds, not a tight loop. Main thread only.

#include <chrono>
#include <deque>
#include <map>
#include <string>

namespace platform::shell {

class PageReloads {
  public:
    using Clock = std::chrono::steady_clock;

    // Ends within this span of each other count together.
    static constexpr Clock::duration kSpan = std::chrono::minutes(1);
    // This many ends within the span are loaded again at once; each one
    // after them waits twice as long as the one before, up to the longest.
    static constexpr int kAtOnce = 3;
    static constexpr Clock::duration kFirstWait = std::chrono::seconds(2);
    static constexpr Clock::duration kLongestWait = std::chrono::seconds(30);

    struct Next {
        int endsWithinSpan = 0;  // this one included
        Clock::duration wait{0};
    };

    // Records that the page of the window `label` ended at `now` and says
    // how long to wait before loading it again.
    Next ended(const std::string& label, Clock::time_point now);

  private:
    std::map<std::string, std::deque<Clock::time_point>> ends_;
};

}  // namespace platform::shell
