/*
 * Formats and writes log lines. log_line stamps a message with the clock's whole seconds, formats
 * it with format_log_line and writes it under one process-wide mutex to the descriptor held in
 * log_fd, which set_log_fd can switch at any time. quoted_for_log and two_decimals shape values
 * put into messages.
 */
#include "support/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/clock/clock.h"

namespace voxtrel::support {
namespace {
// A function-local static, so the mutex exists from the first call whatever order statics are set
// up in; it keeps lines from different threads from interleaving.
std::mutex& stderr_lock() {
    static std::mutex m;
    return m;
}
// Atomic so that set_log_fd and log_line may run on different threads.
std::atomic<int> log_fd{STDERR_FILENO};
}  // namespace

std::string format_log_line(long long unix_seconds, std::string_view message) {
    std::string line = "[";
    line += std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::string quoted_for_log(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string two_decimals(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

void set_log_fd(int fd) { log_fd.store(fd < 0 ? STDERR_FILENO : fd); }

void log_line(std::string_view message) {
    using namespace std::chrono;
    auto since_epoch = platform::clock().now().time_since_epoch();
    // floor, not truncation toward zero, so 1969 (negative) reads as before the epoch
    long long seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
    if (since_epoch.count() < 0) seconds = 0;
    std::string line = format_log_line(seconds, message);

    std::lock_guard<std::mutex> lock(stderr_lock());
    // Read under the lock, so one line goes whole to one descriptor.
    int fd = log_fd.load();
    const char* p = line.data();
    size_t left = line.size();
    // write may take fewer bytes than asked, so the rest is written from where it stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // closed or broken: logging never fails the caller
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace voxtrel::support
