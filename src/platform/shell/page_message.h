#pragma once
// The messages the page posts to the shell, read from their JSON text without GTK:
//   {kind: "invoke", cmd, args}   {kind: "app", op, code?}   {kind: "test", op, ...}
//   {kind: "window", op: "shape", boxes}
//
// Whatever the page sends, reading a message never throws, costs time in proportion to the
// text's length, and refuses a nesting deeper than kMaxPageMessageDepth before building any of
// it, so a crafted message can neither exhaust the main thread's stack nor hold the loop.
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace voxtrel::platform {

// Containers nested inside one another, the message object itself counting as the first. The
// page's own messages nest three deep at most.
inline constexpr int kMaxPageMessageDepth = 64;

inline constexpr const char* kMalformedMessage = "Malformed message";

struct PageMessage {
    std::string kind;
    std::string cmd;  // invoke: "" when the message has none
    Json args;        // invoke: the arguments object; {} when missing or not an object
    std::string op;   // app, test and window: "" when the message has none
    Json fields;      // the whole message (an invoke's args moved out of it)
};

// A JSON text as the shell keeps it: object keys in the order sent; of a key sent twice the last
// value wins, in the first one's place (as nlohmann's own parser does). Refused: anything that is
// not one JSON value, and containers nested deeper than `max_depth`.
support::Result<Json> parse_bounded_json(std::string_view text, int max_depth);

// One message: the kind as a string, and of the fields its kind reads, each present one of the
// right type (cmd and op strings); otherwise kMalformedMessage. Unknown kinds are no error here.
support::Result<PageMessage> parse_page_message(std::string_view text);

// The test operations' fields are of the types they are read as: label, event, url and title
// strings; width, height, x and y numbers; the window flags booleans.
bool test_fields_well_formed(const Json& message);

}  // namespace voxtrel::platform
