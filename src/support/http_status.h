#pragma once
// The standard reason phrases of HTTP status codes, so a failed request is reported the same way
// whatever text the server sent on its status line.
#include <string>
#include <string_view>

namespace voxtrel::support {

// The registered reason phrase ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(long code);

// "404 Not Found"; only the number for a code without a phrase ("599").
std::string http_status_text(long code);

}  // namespace voxtrel::support
