// Vocabulary casing: spoken forms of a term ("node js", "Node.JS", "nodejs") become the term as
// the user wrote it ("Node.js"), and the terms are read back out of the page's cleanup prompt.
#include <algorithm>
#include <cstring>

#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/term_caser.h"
#include "formatting_engine/text_util.h"
#include "support/unicode.h"

namespace voxtrel::formatting_engine {

namespace {

using detail::ascii_lower;
using detail::split_lines;
using support::next_scalar;

constexpr std::string_view kPlaceholder = "no custom vocabulary has been added";

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_placeholder(std::string_view s) { return s.size() == kPlaceholder.size() && ascii_lowered(s) == kPlaceholder; }

}  // namespace

namespace detail {

bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return support::is_alphanumeric(c);
}

TermCaser::TermCaser(std::string_view text) {
    text_.reserve(text.size() + 256);
    lower_.reserve(text.size() + 256);
    runs_.tokens.reserve(text.size() / 2 + 1);
    runs_.firsts.reserve(text.size() / 2 + 1);
    tokenise(text, runs_);
}

// Appends the runs of `text` to `out`; the texts are copied into text_ first so the tokens stay
// valid however text_ grows.
void TermCaser::tokenise(std::string_view text, Runs& out) {
    const size_t base = text_.size();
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
            if (!separator) support::append_lower_full(lower_, c);
            pos = next;
        }
        Token t{static_cast<uint32_t>(base + start), static_cast<uint32_t>(pos - start),
                static_cast<uint32_t>(lower_start), static_cast<uint32_t>(lower_.size() - lower_start)};
        out.tokens.push_back(t);
        out.firsts.push_back(separator ? '\0' : lower_[lower_start]);
    }
}

// Separator runs are not merged after a replacement: two separator runs side by side are passed
// over exactly as one would be, and word runs never meet (a match begins and ends with a word
// run, and the runs around it are separators).
void TermCaser::append_range(Runs& out, const Runs& from, size_t begin, size_t end) {
    if (begin >= end) return;
    out.tokens.insert(out.tokens.end(), from.tokens.begin() + begin, from.tokens.begin() + end);
    out.firsts.append(from.firsts, begin, end - begin);
}

// True when tokens j..k already read exactly `t`, so replacing them would change nothing.
bool TermCaser::spells(size_t j, size_t k, std::string_view t) const {
    size_t total = 0;
    for (size_t i = j; i <= k; ++i) total += runs_.tokens[i].length;
    if (total != t.size()) return false;
    size_t at = 0;
    for (size_t i = j; i <= k; ++i) {
        std::string_view part = text_of(runs_.tokens[i]);
        if (t.substr(at, part.size()) != part) return false;
        at += part.size();
    }
    return true;
}

void TermCaser::apply(std::string_view term) {
    std::string_view t = support::trim(term);
    if (t.empty() || is_placeholder(t)) return;
    std::string target_text;
    for (size_t pos = 0; pos < t.size();) {
        char32_t c = next_scalar(t, pos);
        if (is_word_char(c)) support::append_lower_full(target_text, c);
    }
    if (target_text.empty()) return;
    const std::string_view target(target_text);

    // Find every match first (a match never starts inside an earlier one), then rebuild once.
    const std::vector<Token>& tokens = runs_.tokens;
    const size_t n = tokens.size();
    const char* firsts = runs_.firsts.data();
    std::vector<std::pair<size_t, size_t>> matches;
    bool changes = false;
    for (size_t j = 0; j < n; ++j) {
        // Only a word run whose lower-case form starts like the target can open a match.
        const void* hit = std::memchr(firsts + j, target[0], n - j);
        if (!hit) break;
        j = static_cast<size_t>(static_cast<const char*>(hit) - firsts);
        std::string_view head = lower_of(tokens[j]);
        size_t last = n;  // index of the final token of a match, n for none
        if (head == target) {
            last = j;
        } else if (head.size() < target.size() && j + 1 < n && target.starts_with(head)) {
            // A longer accumulation can only equal the target while it is still a prefix of it.
            size_t filled = head.size();
            for (size_t k = j + 1; k < n; ++k) {
                if (tokens[k].lower_length == 0) {
                    if (k + 1 == n) break;
                    continue;
                }
                std::string_view part = lower_of(tokens[k]);
                if (target.substr(filled, part.size()) != part) break;
                filled += part.size();
                if (filled == target.size()) {
                    last = k;
                    break;
                }
                if (k + 1 == n) break;
            }
        }
        if (last == n) continue;
        matches.emplace_back(j, last);
        changes = changes || !spells(j, last, t);
        j = last;
    }
    if (!changes) return;

    Runs replacement;
    tokenise(t, replacement);
    const size_t m = replacement.tokens.size();
    bool fits = true;
    for (auto [j, k] : matches) fits = fits && m <= k - j + 1;
    if (fits) {
        // Overwrite in place and pad with empty separator runs, which read and match as nothing.
        for (auto [j, k] : matches) {
            std::copy(replacement.tokens.begin(), replacement.tokens.end(), runs_.tokens.begin() + j);
            runs_.firsts.replace(j, m, replacement.firsts);
            for (size_t i = j + m; i <= k; ++i) {
                runs_.tokens[i] = Token{0, 0, 0, 0};
                runs_.firsts[i] = '\0';
            }
        }
        return;
    }
    scratch_.clear();
    scratch_.tokens.reserve(n + matches.size() * m);
    size_t next = 0;
    for (auto [j, k] : matches) {
        append_range(scratch_, runs_, next, j);
        append_range(scratch_, replacement, 0, m);
        next = k + 1;
    }
    append_range(scratch_, runs_, next, n);
    std::swap(runs_, scratch_);
}

std::string TermCaser::text() const {
    std::string out;
    size_t total = 0;
    for (const Token& t : runs_.tokens) total += t.length;
    out.reserve(total);
    for (const Token& t : runs_.tokens) out.append(text_of(t));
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
        std::string_view piece =
            support::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        while (!piece.empty() && edge(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && edge(piece.back())) piece.remove_suffix(1);
        if (!piece.empty() && !is_placeholder(piece)) terms.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return terms;
}

}  // namespace voxtrel::formatting_engine
