#pragma once
// The backend's one log sink: "[<unix seconds>] <message>\n" on standard error.
#include <string>
#include <string_view>

namespace voxtrel::support {

// Callable from any thread; never fails (a closed standard error is ignored).
void log_line(std::string_view message);

// The exact bytes log_line writes for `message` at `unix_seconds` (negative → 0).
std::string format_log_line(long long unix_seconds, std::string_view message);

// `text` in double quotes with quotes, backslashes and control characters escaped, so a logged
// name can never forge a log line.
std::string quoted_for_log(std::string_view text);

// How log lines show values: a boolean as "true" or "false", a decimal with two places ("1.50").
inline const char* log_bool(bool value) { return value ? "true" : "false"; }
std::string two_decimals(double value);

// Redirects the log to a file descriptor (tests); -1 restores standard error.
void set_log_fd(int fd);

}  // namespace voxtrel::support
