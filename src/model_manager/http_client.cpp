/*
 * Runs one GET on a caller's libcurl easy handle. http_get copies the shared timeouts and CA file
 * under a lock, sets up the handle, then drives it through perform_watched on a private multi
 * handle. A Transfer record, reached by every callback through its user pointer, carries the idle
 * timer, the final head and the reason the transfer stopped. on_header passes over interim and
 * followed-redirect heads and hands the first final 2xx head to on_head, and on_body hands pieces
 * to on_piece; either one ends the transfer by setting stop and returning 0. http_get then turns
 * stop, libcurl's code and its error buffer into a GetResult.
 */
#include "model_manager/http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <strings.h>

namespace voxtrel::model_manager {
namespace {

using Clock = std::chrono::steady_clock;

// Guards TIMEOUTS and CA_FILE; readers take copies under it, so a running transfer keeps the
// values it started with.
std::mutex SETTINGS_MUTEX;
DownloadTimeouts TIMEOUTS;
std::string CA_FILE;

// Bodies arrive in pieces of up to this size; larger pieces mean fewer writes on fast links.
constexpr long kReceiveBuffer = 512 * 1024;

// Why the transfer was ended from our side, set by a callback or the watch loop; none means
// libcurl finished or failed by itself, and http_get then judges by its return code.
enum class Stop { none, bad_status, head_refused, cancelled, write_failed, refused, idle };

// Lives on http_get's stack for the whole transfer and is used only on the calling thread, by the
// callbacks and the watch loop; `handlers` is a reference, so the caller's GetHandlers must
// outlive the call.
struct Transfer {
    Transfer(CURL* c, const GetHandlers& h, std::chrono::milliseconds i) : curl(c), handlers(h), idle(i) {}
    CURL* curl;
    const GetHandlers& handlers;
    std::chrono::milliseconds idle;

    // The idle timer runs from the moment a request is sent, is reset by every byte of head or
    // body, and is stopped between a redirect's head and the next request.
    bool waiting = false;
    Clock::time_point last_data{};

    bool location_in_head = false;  // the head being read carries a Location
    // Set once the head the transfer ends on is read; after it, header lines are trailers and body
    // bytes are the real content.
    bool final_head = false;
    ResponseHead head;
    Stop stop = Stop::none;
    std::string stop_error;
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Called before each request is sent, including each redirect's, so it restarts the idle timer for
// every hop.
int on_request_sent(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->waiting = true;
    t->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_data = Clock::now();
    if (t->final_head) return length;  // trailers of a chunked body
    const std::string_view line(data, length);
    // A status line opens a new head, so a Location seen in an earlier head must not mark this
    // one.
    if (starts_with_nocase(line, "HTTP/")) {
        t->location_in_head = false;
        return length;
    }
    if (starts_with_nocase(line, "location:")) {
        t->location_in_head = true;
        return length;
    }
    // Any other header line only resets the timer; only the blank line that ends a head goes on.
    if (line != "\r\n" && line != "\n") return length;

    // The end of one head: interim answers and redirects that will be followed pass by.
    long status = 0;
    // By the end of a head libcurl has parsed its status line, so this is the code of this head.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx such as 100 Continue is interim; another head follows.
    if (status < 200) return length;
    // A 3xx with Location is followed by libcurl, so the timer stops until on_request_sent starts
    // it again; a 3xx without one is taken as final and ends as bad_status.
    if (status >= 300 && status < 400 && t->location_in_head) {
        t->waiting = false;
        return length;
    }
    t->final_head = true;
    t->head.status = status;
    // Returning 0 makes libcurl abort the transfer; stop lets http_get report bad_status instead
    // of libcurl's error.
    if (status > 299) {
        t->stop = Stop::bad_status;
        return 0;
    }
    curl_off_t declared = -1;
    // -1 when no Content-Length came, which leaves declared empty.
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0)
        t->head.declared = static_cast<uint64_t>(declared);
    if (auto accepted = t->handlers.on_head(t->head); !accepted) {
        t->stop = Stop::head_refused;
        t->stop_error = accepted.error();
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->last_data = Clock::now();
    // Body bytes before the final head belong to interim or redirect answers and are dropped;
    // empty pieces are never handed on.
    if (length == 0 || !t->final_head) return length;
    switch (t->handlers.on_piece(std::string_view(data, length), t->stop_error)) {
        case PieceAnswer::keep_going:
            return length;
        case PieceAnswer::cancelled:
            t->stop = Stop::cancelled;
            return 0;
        case PieceAnswer::write_failed:
            t->stop = Stop::write_failed;
            return 0;
        case PieceAnswer::refused:
            t->stop = Stop::refused;
            return 0;
    }
    // Reached only for a value outside PieceAnswer; it aborts with stop left none, so libcurl's
    // own error is reported.
    return 0;
}

// libcurl's own progress calls slow down to one a second while nothing arrives, too late for
// a cancellation: the transfer runs on a multi handle whose wait is cut at every watch.
CURLcode perform_watched(CURL* curl, Transfer& t) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int left = 0;
        // Drains every queued message; the handle's result is in its DONE message.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            rc = message->data.result;
            done = true;
        }
        // Ending with running at 0 but no DONE message leaves rc at CURLE_OK, so http_get then
        // decides by final_head alone.
        if (done || running == 0) break;
        // Checked on every pass, which comes at most kWatchInterval apart because the poll below
        // waits no longer.
        if (t.handlers.cancelled && t.handlers.cancelled()) {
            t.stop = Stop::cancelled;
            rc = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Only while waiting: with idle at 60 000 ms, a transfer whose last byte came 60.1 s ago
        // ends as idle.
        if (t.waiting && Clock::now() - t.last_data > t.idle) {
            t.stop = Stop::idle;
            rc = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // Wakes on socket activity or after kWatchInterval (100 ms), whichever comes first.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kWatchInterval.count()), nullptr);
    }
    // Detaches the easy handle without cleaning it up; the HttpClient still owns it.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return rc;
}

// 60 000 ms gives "60 s"; 1 500 ms gives "1500 ms".
std::string describe(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void init_curl_once() {
    static std::once_flag once;
    // Makes the global init happen once however many threads call download_client.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

DownloadTimeouts download_timeouts() {
    std::lock_guard<std::mutex> lock(SETTINGS_MUTEX);
    return TIMEOUTS;
}

void set_download_timeouts(DownloadTimeouts timeouts) {
    std::lock_guard<std::mutex> lock(SETTINGS_MUTEX);
    TIMEOUTS = timeouts;
}

void set_download_ca_file(std::string path) {
    std::lock_guard<std::mutex> lock(SETTINGS_MUTEX);
    CA_FILE = std::move(path);
}

support::Result<HttpClient> download_client() {
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (!curl) return support::err("Could not create HTTP client: libcurl could not make a handle");
    // The deleter cleans up the easy handle when the last copy of the HttpClient goes.
    return HttpClient{std::shared_ptr<void>(curl, [](void* h) { curl_easy_cleanup(static_cast<CURL*>(h)); })};
}

GetResult http_get(HttpClient& client, const std::string& url, const GetHandlers& handlers) {
    CURL* curl = static_cast<CURL*>(client.handle.get());
    std::string ca_file;
    DownloadTimeouts timeouts;
    {
        std::lock_guard<std::mutex> lock(SETTINGS_MUTEX);
        ca_file = CA_FILE;
        timeouts = TIMEOUTS;
    }
    // Takes idle from the copy just made, so a later set_download_timeouts does not change this
    // transfer.
    Transfer t{curl, handlers, timeouts.idle};
    // Zeroed so that an empty buffer after the transfer means libcurl wrote no message.
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which a download on a worker thread must
    // not raise.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A download that starts on https is never continued in the clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_nocase(url, "https:") ? "https" : "http,https");
    // A proxy's answer to CONNECT is no head of ours.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Going past 10 redirects fails before any final head, which ends as no_response.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only connecting is limited; with no total timeout a transfer may run as long as data keeps
    // coming.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_request_sent);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = perform_watched(curl, t);

    GetResult result;
    // 0 when no final head arrived, for example when the connection was refused.
    result.status = t.final_head ? t.head.status : 0;
    switch (t.stop) {
        case Stop::bad_status:
            result.end = GetEnd::bad_status;
            return result;
        case Stop::head_refused:
            result.end = GetEnd::head_refused;
            result.error = t.stop_error;
            return result;
        case Stop::cancelled:
            result.end = GetEnd::cancelled;
            return result;
        case Stop::write_failed:
            result.end = GetEnd::write_failed;
            result.error = t.stop_error;
            return result;
        case Stop::refused:
            result.end = GetEnd::refused;
            result.error = t.stop_error;
            return result;
        case Stop::idle:
            // Stalling before the final head means the server never answered; after it, the body
            // stalled.
            result.end = t.final_head ? GetEnd::transport_error : GetEnd::no_response;
            result.error = "timed out after " + describe(timeouts.idle) + " without data";
            return result;
        case Stop::none:
            break;
    }
    // Complete only when libcurl finished cleanly and a final head was seen.
    if (rc == CURLE_OK && t.final_head) return result;
    result.end = t.final_head ? GetEnd::transport_error : GetEnd::no_response;
    // libcurl's detailed message when it wrote one, else the generic text for the code.
    result.error = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return result;
}

}  // namespace voxtrel::model_manager
