// Reading the page's messages: malformed ones are refused with an error, never an exception;
// nesting is bounded while parsing; large objects and duplicate keys come out exactly as
// nlohmann's own parser gives them, order included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/page_message.h"

namespace voxtrel::platform {
namespace {

// Builds `depth` containers around `inner`: an object {"a": at each even level and an array at
// each odd one, closed in reverse order. So nested(3) is {"a":[{"a":0}]}.
std::string nested(int depth, const std::string& inner = "0") {
    std::string text;
    for (int i = 0; i < depth; ++i) text += (i % 2 ? "[" : "{\"a\":");
    text += inner;
    for (int i = depth - 1; i >= 0; --i) text += (i % 2 ? "]" : "}");
    return text;
}

// Produces {"k0":0,"k1":1,...} with `tail` placed just before the closing brace, so any tail must
// begin with a comma. For example, many_keys(2) is {"k0":0,"k1":1}.
std::string many_keys(int count, const std::string& tail = "") {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + tail + "}";
}

// Each case breaks the message shape in its own way: a cmd or op that is not a string, a kind that
// is missing or not a string, a top level that is no object, empty, cut-off or trailing text, and
// an unpaired surrogate escape.
TEST(PageMessage, FieldsOfTheWrongTypeAndNonMessagesAreMalformed) {
    const char* cases[] = {
        R"({"kind":"invoke","cmd":5,"args":{}})",
        R"({"kind":"invoke","cmd":null,"args":{}})",
        R"({"kind":"invoke","cmd":["frontend_log"],"args":{}})",
        R"({"kind":"app","op":7})",
        R"({"kind":"app","op":null})",
        R"({"kind":"test","op":{"x":1}})",
        R"({"kind":5})",
        R"({"kind":null,"cmd":"frontend_log"})",
        R"({"cmd":"frontend_log","args":{}})",
        R"([{"kind":"invoke"}])",
        R"("invoke")",
        "",
        "{",
        R"({"kind":"app","op":"version"} {})",
        R"({"kind":"invoke","cmd":"a\ud800"})",  // a lone surrogate is no text
    };
    // Both the refusal and its exact wording are checked, so every one of these faults must report
    // the same error rather than text of the parser's own.
    for (const char* text : cases) {
        auto m = parse_page_message(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error(), "Malformed message") << text;
    }
}

TEST(PageMessage, ValidMessagesReadAsBefore) {
    struct Case {
        const char* text;
        std::string kind, cmd, args, op;
    };
    const Case cases[] = {
        {R"({"kind":"invoke","cmd":"frontend_log","args":{"msg":"hi","z":1,"a":[true,null]}})", "invoke",
         "frontend_log", R"({"msg":"hi","z":1,"a":[true,null]})", ""},
        // No cmd is the empty name (not found); args that are no object are none.
        {R"({"kind":"invoke"})", "invoke", "", "{}", ""},
        {R"({"kind":"invoke","cmd":"list_models","args":[1,2]})", "invoke", "list_models", "{}", ""},
        {R"({"kind":"invoke","cmd":"list_models","args":null,"op":7})", "invoke", "list_models", "{}", ""},
        {R"({"kind":"app","op":"exit","code":"3"})", "app", "", "null", "exit"},
        {R"({"kind":"app"})", "app", "", "null", ""},
        {R"({"kind":"test","op":"emit","event":"x","payload":{"b":1,"a":2}})", "test", "", "null", "emit"},
        // Unknown kinds are the shell's to answer; their fields are not read.
        {R"({"kind":"other","op":7,"cmd":5})", "other", "", "null", ""},
    };
    for (const auto& c : cases) {
        auto m = parse_page_message(c.text);
        ASSERT_TRUE(m) << c.text << ": " << m.error();
        EXPECT_EQ(m->kind, c.kind) << c.text;
        EXPECT_EQ(m->cmd, c.cmd) << c.text;
        // Comparing the dumped text checks key order too: args keep msg, z, a as written, not
        // sorted.
        EXPECT_EQ(m->args.dump(), c.args) << c.text;
        EXPECT_EQ(m->op, c.op) << c.text;
    }
    // fields holds the whole object as parsed, so a numeric code stays a number and no key is
    // dropped or moved.
    auto exit = parse_page_message(R"({"kind":"app","op":"exit","code":3})");
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->fields.dump(), R"({"kind":"app","op":"exit","code":3})");
}

TEST(PageMessage, NestingIsRefusedBeyondTheLimitWhileParsing) {
    const std::string too_deep = "Message nested deeper than 64 levels";
    // The message object is the first level; its args the second.
    auto args_nested = [](int levels) {
        return R"({"kind":"invoke","cmd":"frontend_log","args":)" + nested(levels) + "}";
    };
    // The message object counts as one level, so args nested one level fewer than the limit make
    // exactly kMaxPageMessageDepth levels and pass, while one level more is refused.
    EXPECT_TRUE(parse_page_message(args_nested(kMaxPageMessageDepth - 1)));
    auto over = parse_page_message(args_nested(kMaxPageMessageDepth));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), too_deep);
    // Far deeper than the stack would survive when copied, and unfinished text behind the limit.
    auto deepest = parse_page_message(args_nested(100000));
    ASSERT_FALSE(deepest);
    EXPECT_EQ(deepest.error(), too_deep);
    // An unclosed run of brackets still yields the depth error instead of "Malformed message".
    // This shows that the limit is checked as levels open, before the end of the text is reached.
    EXPECT_EQ(parse_bounded_json(std::string(100000, '['), kMaxPageMessageDepth).error(), too_deep);

    EXPECT_TRUE(parse_bounded_json(nested(3), 3));
    // With a limit of 3, nested(3) has three containers and passes, while nested(4) fails with an
    // error that names the limit it was given.
    EXPECT_EQ(parse_bounded_json(nested(4), 3).error(), "Message nested deeper than 3 levels");
}

TEST(PageMessage, ParsesLikeNlohmannIncludingOrderAndDuplicateKeys) {
    const std::vector<std::string> texts = {
        R"({"b":1,"a":2,"c":{"z":[],"y":{}}})",
        R"({"a":1,"b":2,"a":3})",                  // the last value, in the first key's place
        R"({"a":{"x":1},"b":0,"a":[1,{"q":2}]})",  // a duplicate replaces a whole container
        R"([1,-2,18446744073709551615,-9223372036854775808,1.5e300,"\u00e9\ud83d\ude00",true,false,null])",
        " \n 42 ",
        many_keys(40, R"(,"k3":"again","k39":{"n":1},"k3":"last")"),  // duplicates past the scan limit
        many_keys(2000),
    };
    for (const auto& text : texts) {
        auto ours = parse_bounded_json(text, kMaxPageMessageDepth);
        ASSERT_TRUE(ours) << text;
        Json theirs = Json::parse(text);
        EXPECT_EQ(*ours, theirs) << text;
        // The dumps are compared as well, since they show the key order and which of the duplicate
        // values was kept.
        EXPECT_EQ(ours->dump(), theirs.dump()) << text;
    }
}

TEST(PageMessage, HundredTwentyThousandKeysKeepTheirOrderAndTheLastDuplicate) {
    const int count = 120000;
    std::string text =
        R"({"kind":"invoke","cmd":"frontend_log","args":)" + many_keys(count, R"(,"k7":"last","msg":"x")") + "}";
    auto m = parse_page_message(text);
    ASSERT_TRUE(m) << m.error();
    // The tail repeats k7, which only replaces that key's value in place, and adds msg, so args
    // hold count keys plus one.
    ASSERT_EQ(m->args.size(), static_cast<size_t>(count) + 1);
    size_t i = 0;
    for (auto it = m->args.begin(); it != m->args.end(); ++it, ++i) {
        if (i < static_cast<size_t>(count)) {
            ASSERT_EQ(it.key(), "k" + std::to_string(i));
            // Key k7 stays in its original position but carries the later "last"; every other key
            // keeps its own index as its value.
            ASSERT_EQ(*it, i == 7 ? Json("last") : Json(i));
        } else {
            EXPECT_EQ(it.key(), "msg");
        }
    }
}

TEST(PageMessage, TestOperationFieldsMustHaveTheirTypes) {
    struct Case {
        const char* text;
        bool well_formed;
    };
    const Case cases[] = {
        {R"({"kind":"test","op":"create_window","label":"pill","url":"index.html?view=pill","width":480,
             "height":52.0,"decorated":false,"click_through":true,"payload":[1]})",
         true},
        {R"({"kind":"test","op":"emit","event":"e","payload":null})", true},
        {R"({"kind":"test","op":"close","label":5})", false},
        {R"({"kind":"test","op":"emit","event":null})", false},
        {R"({"kind":"test","op":"set_position","label":"main","x":"10","y":0})", false},
        {R"({"kind":"test","op":"create_window","label":"w","width":true})", false},
        {R"({"kind":"test","op":"create_window","label":"w","focusable":1})", false},
    };
    for (const auto& c : cases) {
        auto m = parse_page_message(c.text);
        // Every case parses, even those with a field of the wrong type, because the types of a
        // test operation's fields are checked only by test_fields_well_formed. There, 52.0 counts
        // as a size, while a string coordinate, a boolean width or a numeric focusable do not.
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(test_fields_well_formed(m->fields), c.well_formed) << c.text;
    }
}

}  // namespace
}  // namespace voxtrel::platform
