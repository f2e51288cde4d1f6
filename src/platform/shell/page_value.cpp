/*
 * Turns a value the page posted into JSON text, but only after a script walks it in the value's
 * own context. The walking function is compiled once per context and cached on the context object.
 * It is called with the depth and character limits, and its one-word verdict either picks the
 * refusal or lets jsc_value_to_json write the text.
 */
#include "platform/shell/page_value.h"

#include "platform/shell/page_message.h"

namespace voxtrel::platform {
namespace {

// Visits every value as JSON.stringify would reach it (shared ones once per reference), counting
// at least the characters each adds to the text; stops at the first limit passed.
constexpr const char* kMeasureSource = R"js((function (root, maxDepth, maxChars) {
  const size = (value) => (typeof value === "string" ? value.length + 2 : 1);
  const pending = [root, 1];
  let chars = size(root);
  while (pending.length > 0) {
    const depth = pending.pop();
    const value = pending.pop();
    if (value === null || typeof value !== "object") continue;
    if (depth > maxDepth) return "deep";
    for (const key of Object.keys(value)) {
      const child = value[key];
      chars += key.length + 3 + size(child);
      if (chars > maxChars) return "long";
      if (child !== null && typeof child === "object") pending.push(child, depth + 1);
    }
  }
  return chars > maxChars ? "long" : "ok";
}))js";

// Key under which the compiled function is kept as object data on the context;
// g_object_set_data_full drops the reference when the context goes away.
constexpr const char* kMeasureKey = "voxtrel-page-value-measure";

// The measuring function of `context`, made once and kept with the context.
JSCValue* measure_function(JSCContext* context) {
    if (auto* known = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(context), kMeasureKey))) return known;
    // The source is a parenthesised function expression, so evaluating it yields the function
    // itself.
    JSCValue* made = jsc_context_evaluate(context, kMeasureSource, -1);
    if (!jsc_value_is_function(made)) {
        g_object_unref(made);
        return nullptr;
    }
    g_object_set_data_full(G_OBJECT(context), kMeasureKey, made, g_object_unref);
    return made;
}

std::string verdict_of(JSCValue* value) {
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* measure = measure_function(context);
    if (!measure) return "";
    // The limits go in as an int and a double, which JavaScript receives as numbers; the answer is
    // "deep", "long" or "ok".
    JSCValue* verdict = jsc_value_function_call(measure, JSC_TYPE_VALUE, value, G_TYPE_INT, kMaxPageMessageDepth,
                                                G_TYPE_DOUBLE, static_cast<double>(kMaxPageMessageChars), G_TYPE_NONE);
    std::string text;
    if (verdict && jsc_value_is_string(verdict)) {
        char* raw = jsc_value_to_string(verdict);
        text = raw ? raw : "";
        g_free(raw);
    }
    if (verdict) g_object_unref(verdict);
    // Clearing any exception the call left keeps it from surfacing in a later evaluation in this
    // context.
    jsc_context_clear_exception(context);
    return text;
}

}  // namespace

support::Result<std::string> page_value_json(JSCValue* value) {
    std::string verdict = verdict_of(value);
    if (verdict == "deep")
        return support::err("Message nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels");
    if (verdict == "long")
        return support::err("Message longer than " + std::to_string(kMaxPageMessageChars) + " characters");
    // Any other verdict, including the empty one when measuring failed, is refused as malformed.
    if (verdict != "ok") return support::err(kMalformedMessage);
    char* json = jsc_value_to_json(value, 0);
    JSCContext* context = jsc_value_get_context(value);
    jsc_context_clear_exception(context);  // a value JSON cannot write (a BigInt, a cycle)
    if (!json) return support::err(kMalformedMessage);
    std::string text = json;
    g_free(json);
    return text;
}

}  // namespace voxtrel::platform
