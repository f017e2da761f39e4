#pragma once

// The one background thread that posts envelopes, in the order they were
// queued. The queue is bounded: a caller never waits for the network.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace platform::crash {

struct SenderSettings {
    std::string url;
    std::string authHeader;
    std::string caFile;
    std::size_t capacity = 64;
};

class Sender {
  public:
    explicit Sender(SenderSettings settings);
    // Stops at once, abandoning what is queued.
    ~Sender();

    // False when the queue is full or the sender is closing. A file named by
    // `removeWhenSent` is removed once the service gave a final answer
    // (accepted, or refused for good); it stays when there was no answer, a
    // server error or a request to slow down.
    bool push(std::string body, std::filesystem::path removeWhenSent = {});

    // Lets the queue drain for at most `timeout`, then abandons the rest and
    // joins the thread. True when nothing was left. Idempotent.
    bool close(std::chrono::milliseconds timeout);

  private:
    struct Item {
        std::string body;
        std::filesystem::path removeWhenSent;
    };
    void run();
    // The HTTP status, or 0 when the transfer failed or was abandoned.
    long post(const std::string& body);

    SenderSettings settings_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::atomic<bool> abandon_{false};
    void* transfer_ = nullptr;  // the running transfer's multi handle, under mutex_
    std::thread thread_;
};

}  // namespace platform::crash
