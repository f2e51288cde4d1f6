// Vocabulary casing and the terms taken out of the cleanup prompt.
#include <gtest/gtest.h>

#include <random>

#include "formatting_engine/formatting_engine.h"
#include "support/unicode.h"

namespace fe = voxtrel::formatting_engine;

namespace {

TEST(ReplaceTermRobust, SpokenFormsBecomeTheTerm) {
    struct {
        std::string term, text, expected;
    } cases[] = {
        {"Node.js", "node js", "Node.js"},
        {"Node.js", "use node.js now", "use Node.js now"},
        {"Node.js", "nodejs", "Node.js"},
        {"Node.js", "Node JS", "Node.js"},
        {"Node.js", "nodejsx", "nodejsx"},  // a word that only begins with the term
        {"GitHub", "git, hub", "GitHub"},   // the comma goes with the joined words
        {"GitHub", "on git\nhub.", "on GitHub."},
        {"GitHub", "githubs", "githubs"},
        {"GitHub", "git", "git"},  // the text ends before the term does
        {"GitHub", "git ", "git "},
        {"A+", "plan a", "plan A+"},
        {"A+", "a and a", "A+ and A+"},
        {"Gemma", "gemma gemma", "Gemma Gemma"},
        {"  PostgreSQL \t", "post gres q l rocks", "PostgreSQL rocks"},  // trimmed term
        {"-- --", "-- -- a", "-- -- a"},
        {"", "anything", "anything"},
        {"   ", "anything", "anything"},
        {"No custom vocabulary has been added", "no custom vocabulary has been added",
         "no custom vocabulary has been added"},
        {"NO CUSTOM VOCABULARY HAS BEEN ADDED", "No Custom Vocabulary", "No Custom Vocabulary"},
        {"C3PO", "c 3 p o", "C3PO"},
        {"\u00C9cole", "\u00E9COLE", "\u00C9cole"},  // non-ASCII letters fold too
        {"STRASSE", "stra\u00DFe", "stra\u00DFe"},   // lower-case ß is ß, not "ss"
        {"Stra\u00DFe", "STRASSE", "STRASSE"},
        {"x", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fe::replace_term_robust(c.text, c.term), c.expected)
            << "term ‹" << c.term << "› text ‹" << c.text << "›";
}

TEST(ReplaceTermRobust, ReplacementIsNotMatchedAgain) {
    // "aa" matches twice in "a a a a"; the first replacement is passed over, not re-joined.
    EXPECT_EQ(fe::replace_term_robust("a a a a", "AA"), "AA AA");
    EXPECT_EQ(fe::replace_term_robust("a a a", "AA"), "AA a");
}

TEST(ReplaceTermRobust, LaterTermsSeeEarlierReplacements) {
    // The entry applies its terms one after another to the same text.
    auto cased = [](std::string text, std::vector<std::string> terms) {
        return fe::format_text_if_enabled(text, false, "", terms, "");
    };
    EXPECT_EQ(cased("run git hub actions now", {"GitHub", "GitHub Actions"}), "run GitHub Actions now");
    EXPECT_EQ(cased("use nodejs core", {"Node.js", "node.js core"}), "use node.js core");
    EXPECT_EQ(cased("use node js", {"Node.js", "js"}), "use Node.js");
    EXPECT_EQ(cased("a b", {"AB", "abc"}), "AB");
    EXPECT_EQ(cased("a b c", {"AB", "ABC"}), "ABC");
    EXPECT_EQ(cased("x a b", {"AB", "xab"}), "xab");
}

TEST(ReplaceTermRobust, ManyTermsOnOneTextMatchOneCallPerTerm) {
    // The entry keeps the text tokenised between terms; the result must be what re-reading the
    // text for every term gives.
    const char* pieces[] = {"a", "b", "ab", "Git", "hub", "x1", "\u00E9", " ", ", ", "-", ".", "\n", "+"};
    const char* terms[] = {"AB", "A+", "GitHub", "b.A", "X1", "ab ab", "\u00C9", "a b a", "Hub", "-", "x 1 a"};
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i) text += pieces[rng() % 13];
        std::vector<std::string> chosen;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) chosen.push_back(terms[rng() % 11]);
        if (voxtrel::support::trim(text).empty()) continue;
        std::string expected = text;
        for (const std::string& term : chosen) expected = fe::replace_term_robust(expected, term);
        EXPECT_EQ(fe::format_text_if_enabled(text, false, "", chosen, ""), expected) << "text ‹" << text << "›";
    }
}

TEST(ReplaceTermRobust, IndicVowelSignsStayInsideTheWord) {
    // हिंदी spoken as two pieces is joined; had the vowel signs been separators the target would
    // be only the consonants and "ह द" would match too.
    EXPECT_EQ(
        fe::replace_term_robust("\u092E\u0941\u091D\u0947 \u0939\u093F\u0902 \u0926\u0940 \u092A\u0938\u0902\u0926",
                                "\u0939\u093F\u0902\u0926\u0940"),
        "\u092E\u0941\u091D\u0947 \u0939\u093F\u0902\u0926\u0940 \u092A\u0938\u0902\u0926");
    EXPECT_EQ(fe::replace_term_robust("\u0939 \u0926", "\u0939\u093F\u0902\u0926\u0940"), "\u0939 \u0926");
    // Bengali বাংলা and Punjabi ਪੰਜਾਬੀ: a prefix ending before a vowel sign is no match.
    EXPECT_EQ(fe::replace_term_robust("\u09AC\u09BE\u0982 \u09B2\u09BE", "\u09AC\u09BE\u0982\u09B2\u09BE"),
              "\u09AC\u09BE\u0982\u09B2\u09BE");
    EXPECT_EQ(fe::replace_term_robust("\u0A2A\u0A70\u0A1C\u0A3E\u0A2C\u0A40", "\u0A2A\u0A70\u0A1C"),
              "\u0A2A\u0A70\u0A1C\u0A3E\u0A2C\u0A40");
}

TEST(ExtractCustomVocabulary, TakesTheFirstVocabularyLineWithAColon) {
    EXPECT_EQ(fe::extract_custom_vocabulary("Glossary\nCustom Vocabulary: Foo, - Bar -, , baz.;\nVocabulary: ignored"),
              (std::vector<std::string>{"Foo", "Bar", "baz"}));
    EXPECT_EQ(fe::extract_custom_vocabulary("My vocabulary is large\r\nvocabulary: One, Two\r\n"),
              (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(fe::extract_custom_vocabulary(
                  "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript "
                  "refers to them: GitHub, Node.js, GitHub\n\nKeep it short: please."),
              (std::vector<std::string>{"GitHub", "Node.js", "GitHub"}));
    // "custom vocabulary" is looked for before a bare "vocabulary", and the colon after it.
    EXPECT_EQ(fe::extract_custom_vocabulary("vocabulary note: custom vocabulary: Zed"),
              (std::vector<std::string>{"Zed"}));
}

TEST(ExtractCustomVocabulary, GivesNothingWithoutTerms) {
    EXPECT_TRUE(fe::extract_custom_vocabulary(
                    "Custom vocabulary terms must be used as canonical spelling and casing whenever the transcript "
                    "refers to them: No custom vocabulary has been added.\n\nFix grammar.")
                    .empty());
    EXPECT_TRUE(fe::extract_custom_vocabulary("Clean this up: please").empty());
    EXPECT_TRUE(fe::extract_custom_vocabulary("").empty());
    EXPECT_TRUE(fe::extract_custom_vocabulary("vocabulary without colon\nnothing here").empty());
}

}  // namespace
