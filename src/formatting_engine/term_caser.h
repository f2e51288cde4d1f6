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

// Full lower-case mapping of one character, appended to `out`.
void append_lower_full(std::string& out, char32_t c);

class TermCaser {
public:
    explicit TermCaser(std::string_view text);
    void apply(std::string_view term);
    std::string text() const;

private:
    struct Token {
        bool separator;
        uint32_t offset, length;              // in text_
        uint32_t lower_offset, lower_length;  // in lower_ (word runs only)
    };

    void tokenise(std::string_view text, std::vector<Token>& out);
    void push_merging(std::vector<Token>& out, const Token& token);
    std::string_view text_of(const Token& t) const { return {text_.data() + t.offset, t.length}; }
    std::string_view lower_of(const Token& t) const {
        return {lower_.data() + t.lower_offset, t.lower_length};
    }

    std::string text_;   // every token text ever seen; tokens point into it
    std::string lower_;  // lower-case forms of word runs
    std::vector<Token> tokens_;
    std::vector<Token> scratch_;
};

}  // namespace voxtrel::formatting_engine::detail
