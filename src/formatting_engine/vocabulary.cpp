// Vocabulary casing: spoken forms of a term ("node js", "Node.JS", "nodejs") become the term as
// the user wrote it ("Node.js"), and the terms are read back out of the page's cleanup prompt.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/term_caser.h"
#include "support/unicode.h"

namespace voxtrel::formatting_engine {

namespace {

using support::next_scalar;

constexpr std::string_view kPlaceholder = "no custom vocabulary has been added";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_placeholder(std::string_view s) { return s.size() == kPlaceholder.size() && ascii_lowered(s) == kPlaceholder; }

// Lines split at line feeds, without a carriage return before the feed; a final line feed does
// not open an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

namespace detail {

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return support::is_alphanumeric(c);
}

void append_lower_full(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += ascii_lower(static_cast<char>(c));
        return;
    }
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
        support::append_utf8(out, c);
        return;
    }
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status)) {
        support::append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        support::append_utf8(out, static_cast<char32_t>(cp));
    }
}

TermCaser::TermCaser(std::string_view text) { tokenise(text, tokens_); }

// Appends the runs of `text` to `out`; the texts are copied into text_ first so the tokens stay
// valid however text_ grows.
void TermCaser::tokenise(std::string_view text, std::vector<Token>& out) {
    const uint32_t base = static_cast<uint32_t>(text_.size());
    text_.append(text);
    std::string_view view(text_.data() + base, text.size());
    size_t pos = 0;
    while (pos < view.size()) {
        size_t start = pos;
        size_t lower_start = lower_.size();
        size_t peek = pos;
        bool separator = !is_word_char(next_scalar(view, peek));
        while (pos < view.size()) {
            size_t next = pos;
            char32_t c = next_scalar(view, next);
            if (is_word_char(c) == separator) break;
            if (!separator) append_lower_full(lower_, c);
            pos = next;
        }
        Token t{separator, static_cast<uint32_t>(base + start), static_cast<uint32_t>(pos - start),
                static_cast<uint32_t>(lower_start), static_cast<uint32_t>(lower_.size() - lower_start)};
        out.push_back(t);
    }
}

// Adjacent separator runs become one run, as re-reading the joined text would give.
void TermCaser::push_merging(std::vector<Token>& out, const Token& token) {
    if (!out.empty() && out.back().separator && token.separator) {
        Token& last = out.back();
        if (last.offset + last.length != token.offset) {
            std::string joined(text_of(last));
            joined.append(text_of(token));
            last.offset = static_cast<uint32_t>(text_.size());
            text_.append(joined);
        }
        last.length += token.length;
        return;
    }
    out.push_back(token);
}

void TermCaser::apply(std::string_view term) {
    std::string_view t = support::trim(term);
    if (t.empty() || is_placeholder(t)) return;
    std::string target;
    for (size_t pos = 0; pos < t.size();) {
        char32_t c = next_scalar(t, pos);
        if (is_word_char(c)) append_lower_full(target, c);
    }
    if (target.empty()) return;

    // Find every match first (a match never starts inside an earlier one), then rebuild once.
    std::vector<std::pair<size_t, size_t>> matches;
    const size_t n = tokens_.size();
    const char first = target[0];
    for (size_t j = 0; j < n; ++j) {
        const Token& tj = tokens_[j];
        if (tj.separator || tj.lower_length == 0 || lower_[tj.lower_offset] != first) continue;
        std::string_view head = lower_of(tj);
        if (head == target) {
            matches.emplace_back(j, j);
            continue;
        }
        // A longer accumulation can only equal the target while it is still a prefix of it.
        if (head.size() > target.size() || j + 1 == n || std::string_view(target).substr(0, head.size()) != head) continue;
        size_t filled = head.size();
        for (size_t k = j + 1; k < n; ++k) {
            const Token& tk = tokens_[k];
            if (tk.separator) {
                if (k + 1 == n) break;
                continue;
            }
            std::string_view part = lower_of(tk);
            if (std::string_view(target).substr(filled, part.size()) != part) break;
            filled += part.size();
            if (filled == target.size()) {
                matches.emplace_back(j, k);
                j = k;
                break;
            }
            if (filled > target.size() || k + 1 == n) break;
        }
    }
    if (matches.empty()) return;

    std::vector<Token> replacement;
    tokenise(t, replacement);
    scratch_.clear();
    scratch_.reserve(tokens_.size() + matches.size() * replacement.size());
    size_t next = 0;
    for (auto [j, k] : matches) {
        for (; next < j; ++next) push_merging(scratch_, tokens_[next]);
        for (const Token& r : replacement) push_merging(scratch_, r);
        next = k + 1;
    }
    for (; next < n; ++next) push_merging(scratch_, tokens_[next]);
    tokens_.swap(scratch_);
}

std::string TermCaser::text() const {
    std::string out;
    size_t total = 0;
    for (const Token& t : tokens_) total += t.length;
    out.reserve(total);
    for (const Token& t : tokens_) out.append(text_of(t));
    return out;
}

}  // namespace detail

std::string replace_term_robust(std::string_view text, std::string_view term) {
    detail::TermCaser caser(text);
    caser.apply(term);
    return caser.text();
}

std::vector<std::string> extract_custom_vocabulary(std::string_view prompt) {
    std::string_view list;
    bool found = false;
    for (std::string_view line : split_lines(prompt)) {
        std::string lowered = ascii_lowered(line);
        size_t at = lowered.find("custom vocabulary");
        if (at == std::string::npos) at = lowered.find("vocabulary");
        if (at == std::string::npos) continue;
        size_t colon = line.find(':', at);
        if (colon == std::string_view::npos) continue;
        list = line.substr(colon + 1);
        found = true;
        break;
    }
    std::vector<std::string> terms;
    if (!found) return terms;
    auto edge = [](char c) { return c == ' ' || c == '-' || c == '.' || c == ':' || c == ';'; };
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string_view piece = support::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (!piece.empty() && edge(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && edge(piece.back())) piece.remove_suffix(1);
        if (!piece.empty() && !is_placeholder(piece)) terms.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return terms;
}

}  // namespace voxtrel::formatting_engine
