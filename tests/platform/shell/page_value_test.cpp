// The page's message as a JavaScriptCore value becomes JSON text only when writing it stays
// cheap: deep nesting, cycles and shared parts that would multiply the text are refused before
// JSON.stringify runs. A JavaScriptCore context of its own, no display needed.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/page_message.h"
#include "platform/shell/page_value.h"

namespace voxtrel::platform {
namespace {

class PageValue : public ::testing::Test {
protected:
    PageValue() : context_(jsc_context_new()) {}
    ~PageValue() override { g_object_unref(context_); }

    // The JSON text (or the refusal) of the value the script evaluates to.
    support::Result<std::string> json_of(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
        EXPECT_EQ(jsc_context_get_exception(context_), nullptr) << script;
        auto text = page_value_json(value);
        g_object_unref(value);
        EXPECT_EQ(jsc_context_get_exception(context_), nullptr) << "left behind by " << script;
        return text;
    }

    JSCContext* context_;
};

constexpr const char* kNested =
    "(function (depth) { let v = 0; for (let i = 0; i < depth; i++) v = { a: v }; return v; })";

TEST_F(PageValue, ValidMessagesBecomeTheirJsonTextUnchanged) {
    struct Case {
        const char* script;
        const char* json;
    };
    const Case cases[] = {
        {R"(({ kind: "invoke", cmd: "frontend_log", args: { msg: "é \" \n", z: 1.5, a: [true, null, -0] } }))",
         R"({"kind":"invoke","cmd":"frontend_log","args":{"msg":"é \" \n","z":1.5,"a":[true,null,0]}})"},
        {R"(({ kind: "app", op: "version", skipped: undefined }))", R"({"kind":"app","op":"version"})"},
        // One array referenced twice is written twice, as JSON.stringify does.
        {R"((() => { const list = ["a"]; return { kind: "invoke", args: { x: list, y: list } }; })())",
         R"({"kind":"invoke","args":{"x":["a"],"y":["a"]}})"},
    };
    for (const auto& c : cases) {
        auto text = json_of(c.script);
        ASSERT_TRUE(text) << c.script << ": " << text.error();
        EXPECT_EQ(*text, c.json);
    }
}

TEST_F(PageValue, NestingAtTheLimitPassesAndDeeperOrCyclicIsRefused) {
    const std::string too_deep = "Message nested deeper than 64 levels";
    auto message = [](int args_depth) {
        return "({ kind: 'invoke', cmd: 'frontend_log', args: " + std::string(kNested) + "(" +
               std::to_string(args_depth) + ") })";
    };
    // The message object is the first level; what it parses into stays within the parser's bound.
    auto at_limit = json_of(message(kMaxPageMessageDepth - 1));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_TRUE(parse_page_message(*at_limit));
    EXPECT_EQ(json_of(message(kMaxPageMessageDepth)).error(), too_deep);
    EXPECT_EQ(json_of(message(100000)).error(), too_deep);
    EXPECT_EQ(json_of("(() => { const a = { kind: 'invoke' }; a.args = a; return a; })()").error(), too_deep);
}

TEST_F(PageValue, SharedPartsThatWouldMultiplyTheTextAreRefused) {
    const std::string too_long = "Message longer than 16777216 characters";
    // 60 levels of [v, v]: a few objects, 2^60 paths through them.
    EXPECT_EQ(
        json_of("(() => { let v = 0; for (let i = 0; i < 60; i++) v = [v, v]; return { kind: 'x', v }; })()").error(),
        too_long);
    // One 1 MiB string, referenced 17 times and 15 times.
    EXPECT_EQ(
        json_of("(() => { const s = 'x'.repeat(1 << 20); return { kind: 'x', v: Array(17).fill(s) }; })()").error(),
        too_long);
    auto under = json_of("(() => { const s = 'x'.repeat(1 << 20); return { kind: 'x', v: Array(15).fill(s) }; })()");
    ASSERT_TRUE(under) << under.error();
    EXPECT_GT(under->size(), size_t{15} << 20);
}

TEST_F(PageValue, ManyKeysPassInOrderAndWhatJsonCannotWriteIsMalformed) {
    auto wide = json_of(
        "(() => { const args = {}; for (let i = 0; i < 120000; i++) args['k' + i] = i; "
        "return { kind: 'invoke', cmd: 'frontend_log', args }; })()");
    ASSERT_TRUE(wide) << wide.error();
    auto parsed = parse_page_message(*wide);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->args.size(), 120000u);
    EXPECT_EQ(parsed->args.begin().key(), "k0");
    EXPECT_EQ(parsed->args.back(), 119999);

    EXPECT_EQ(json_of("({ kind: 'invoke', args: { n: 10n } })").error(), "Malformed message");
}

}  // namespace
}  // namespace voxtrel::platform
