#include "support/unicode.h"

#include <gtest/gtest.h>

using namespace voxtrel::support;

namespace {

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
    struct {
        std::string in, out;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\u00A0\u2003word\u3000", "word"},  // no-break space, em space, ideographic space
        {"\t\n\r", ""},
        {"", ""},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Unicode, WordsAreRunsOfNonWhiteSpace) {
    auto w = words(" one\u00A0two  three\n");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "one");
    EXPECT_EQ(w[1], "two");
    EXPECT_EQ(w[2], "three");
    EXPECT_TRUE(words(" \u2003 ").empty());
}

TEST(Unicode, LengthCountsScalarValues) {
    EXPECT_EQ(char_length("abc"), 3u);
    EXPECT_EQ(char_length("我们"), 2u);
    EXPECT_EQ(char_length("😀"), 1u);
    EXPECT_EQ(char_length("e\u0301"), 2u);  // combining mark counts on its own
    EXPECT_EQ(char_length("\xff\xfe"), 2u);  // invalid bytes count one each
}

TEST(Unicode, RoundTripAndUpperCase) {
    std::string s = "añ我😀";
    EXPECT_EQ(to_utf8(to_u32(s)), s);
    EXPECT_EQ(to_utf8(to_upper_full(U'ß')), "SS");
    EXPECT_EQ(to_utf8(to_upper_full(U'é')), "É");
    EXPECT_EQ(to_utf8(to_upper_full(U'7')), "7");
}

TEST(Unicode, AlphabeticKeepsIndicVowelSigns) {
    EXPECT_TRUE(is_alphabetic(U'\u093F'));   // Devanagari vowel sign I
    EXPECT_TRUE(is_alphabetic(U'\u0A3F'));   // Gurmukhi vowel sign I
    EXPECT_FALSE(is_alphabetic(U'-'));
    EXPECT_TRUE(is_alphanumeric(U'٣'));      // Arabic-Indic digit three
}

}  // namespace
