#pragma once
// The HTTP client model downloads run on: one libcurl easy handle per download, driven inside
// the download's own task. A plain GET (no range, no content coding) that follows at most 10
// redirects, connects within the connect timeout and gives up when the head, or the next piece
// of the body, keeps it waiting longer than the idle timeout; no limit on the whole transfer.
// The transfer is watched at least every kWatchInterval, data or not, so a cancellation or the
// idle limit ends it on time even while the server sends nothing.
// Only http and https are spoken, and a transfer that starts on https never leaves it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::model_manager {

inline constexpr std::chrono::milliseconds kWatchInterval{100};

struct DownloadTimeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds idle{60'000};
};
DownloadTimeouts download_timeouts();
void set_download_timeouts(DownloadTimeouts timeouts);  // tests shorten them

// Tests: the only certificate authorities trusted for https (a PEM file); empty: the system's.
void set_download_ca_file(std::string path);

struct HttpClient {
    std::shared_ptr<void> handle;  // the easy handle
};
// "Could not create HTTP client: {}" when libcurl cannot make a handle.
support::Result<HttpClient> download_client();

// The head of the response the transfer ends on (redirects and interim answers are passed by).
struct ResponseHead {
    long status = 0;
    std::optional<uint64_t> declared;  // Content-Length, when the server sent one
};

enum class PieceAnswer { keep_going, cancelled, write_failed, refused };

struct GetHandlers {
    // Called once with a 2xx head, before any body arrives; an error ends the transfer.
    std::function<support::Status(const ResponseHead&)> on_head;
    // Each non-empty piece of the body, in order. A write failure or a refusal puts its text in
    // `error`.
    std::function<PieceAnswer(std::string_view piece, std::string& error)> on_piece;
    // Asked at every watch, also while nothing arrives; true ends the transfer as cancelled.
    std::function<bool()> cancelled;
};

enum class GetEnd {
    complete,         // the whole body was handed to on_piece
    no_response,      // failed before a final head: connection, redirects, a stalled head
    bad_status,       // the final head had a status outside 200-299; no body was read
    head_refused,     // on_head answered an error
    cancelled,        // on_piece answered cancelled
    write_failed,     // on_piece answered write_failed
    refused,          // on_piece answered refused
    transport_error,  // the body failed after the head: reset, cut short, stalled
};

struct GetResult {
    GetEnd end = GetEnd::complete;
    long status = 0;    // the final status, when a final head arrived
    std::string error;  // the client's or the handler's text
};

GetResult http_get(HttpClient& client, const std::string& url, const GetHandlers& handlers);

}  // namespace voxtrel::model_manager
