/*
 * A single background thread takes envelope bodies from a bounded deque and posts each one over
 * HTTPS through a libcurl multi handle, then removes the item's file when the status is final.
 * push, close and run share mutex_ and changed_; busy_ covers the item that has left the deque but
 * is still being posted, so close's drain wait counts it. close waits for the drain, then sets
 * abandon_ and wakes the poll through transfer_, so post returns 0 and run returns.
 */
#include "platform/crash/Sender.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <mutex>

namespace platform::crash {
namespace {

// Reporting the whole chunk as taken lets libcurl go on; a smaller count would end the transfer
// with a write error. Only the status is needed.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void initCurlOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe; call_once runs it once per process however many Senders
    // are built, on whatever threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Sender::Sender(SenderSettings settings) : settings_(std::move(settings)) {
    initCurlOnce();
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "crash-sender");
        run();
    });
}

Sender::~Sender() {
    // A zero timeout checks the drain predicate once, so queued work is dropped unless nothing is
    // queued or being posted.
    close(std::chrono::milliseconds(0));
}

bool Sender::push(std::string body, std::filesystem::path removeWhenSent) {
    std::lock_guard lock(mutex_);
    if (closing_ || queue_.size() >= settings_.capacity)
        return false;
    queue_.push_back(Item{std::move(body), std::move(removeWhenSent)});
    changed_.notify_all();
    return true;
}

bool Sender::close(std::chrono::milliseconds timeout) {
    bool drained;
    {
        std::unique_lock lock(mutex_);
        closing_ = true;
        changed_.notify_all();
        // The !busy_ part counts the item run already popped; an empty queue alone would end the
        // wait while a post is still running.
        drained = changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
        if (!drained)
            queue_.clear();
    }
    abandon_ = true;
    {
        // Wakes a transfer still running out of its poll at once.
        std::lock_guard lock(mutex_);
        // post clears transfer_ under this lock before freeing the handle, so the wakeup never
        // touches a freed multi handle.
        if (transfer_)
            curl_multi_wakeup(static_cast<CURLM*>(transfer_));
        changed_.notify_all();
    }
    // A second close, such as the destructor's after an explicit call, finds the thread already
    // joined.
    if (thread_.joinable())
        thread_.join();
    return drained;
}

void Sender::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (queue_.empty() || abandon_) {
                if (closing_)
                    return;
                continue;
            }
            item = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same critical section as the pop, so close never sees an empty queue and
            // an idle sender while an item is in flight.
            busy_ = true;
        }
        const long status = post(item.body);
        // Kept for a later start only when trying again can help: no answer,
        // a server error, or being told to slow down. Any other answer is
        // final, and resending the same report at every start would not
        // change it.
        const bool final = status != 0 && status != 408 && status != 429 && status < 500;
        // For example 200 or 400 removes the file; 0, 408, 429 and 503 keep it.
        if (final && !item.removeWhenSent.empty()) {
            std::error_code ignored;
            std::filesystem::remove(item.removeWhenSent, ignored);
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        changed_.notify_all();
    }
}

long Sender::post(const std::string& body) {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        return 0;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, ("X-Sentry-Auth: " + settings_.authHeader).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // libcurl reads the body from this buffer without copying it; body is run's item, which
    // outlives this call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(mutex_);
        transfer_ = multi;
    }

    long status = 0;
    int running = 1;
    // Polling for 100 ms at a time lets an abandon from close end the loop between polls, or at
    // once through curl_multi_wakeup; status then stays 0.
    while (running > 0 && !abandon_) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // A timeout, TLS or connection failure gives no CURLE_OK, so status stays 0 and the file
        // is kept.
        if (msg->msg == CURLMSG_DONE && msg->data.result == CURLE_OK)
            curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
    }
    {
        std::lock_guard lock(mutex_);
        transfer_ = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return status;
}

}  // namespace platform::crash
