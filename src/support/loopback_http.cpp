#include "support/loopback_http.h"

#include <curl/curl.h>

#include <algorithm>

#include "support/unicode.h"

namespace voxtrel::support {
namespace {

// Shared by loopback_request and on_body for one transfer: what the caller asked for and why the
// transfer stopped, which tells a wanted stop from a failure.
struct Exchange {
    bool read_body = false;
    size_t body_limit = 0;
    bool stopped_at_body = false;
    bool too_long = false;
    std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Returning fewer bytes than libcurl passed makes it end the transfer with CURLE_WRITE_ERROR;
    // stopped_at_body lets the caller treat that as an answer.
    if (!exchange->read_body) {
        exchange->stopped_at_body = true;
        return 0;  // ends the transfer: the caller does not want the body
    }
    std::string& body = exchange->body;
    // The body never grows past the limit, so the subtraction cannot wrap below zero.
    if (n > exchange->body_limit - body.size()) {
        exchange->too_long = true;
        return 0;  // ends the transfer
    }
    // Grown by doubling but never past the limit, so the buffer stays within it too.
    if (body.size() + n > body.capacity())
        body.reserve(std::min(exchange->body_limit, std::max(body.capacity() * 2, body.size() + n)));
    body.append(data, n);
    return n;
}

std::string too_long_text(size_t limit) {
    // A whole number of MiB reads as MiB: 8388608 gives "8 MiB", 1000 gives "1000 bytes".
    if (limit % (size_t{1} << 20) == 0) return "the answer is larger than " + std::to_string(limit >> 20) + " MiB";
    return "the answer is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<LoopbackHttpClient> loopback_http_client(std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds total_timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return err("libcurl could not create a handle");
    return LoopbackHttpClient{std::shared_ptr<void>(curl, [](void* h) { curl_easy_cleanup(static_cast<CURL*>(h)); }),
                              connect_timeout, total_timeout};
}

LoopbackAnswer loopback_request(LoopbackHttpClient& client, const LoopbackRequest& request) {
    CURL* curl = static_cast<CURL*>(client.handle.get());
    // Clears every option of the request before, so headers, POST data or a size limit never carry
    // over.
    curl_easy_reset(curl);
    const std::string url = "http://127.0.0.1:" + std::to_string(request.port) + request.path;
    Exchange exchange;
    exchange.read_body = request.read_body;
    exchange.body_limit = request.body_limit;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // No proxy from the environment may take a request meant for this host.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // Keeps libcurl from using signals for its timeouts, which would reach other threads of the
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    // An announced length past the limit ends the exchange at the head.
    if (request.read_body)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    curl_slist* headers = nullptr;
    // Without this libcurl holds a large body back for up to a second, waiting for a
    // "100 Continue" that small servers never send.
    headers = curl_slist_append(headers, "Expect:");
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl uses this pointer without copying, so request.body must stay alive until
        // curl_easy_perform returns, which it does within this call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (!request.content_type.empty())
            headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(curl);
    // Freed only after the transfer, since libcurl reads the list during it.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    LoopbackAnswer answer;
    answer.status = status;
    // A transfer ended on purpose at the body had its status and head, so it counts as answered.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && exchange.stopped_at_body)) {
        answer.outcome = LoopbackAnswer::Outcome::answered;
        if (request.read_body)
            answer.body = is_valid_utf8(exchange.body) ? std::move(exchange.body) : replace_invalid_utf8(exchange.body);
        return answer;
    }
    // Either on_body hit the limit mid-transfer or libcurl refused an announced length past it;
    // both read the same.
    if (exchange.too_long || code == CURLE_FILESIZE_EXCEEDED) answer.error = too_long_text(request.body_limit);
    else answer.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // A status is known once a final head was parsed, even when the body then failed.
    answer.outcome = status != 0 ? LoopbackAnswer::Outcome::body_failed : LoopbackAnswer::Outcome::no_answer;
    return answer;
}

}  // namespace voxtrel::support
