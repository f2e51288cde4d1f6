#include "support/loopback_http.h"

#include <curl/curl.h>

#include "support/unicode.h"

namespace voxtrel::support {
namespace {

struct Exchange {
    bool read_body = false;
    bool stopped_at_body = false;
    std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    if (!exchange->read_body) {
        exchange->stopped_at_body = true;
        return 0;  // ends the transfer: the caller does not want the body
    }
    exchange->body.append(data, size * count);
    return size * count;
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
    curl_easy_reset(curl);
    const std::string url = "http://127.0.0.1:" + std::to_string(request.port) + request.path;
    Exchange exchange;
    exchange.read_body = request.read_body;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    curl_slist* headers = nullptr;
    // Without this libcurl holds a large body back for up to a second, waiting for a
    // "100 Continue" that small servers never send.
    headers = curl_slist_append(headers, "Expect:");
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (!request.content_type.empty())
            headers = curl_slist_append(headers, ("Content-Type: " + request.content_type).c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

    LoopbackAnswer answer;
    answer.status = status;
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && exchange.stopped_at_body)) {
        answer.outcome = LoopbackAnswer::Outcome::answered;
        if (request.read_body) answer.body = to_utf8(to_u32(exchange.body));
        return answer;
    }
    answer.error = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // A status is known once a final head was parsed, even when the body then failed.
    answer.outcome = status != 0 ? LoopbackAnswer::Outcome::body_failed : LoopbackAnswer::Outcome::no_answer;
    return answer;
}

}  // namespace voxtrel::support
