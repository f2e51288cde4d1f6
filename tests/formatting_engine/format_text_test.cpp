// The built-in cleanup rules, case by case.
#include <gtest/gtest.h>

#include "formatting_engine/formatting_engine.h"
#include "platform/clock/fake_clock.h"
#include "test_support/temp_dir.h"

namespace fe = voxtrel::formatting_engine;

namespace {

// One row of the table: the input, the text format_text must return, and the optional arguments.
// The defaults (no keywords, empty prompt, language "en") let most rows give only three fields,
// while vocabulary and language rows fill the later fields by position.
struct Case {
    // Becomes the gtest parameter name through the lambda below, so it must be unique in the table
    // and hold only letters, digits and underscores.
    const char* name;
    std::string input;
    std::string expected;
    // Extra canonical spellings: {"PostgreSQL"} turns "post gres q l" into "PostgreSQL". As
    // keywords_with_spaces_are_trimmed shows, padded entries are trimmed and a blank entry adds
    // nothing.
    std::vector<std::string> keywords = {};
    // When keywords are empty, the terms listed after "them: " in this text act as vocabulary. Any
    // keyword hides them, which is why keywords_hide_prompt_terms leaves "kube ctl" as it is.
    std::string prompt = "";
    // Only English codes drop fillers: "" and "en-US" lose "um", while "pt" keeps "um" and "de"
    // keeps "er". Spoken punctuation is applied in every language.
    std::string language = "en";
};

// Some rows pin down rules that are easy to break. In "a comma comma b" the first match takes the
// space before it, so the second "comma" has no leading space left and stays: "A, comma b.". In
// "3. percent ..." the marker starts a list that is renumbered from 1, while "3.5" is left as a
// decimal.
const Case kCases[] = {
    // Worked examples.
    {"spoken_comma_line_period_and_fillers",
     "um so basically i think we should ship it comma but first new line check the tests period",
     "So i think we should ship it, but first\nCheck the tests."},
    {"question_and_exclamation", "hello there how are you question mark i am fine exclamation mark",
     "Hello there how are you? I am fine!"},
    {"new_paragraph", "okay new paragraph next topic", "Okay\n\nNext topic."},
    {"numbered_list_drops_heading", "the plan is number one write the code number two build it number three test it",
     "1. Write the code\n2. Build it\n3. Test it."},
    {"bullets_keep_lower_case", "groceries bullet milk bullet eggs bullet bread", "- milk\n- eggs\n- bread."},
    {"keyword_and_builtin_term",
     "we migrated to post gres q l and type script",
     "We migrated to PostgreSQL and TypeScript.",
     {"PostgreSQL"}},
    {"fillers_with_commas", "i like um, you know, pizza", "I like pizza."},
    {"spacing_before_punctuation", "hello ,  world !", "Hello, world!"},
    {"spoken_colon", "note colon call mom", "Note: call mom."},
    {"question_without_mark_gets_period", "what time is it", "What time is it."},

    // Spoken punctuation at the edges and in any letter case.
    {"period_alone", "period", "."},
    {"spoken_word_at_start", "new line hello comma world", "Hello, world."},
    {"spoken_words_any_case", "Hello COMMA World New Line Again", "Hello, World\nAgain."},
    {"consumed_space_leaves_second_comma", "a comma comma b", "A, comma b."},
    {"bullet_point_before_bullet", "bullet point one bullet two", "- one\n- two."},
    {"paragraph_before_line", "first new paragraph second new line third", "First\n\nSecond\nThird."},
    {"item_words", "todo item one call bob item two email ann", "1. Call bob\n2. Email ann."},

    // Fillers: each of the eight goes, then the edge cases.
    {"filler_um", "so um we ship", "So we ship."},
    {"filler_uh", "so uh we ship", "So we ship."},
    {"filler_you_know", "so you know we ship", "So we ship."},
    {"filler_ah", "so ah we ship", "So we ship."},
    {"filler_er", "so er we ship", "So we ship."},
    {"filler_hmm", "so hmm we ship", "So we ship."},
    {"filler_basically", "so basically we ship", "So we ship."},
    {"filler_actually", "so actually we ship", "So we ship."},
    {"filler_inside_words_stays", "i like umbrella and hummus", "I like umbrella and hummus."},
    {"filler_before_period_stays", "i um. like it", "I um. Like it."},
    {"two_fillers_leave_one", "um um yes", "Um yes."},

    // Final period.
    {"colon_end_gets_no_period", "dear team:", "Dear team:"},
    {"closing_quote_gets_period", "he said \"hello\"", "He said \"hello\"."},
    {"closing_bracket_gets_period", "see (below)", "See (below)."},
    {"empty_text", "", ""},
    {"blank_text", " \n\t ", ""},

    // Sentence capitals use the full upper-case mapping and only letters.
    {"ligature_capital_expands", "\uFB01ne day", "FIne day."},
    {"sharp_s_capital_expands", "\u00DF is a letter", "SS is a letter."},
    {"accented_capital", "\u00F1and\u00FA corre", "\u00D1and\u00FA corre."},
    {"digit_clears_the_flag", "3 apples. 2 pears", "3 apples. 2 pears."},
    {"quote_clears_the_flag", "\"quoted\" start", "\"quoted\" start."},

    // List stage details.
    {"clause_fallback", "todo:\n-\ncall mom, and then buy milk", "- Call mom\n- buy milk."},
    {"only_first_digit_counts", "shopping list\n12. apples\n13. pears", "Shopping list\n12. Apples\n13. Pears."},
    {"one_item_keeps_text", "- just one thing", "- just one thing."},
    {"item_periods_trimmed", "intro bullet first one... bullet second one.", "- first one\n- second one."},

    // Vocabulary from keywords and from the page's prompt.
    {"keywords_with_spaces_are_trimmed",
     "push it to git hub and post gres q l",
     "Push it to GitHub and PostgreSQL.",
     {"  PostgreSQL  ", ""}},
    {"prompt_terms_without_keywords",
     "we use post gres and kube ctl",
     "We use Postgres and kubectl.",
     {},
     "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript refers to "
     "them: Postgres, kubectl\n\nFix grammar."},
    {"keywords_hide_prompt_terms",
     "we use post gres and kube ctl",
     "We use Postgres and kube ctl.",
     {"Postgres"},
     "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript refers to "
     "them: kubectl"},
    {"builtin_terms", "the a p i uses java script and n p m", "The API uses JavaScript and npm."},

    // Decimals are not list markers; a real marker still is.
    {"decimal_is_not_a_marker", "3.5 percent growth was reported. revenue rose",
     "3.5 percent growth was reported. Revenue rose."},
    {"marker_with_space_is_numbered", "3. percent growth was reported. revenue rose",
     "1. Percent growth was reported\n2. Revenue rose."},

    // Non-Latin sentence ends get no extra period.
    {"chinese_full_stop", "\u6211\u4eec\u660e\u5929\u89c1\u3002", "\u6211\u4eec\u660e\u5929\u89c1\u3002"},
    {"fullwidth_question", "\u4f60\u597d\u5417\uFF1F", "\u4f60\u597d\u5417\uFF1F"},
    {"fullwidth_exclamation", "\u592a\u597d\u4e86\uFF01", "\u592a\u597d\u4e86\uFF01"},
    {"devanagari_danda", "\u0928\u092E\u0938\u094D\u0924\u0947\u0964", "\u0928\u092E\u0938\u094D\u0924\u0947\u0964"},
    {"devanagari_double_danda", "\u0936\u093E\u0902\u0924\u093F\u0965", "\u0936\u093E\u0902\u0924\u093F\u0965"},
    {"arabic_question", "\u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F",
     "\u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F"},
    {"urdu_full_stop", "\u0679\u06BE\u06CC\u06A9 \u06C1\u06D2\u06D4", "\u0679\u06BE\u06CC\u06A9 \u06C1\u06D2\u06D4"},
    {"ellipsis", "well\u2026", "Well\u2026"},
    {"chinese_without_end_gets_period", "\u6211\u4eec\u660e\u5929\u89c1", "\u6211\u4eec\u660e\u5929\u89c1."},

    // Fillers are English words: other languages keep them.
    {"portuguese_keeps_um", "eu tenho um carro", "Eu tenho um carro.", {}, "", "pt"},
    {"german_keeps_er", "er kommt morgen", "Er kommt morgen.", {}, "", "de"},
    {"english_region_drops_um", "i have um a car", "I have a car.", {}, "", "en-US"},
    {"unset_language_drops_um", "i have um a car", "I have a car.", {}, "", ""},
    {"other_language_still_gets_spoken_punctuation", "ola comma tudo bem", "Ola, tudo bem.", {}, "", "pt"},
};

// A failing case names itself and its inputs instead of printing the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << ": " << ::testing::PrintToString(c.input) << " (language " << ::testing::PrintToString(c.language);
    // Optional fields are printed only when set, so most failure messages stay one short line.
    if (!c.keywords.empty()) *os << ", keywords " << ::testing::PrintToString(c.keywords);
    if (!c.prompt.empty()) *os << ", prompt " << ::testing::PrintToString(c.prompt);
    *os << ")";
}

// Holds no state: each row of kCases becomes its own test instance.
class FormatText : public ::testing::TestWithParam<Case> {};

TEST_P(FormatText, GivesTheExpectedText) {
    const Case& c = GetParam();
    // The arguments go in the order input, prompt, keywords, language, which is not the order of
    // Case's fields (keywords come before prompt there).
    EXPECT_EQ(fe::format_text(c.input, c.prompt, c.keywords, c.language), c.expected);
}

// Names each instance after its row, for example Cases/FormatText.empty_text, so a failure points
// straight at the row.
INSTANTIATE_TEST_SUITE_P(Cases, FormatText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With the clock fixed, no time passes between the start and the end of the call, yet the logged
// figure is 2ms. The log therefore reports at least two milliseconds even when zero were measured.
TEST(FormatTextLog, LogsTheTimeWithTwoMillisecondsAtLeast) {
    // no time passes during the call
    voxtrel::platform::set_clock(std::make_shared<voxtrel::platform::FakeClock>());
    // Must exist before the call, so it captures the line the call writes.
    voxtrel::testing::LogCapture log;
    (void)fe::format_text("hello", "", {}, "en");
    voxtrel::platform::set_clock(nullptr);
    EXPECT_TRUE(log.contains("formatting_engine: formatted text in 2ms\n")) << log.text();
}

// Matching ignores ASCII case only and replaces left to right without overlaps. In the first
// check, " comma" matches both " COMMA" and " comma" and takes their leading space with it. "aaaa"
// with "aa" gives two replacements, not three. É and é differ outside ASCII, so they stay
// unmatched. With no match, the input comes back unchanged.
TEST(TextHelpers, ReplaceAsciiCaseInsensitive) {
    EXPECT_EQ(fe::replace_ascii_case_insensitive("Say COMMA now comma", " comma", "!"), "Say! now!");
    EXPECT_EQ(fe::replace_ascii_case_insensitive("aaaa", "aa", "b"), "bb");  // never overlapping
    EXPECT_EQ(fe::replace_ascii_case_insensitive("\u00C9t\u00C9", "\u00E9", "x"), "\u00C9t\u00C9");  // ASCII only
    EXPECT_EQ(fe::replace_ascii_case_insensitive("none here", "zz", "y"), "none here");
}

// A run of spaces, tabs and no-break spaces becomes one space, and the ends are trimmed. A blank
// line survives as a single "\n\n", and spaces next to newlines go. Space before "!" or "?" is
// removed, but none is added after. CRLF becomes LF, and empty input stays empty.
TEST(TextHelpers, NormalizeSpacing) {
    EXPECT_EQ(fe::normalize_spacing("  a \t\u00A0 b  "), "a b");
    EXPECT_EQ(fe::normalize_spacing("one  \n\n  two   \n"), "one\n\ntwo");
    EXPECT_EQ(fe::normalize_spacing("wait ! what ?yes"), "wait! what?yes");  // no space added after
    EXPECT_EQ(fe::normalize_spacing("a\r\nb"), "a\nb");
    EXPECT_EQ(fe::normalize_spacing(""), "");
}

// Leading and trailing whitespace goes, along with the last run of periods. "done... " loses all
// three dots. In "a. . " only the final period goes: the period before the inner space stays,
// giving "a.". "..." becomes empty.
TEST(TextHelpers, TrimTerminalPeriod) {
    EXPECT_EQ(fe::trim_terminal_period("  done... "), "done");
    EXPECT_EQ(fe::trim_terminal_period("a. . "), "a.");
    EXPECT_EQ(fe::trim_terminal_period("..."), "");
}

// A marker is one or more digits at position 0, then a period, then a space. "12." lacks the
// space, "3.5" has a digit after the period, "1)" uses the wrong sign, and a leading space fails.
TEST(TextHelpers, StartsWithNumberedMarker) {
    EXPECT_TRUE(fe::starts_with_numbered_marker("1. x"));
    EXPECT_TRUE(fe::starts_with_numbered_marker("12. x"));
    EXPECT_FALSE(fe::starts_with_numbered_marker(""));
    EXPECT_FALSE(fe::starts_with_numbered_marker("12"));
    EXPECT_FALSE(fe::starts_with_numbered_marker("12."));
    EXPECT_FALSE(fe::starts_with_numbered_marker("3.5 x"));
    EXPECT_FALSE(fe::starts_with_numbered_marker("1) x"));
    EXPECT_FALSE(fe::starts_with_numbered_marker(" 1. x"));
}

// Empty counts as English, and the test ignores case. "en" may stand alone or be followed by "-"
// or "_". "e" is too short, and "fr-en" does not start with the code.
TEST(TextHelpers, EnglishLanguageCodes) {
    for (const char* code : {"", "en", "EN", "en-GB", "en_US"}) EXPECT_TRUE(fe::is_english_language(code)) << code;
    for (const char* code : {"pt", "de", "zh", "e", "fr-en"}) EXPECT_FALSE(fe::is_english_language(code)) << code;
}

}  // namespace
