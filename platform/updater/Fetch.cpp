/*
 * Performs one HTTPS GET with libcurl and hands the body to a caller's sink while the transfer
 * runs. fetchInto sets up the easy handle, and curl calls onData for each piece; onData enforces
 * the byte cap, forwards pieces only for answers below 300 and reports progress. Each abort onData
 * causes is recorded in a Sink, which fetchInto reads after curl_easy_perform to choose the error.
 * fetch builds on fetchInto by collecting every piece into one string.
 */
#include "platform/updater/Fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace platform::updater {
namespace {

// Per-transfer state that onData fills in and fetchInto reads once the transfer ends.
struct Sink {
    const FetchOptions* options;
    const BodySink* body;
    CURL* curl;
    std::uint64_t received = 0;
    bool tooLarge = false;
    std::optional<UpdaterError> refused;  // what the body's taker said
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // The cap is checked before counting: with maxBytes 1048576 and 1048000 already received, a
    // piece of 1000 bytes makes 1049000 and stops the transfer.
    if (sink->received + n > sink->options->maxBytes) {
        sink->tooLarge = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    sink->received += n;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // Bodies of error statuses still count against the cap and are reported to onChunk, but never
    // reach the sink.
    if (status < 300) {
        auto taken = (*sink->body)(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
        if (!taken) {
            sink->refused = taken.error();
            // Returning fewer bytes than given makes curl abort; the sink's error is kept so it
            // can become the result.
            return 0;
        }
    }
    if (sink->options->onChunk) {
        curl_off_t length = -1;
        // curl reports -1 when the length is unknown, which is passed on as nullopt.
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        sink->options->onChunk(
            n, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                           : std::nullopt);
    }
    return n;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

Expected<void> fetchInto(const std::string& url, const FetchOptions& options,
                         const BodySink& body) {
    static std::once_flag once;
    static CURLcode global = CURLE_OK;
    // Initialisation runs once per process; a failure is remembered and every later call fails the
    // same way.
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return fail(ErrorKind::Network, "libcurl did not initialise");
    // The handle is cleaned up on every return path through CurlFree.
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return fail(ErrorKind::Network, "libcurl did not initialise");
    Sink sink{&options, &body, curl.get(), 0, false, std::nullopt};
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Stops libcurl from using signals for time-outs, which a threaded program cannot allow.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.totalTimeout.count()));
    // A stalled transfer ends long before the whole time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A speed below 1 byte per second for as long as the connect time-out aborts the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.connectTimeout.count()));
    // Lets curl refuse at once when the server announces a length above the cap.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // The buffer lives on this stack frame and is only read before this function returns.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    CURLcode rc = curl_easy_perform(c);
    // The cap is checked first, because exceeding it also makes curl_easy_perform return an error
    // code.
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(ErrorKind::TooLarge,
                    url + " is larger than " + std::to_string(options.maxBytes) + " bytes");
    if (sink.refused)
        return tl::unexpected(*sink.refused);
    if (rc != CURLE_OK) {
        std::string why = errorText[0] ? errorText : curl_easy_strerror(rc);
        if (rc == CURLE_UNSUPPORTED_PROTOCOL)
            why = "only HTTPS is allowed, also for redirects: " + why;
        return fail(ErrorKind::Network, url + ": " + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Any status of 300 or more, including a 3xx left over after redirects, counts as an HTTP
    // failure.
    if (status >= 300)
        return fail(ErrorKind::HttpStatus, url + ": status " + std::to_string(status));
    return {};
}

Expected<std::string> fetch(const std::string& url, const FetchOptions& options) {
    std::string body;
    // The string grows by each piece; the cap in options bounds its final size.
    auto done = fetchInto(url, options, [&](std::span<const std::uint8_t> piece) -> Expected<void> {
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    });
    if (!done)
        return tl::unexpected(done.error());
    return body;
}

}  // namespace platform::updater
