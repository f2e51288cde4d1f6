#pragma once
// A page message arrives as a JavaScript value (WebKit's structured clone of what the page
// posted) and becomes JSON text here, on the main thread. JavaScriptCore's JSON.stringify costs
// time in the square of the nesting depth, and a clone may share one object or string many
// times, which the text then repeats without bound. So the value is walked first, in the same
// context and without recursion, and refused when it nests deeper than the shell reads
// (kMaxPageMessageDepth) or its text would be longer than kMaxPageMessageChars.
#include <jsc/jsc.h>

#include <cstddef>
#include <string>

#include "support/result.h"

namespace voxtrel::platform {

// Far above any message of the page's (a transcript, a prompt and keywords), and small enough to
// walk in a fraction of a second.
inline constexpr size_t kMaxPageMessageChars = size_t{16} << 20;

// The JSON text of `value`, or the refusal: "Message nested deeper than 64 levels", "Message
// longer than 16777216 characters", or "Malformed message" (JSON has no text for it).
support::Result<std::string> page_value_json(JSCValue* value);

}  // namespace voxtrel::platform
