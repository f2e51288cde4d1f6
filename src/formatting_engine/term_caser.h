#pragma once
// Applies vocabulary terms one after another to a text that is tokenised once.
//
// Each apply() gives exactly what replace_term_robust would give on the current text, but the
// word runs and their lower-case forms are kept between terms, so a transcript cased with a
// hundred terms is not re-read a hundred times.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel::formatting_engine::detail {

// ASCII letters and digits; beyond ASCII, Unicode Alphabetic or any Numeric type.
bool is_word_char(char32_t c);

class TermCaser {
public:
    explicit TermCaser(std::string_view text);
    void apply(std::string_view term);
    std::string text() const;

private:
    // A run of word characters (lower_length > 0) or of separators (lower_length == 0).
    struct Token {
        uint32_t offset, length;              // in text_
        uint32_t lower_offset, lower_length;  // in lower_
    };
    // Tokens with, beside them, the first byte of each word run's lower-case form (0 for a
    // separator run), so the runs that can start a match are found with one memchr.
    struct Runs {
        std::vector<Token> tokens;
        std::string firsts;
        void clear() {
            tokens.clear();
            firsts.clear();
        }
    };

    void tokenise(std::string_view text, Runs& out);
    void append_range(Runs& out, const Runs& from, size_t begin, size_t end);
    std::string_view text_of(const Token& t) const { return {text_.data() + t.offset, t.length}; }
    std::string_view lower_of(const Token& t) const { return {lower_.data() + t.lower_offset, t.lower_length}; }
    bool spells(size_t j, size_t k, std::string_view t) const;

    std::string text_;   // every token text ever seen; tokens point into it
    std::string lower_;  // lower-case forms of word runs
    Runs runs_;
    Runs scratch_;
};

}  // namespace voxtrel::formatting_engine::detail
