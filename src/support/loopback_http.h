#pragma once
// A blocking HTTP client for the helper servers the app runs on 127.0.0.1 (the Gemma runtime,
// the formatter server). One request per client; never through a proxy (libcurl would send
// even 127.0.0.1 through http_proxy). The body of the answer is read only when asked for, and
// only up to a limit: a helper that answers without end must not take the app's memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace voxtrel::support {

struct LoopbackHttpClient {
    std::shared_ptr<void> handle;  // the libcurl easy handle
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};  // the whole exchange, body included
};

// An error (libcurl's text) when no handle can be made.
Result<LoopbackHttpClient> loopback_http_client(std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds total_timeout);

// An answer to one transcript is a few kilobytes of JSON; a body past this is no answer.
inline constexpr size_t kLoopbackBodyLimit = size_t{4} << 20;

struct LoopbackRequest {
    std::string method = "GET";  // "GET" or "POST"
    uint16_t port = 0;
    std::string path = "/";
    std::string_view body;     // sent with POST; the caller keeps it alive
    std::string content_type;  // sent with POST when not empty
    bool read_body = false;    // false: the exchange ends once the head has arrived
    // With read_body: a longer body (announced or received) ends the transfer as body_failed.
    size_t body_limit = kLoopbackBodyLimit;
};

// A POST of a JSON body whose answer is read whole.
inline LoopbackRequest json_post(uint16_t port, std::string path, std::string_view body) {
    LoopbackRequest request;
    request.method = "POST";
    request.port = port;
    request.path = std::move(path);
    request.body = body;
    request.content_type = "application/json";
    request.read_body = true;
    return request;
}

struct LoopbackAnswer {
    enum class Outcome {
        answered,     // a final head arrived, and the body too when it was asked for
        no_answer,    // failed before a head: connection refused or reset, timeout
        body_failed,  // the head arrived, the body did not (reset, cut short, timeout, too long)
    };
    Outcome outcome = Outcome::answered;
    long status = 0;    // the head's status, when one arrived
    std::string body;   // with read_body: the body as text, invalid UTF-8 replaced
    std::string error;  // libcurl's text when not answered
};

LoopbackAnswer loopback_request(LoopbackHttpClient& client, const LoopbackRequest& request);

}  // namespace voxtrel::support
