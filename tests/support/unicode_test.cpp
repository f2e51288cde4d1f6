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
        // Invalid bytes are not white space, also where they end in a white-space byte pattern.
        {"\xE2\x80 ", "\xE2\x80"},
        {" \x80\u2000", "\x80"},
        {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // U+2000 followed by a stray byte
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Unicode, ValidUtf8AndItsReplacement) {
    struct {
        std::string in;
        bool valid;
        std::string replaced;
    } cases[] = {
        {"añ我😀", true, "añ我😀"},
        {"\uFFFD", true, "\uFFFD"},             // the replacement character itself is fine
        {"a\xC0\x80", false, "a\uFFFD"},        // overlong NUL
        {"\xED\xA0\x80", false, "\uFFFD"},      // surrogate
        {"\xF4\x90\x80\x80", false, "\uFFFD"},  // past U+10FFFF
        {"\xE2\x82", false, "\uFFFD\uFFFD"},    // cut short: each byte on its own
        {"\xE2(", false, "\uFFFD("},            // a lead byte before ASCII
        {"\xFF", false, "\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(replace_invalid_utf8(c.in), c.replaced) << c.in;
    }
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
    EXPECT_EQ(char_length("e\u0301"), 2u);   // combining mark counts on its own
    EXPECT_EQ(char_length("\xff\xfe"), 2u);  // invalid bytes count one each
}

TEST(Unicode, RoundTripAndUpperCase) {
    std::string s = "añ我😀";
    EXPECT_EQ(to_utf8(to_u32(s)), s);
    EXPECT_EQ(to_utf8(to_upper_full(U'ß')), "SS");
    EXPECT_EQ(to_utf8(to_upper_full(U'é')), "É");
    EXPECT_EQ(to_utf8(to_upper_full(U'7')), "7");
    std::string lower;
    for (char32_t c : {U'A', U'É', U'Σ', U'İ', U'7'}) append_lower_full(lower, c);
    EXPECT_EQ(lower, "aéσi\u03077");  // İ becomes i with a combining dot above
}

TEST(Unicode, AlphabeticKeepsIndicVowelSigns) {
    EXPECT_TRUE(is_alphabetic(U'\u093F'));  // Devanagari vowel sign I
    EXPECT_TRUE(is_alphabetic(U'\u0A3F'));  // Gurmukhi vowel sign I
    EXPECT_FALSE(is_alphabetic(U'-'));
    EXPECT_TRUE(is_alphanumeric(U'٣'));  // Arabic-Indic digit three
}

}  // namespace
