// The built-in cleanup: spoken punctuation and list words become characters, filler words go,
// spacing is normalised, term casing is applied, sentences get capitals, lists are rendered and
// the text ends with a period.
#include <array>
#include <chrono>
#include <utility>

#include "formatting_engine/formatting_engine.h"
#include "formatting_engine/term_caser.h"
#include "formatting_engine/text_util.h"
#include "platform/clock/clock.h"
#include "support/log.h"
#include "support/unicode.h"

namespace voxtrel::formatting_engine {

namespace {

using detail::ascii_lower;
using detail::split_lines;
using support::is_white_space;
using support::next_scalar;
using support::trim;

// Patterns carry a space on each side so only whole spoken words match, and format_text pads the
// text the same way. A match consumes both of its spaces, so in " x comma comma y " only the first
// comma is replaced. Longer phrases come before their tails: " next bullet " must precede " bullet
// ", or "next" would be left behind. Replacements mostly drop the surrounding spaces, and
// normalize_spacing later settles the spacing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kSpokenPunctuation = {{
    {" new paragraph ", "\n\n"}, {" newline ", "\n"},          {" new line ", "\n"},
    {" comma ", ", "},           {" period ", ". "},           {" full stop ", ". "},
    {" question mark ", "? "},   {" exclamation mark ", "! "}, {" exclamation point ", "! "},
    {" colon ", ": "},           {" semicolon ", "; "},        {" next bullet ", "\n- "},
    {" next point ", "\n- "},    {" bullet point ", "\n- "},   {" bullet ", "\n- "},
    {" number one ", "\n1. "},   {" number two ", "\n2. "},    {" number three ", "\n3. "},
    {" number four ", "\n4. "},  {" number five ", "\n5. "},   {" item one ", "\n1. "},
    {" item two ", "\n2. "},     {" item three ", "\n3. "},    {" item four ", "\n4. "},
    {" item five ", "\n5. "},
}};

// format_text matches each filler as a whole word followed by a space or comma, so "umbrella" is
// untouched.
constexpr std::array<std::string_view, 8> kFillers = {"um", "uh",  "you know",  "ah",
                                                      "er", "hmm", "basically", "actually"};

// Canonical casings applied to every cleaned text, before the user's keywords and the prompt's
// vocabulary.
constexpr std::array<std::string_view, 12> kBuiltinTerms = {"React",   "TypeScript", "JavaScript", "Tauri",
                                                            "GitHub",  "Apple",      "Google",     "Gemma",
                                                            "Whisper", "API",        "npm",        "Rust"};

// Used only when list markers yield fewer than two items: each connector, in this order, becomes a
// sentence break so that the clauses can be listed.
constexpr std::array<std::string_view, 4> kClauseConnectors = {"; ", ", and ", " and then ", " then "};

// The string is lowered one char at a time, so the folded copy has the same byte length and any
// offset found in it is valid in the original.
void fold_into(std::string& out, std::string_view s) {
    out.assign(s);
    for (char& c : out) c = ascii_lower(c);
}

std::string joined(const std::vector<std::string>& items, std::string_view glue) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(glue);
        out.append(items[i]);
    }
    return out;
}

// Decodes scalar by scalar, so multi-byte white space is skipped too.
std::string_view trim_start(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_white_space(next_scalar(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A rule applied over the whole text; the folded copy is kept so that a pattern that does not
// occur costs one search and no copy.
class PatternPass {
public:
    explicit PatternPass(std::string text) : text_(std::move(text)) { fold_into(folded_, text_); }
    // Same result as replace_ascii_case_insensitive; `pattern` and `replacement` are lower case.
    void replace(std::string_view pattern, std::string_view replacement) {
        // Searching the folded copy makes the match case-insensitive, and equal lengths let the
        // same offsets cut text_. Both copies are rebuilt so that later patterns see earlier
        // replacements.
        size_t at = detail::find_bytes(folded_, pattern, 0);
        if (at == std::string::npos) return;
        std::string text, folded;
        text.reserve(text_.size());
        folded.reserve(text_.size());
        size_t start = 0;
        for (; at != std::string::npos; start = at + pattern.size(), at = detail::find_bytes(folded_, pattern, start)) {
            // The replacement goes into both copies unchanged; because it is lower case, the
            // folded copy remains a folding of the text.
            text.append(text_, start, at - start).append(replacement);
            folded.append(folded_, start, at - start).append(replacement);
        }
        text.append(text_, start);
        folded.append(folded_, start);
        text_.swap(text);
        folded_.swap(folded);
    }
    std::string& text() { return text_; }

private:
    std::string text_, folded_;
};

// Digits and symbols are not candidates, so a sentence opening "3 apples" keeps its lower-case
// letter.
bool is_capital_letter_candidate(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xAA && support::is_alphabetic(c);
}

// at_start is set by . ! ? or a line feed and survives white space, so "ok. so" becomes "Ok. So".
// Any other character clears it, so "3 apples" and a quoted opening keep their lower case.
// Uppercasing may turn one scalar into several.
std::string capitalise_sentences(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    bool at_start = true;
    for (size_t pos = 0; pos < s.size();) {
        size_t begin = pos;
        char32_t c = next_scalar(s, pos);
        if (at_start && is_capital_letter_candidate(c)) {
            for (char32_t u : support::to_upper_full(c)) support::append_utf8(out, u);
            at_start = false;
            continue;
        }
        out.append(s.substr(begin, pos - begin));  // original bytes, even if invalid
        if (c == '.' || c == '!' || c == '?' || c == '\n') {
            at_start = true;
        } else if (!is_white_space(c)) {
            at_start = false;
        }
    }
    return out;
}

// A line that starts a numbered item: one digit, "." or ")", then white space. Requiring the
// white space keeps decimals ("3.5 percent") from turning the text into a list.
bool opens_numbered_line(std::string_view line) {
    std::string_view l = trim_start(line);
    // Exactly one digit is allowed: "10. item" does not open a numbered line here, though
    // starts_with_numbered_marker accepts it when items are collected. The size check makes the
    // scalar read at 2 valid.
    if (l.size() < 3 || !is_ascii_digit(l[0]) || (l[1] != ')' && l[1] != '.')) return false;
    size_t pos = 2;
    return is_white_space(next_scalar(l, pos));
}

bool opens_bullet_line(std::string_view line) {
    std::string_view l = trim_start(line);
    // Unlike numbered lines, no white space is required after the mark.
    return l.starts_with("*") || l.starts_with("-") || l.starts_with("\u2022");
}

// Whether any line looks numbered or bulleted decides the style of the whole output; text with
// neither only has its lines trimmed. Items come from marked lines, or else from clauses. When
// neither gives two items, the input comes back as it was.
std::string render_lists(std::string_view t) {
    std::vector<std::string_view> lines = split_lines(t);
    bool numbered = false, bulleted = false;
    for (std::string_view line : lines) {
        numbered = numbered || opens_numbered_line(line);
        bulleted = bulleted || opens_bullet_line(line);
    }
    if (!numbered && !bulleted) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += '\n';
            out.append(trim(lines[i]));
        }
        return std::string(trim(out));
    }

    std::vector<std::string> items;
    for (std::string_view raw : lines) {
        std::string_view line = trim(raw);
        // Lines opened by "*", the bullet character or ")" numbering set the style but are not
        // collected, since only "- " and "N. " are stripped. Repeated "- - " marks all go.
        if (line.starts_with("- ")) {
            while (line.starts_with("- ")) line.remove_prefix(2);
        } else if (starts_with_numbered_marker(line)) {
            // starts_with_numbered_marker guarantees that a space follows the dot, so "12. buy
            // milk" leaves "buy milk".
            line.remove_prefix(line.find(' ') + 1);
        } else {
            continue;
        }
        line = trim(line);
        if (!line.empty()) items.emplace_back(line);
    }

    // Clauses are cut from the full text t, markers included. In "wash the car, and then feed the
    // cat", ", and " gives "car. then", and " then " then gives "car.. feed". Splitting yields
    // "wash the car", an empty piece and "feed the cat". Pieces of under two words are dropped,
    // leaving two items.
    if (items.size() < 2) {
        items.clear();
        std::string clauses(t);
        for (std::string_view connector : kClauseConnectors) {
            std::string next;
            size_t start = 0;
            for (size_t at; (at = clauses.find(connector, start)) != std::string::npos; start = at + connector.size()) {
                next.append(clauses, start, at - start);
                next.append(". ");
            }
            next.append(clauses, start);
            clauses.swap(next);
        }
        size_t start = 0;
        // Using <= takes the piece after the last separator; start = end + 1 then passes the size
        // and ends the loop.
        while (start <= clauses.size()) {
            size_t end = clauses.find_first_of(".?!\n", start);
            if (end == std::string::npos) end = clauses.size();
            std::string_view piece = trim(std::string_view(clauses).substr(start, end - start));
            if (support::words(piece).size() >= 2) items.emplace_back(piece);
            start = end + 1;
        }
    }

    if (items.size() < 2) return std::string(t);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += '\n';
        // Numbered style wins when both kinds of line appear, and items are renumbered from 1
        // whatever numbers were spoken.
        if (numbered) {
            out += std::to_string(i + 1);
            out += ". ";
        } else {
            out += "- ";
        }
        // Items lose trailing periods; format_text then adds one period after the whole list.
        out += trim_terminal_period(items[i]);
    }
    return out;
}

}  // namespace

bool is_english_language(std::string_view language) {
    // Only the first two letters are compared, so "eng" counts as English too.
    return language.empty() ||
           (language.size() >= 2 && ascii_lower(language[0]) == 'e' && ascii_lower(language[1]) == 'n');
}

std::string replace_ascii_case_insensitive(std::string_view text, std::string_view pattern,
                                           std::string_view replacement) {
    std::string folded_text, folded_pattern;
    fold_into(folded_text, text);
    fold_into(folded_pattern, pattern);
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // Advancing by the pattern's size keeps matches from overlapping: replacing "aa" in "aaa"
    // changes only the first two letters.
    for (size_t at; (at = detail::find_bytes(folded_text, folded_pattern, start)) != std::string::npos;
         start = at + pattern.size()) {
        out.append(text.substr(start, at - start));
        out.append(replacement);
    }
    out.append(text.substr(start));
    return out;
}

// The first pass collapses white space and pulls punctuation back onto the preceding word; the
// second trims each line. "hello ,  world ." becomes "hello, world.".
std::string normalize_spacing(std::string_view text) {
    std::string built;
    built.reserve(text.size());
    auto drop_trailing_spaces = [&] {
        while (!built.empty() && built.back() == ' ') built.pop_back();
    };
    bool after_space = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t begin = pos;
        char32_t c = next_scalar(text, pos);
        bool space = false;
        // Line feeds are tested before other white space so they are kept rather than collapsed;
        // blank lines survive.
        if (c == '\n') {
            drop_trailing_spaces();
            built += '\n';
        } else if (is_white_space(c)) {
            if (!after_space) built += ' ';
            space = true;
        } else if (c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?') {
            drop_trailing_spaces();
            built += static_cast<char>(c);
        } else {
            built.append(text.substr(begin, pos - begin));
        }
        after_space = space;
    }
    std::string out;
    std::vector<std::string_view> lines = split_lines(built);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out.append(trim(lines[i]));
    }
    return std::string(trim(out));
}

std::string trim_terminal_period(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return std::string(trim(t));
}

bool starts_with_numbered_marker(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    return i > 0 && i + 1 < text.size() && text[i] == '.' && text[i + 1] == ' ';
}

bool ends_with_sentence_end(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kEnds = {
        ".",      "!",      "?", ":", "\u3002", "\uFF01", "\uFF1F",  // 。！？
        "\u0964", "\u0965",                                          // Devanagari danda, double danda
        "\u061F", "\u06D4",                                          // Arabic question mark, Urdu full stop
        "\u2026"};                                                   // …
    for (std::string_view end : kEnds)
        if (text.ends_with(end)) return true;
    return false;
}

std::string format_text(std::string_view text, std::string_view prompt, const std::vector<std::string>& keywords,
                        std::string_view language) {
    // Pass order: spoken punctuation on the padded text, fillers, spacing, casing, sentence
    // capitals, lists, final period. Casing follows spacing, so terms are matched on single-spaced
    // words.
    const auto started = platform::clock().steady_now();

    std::vector<std::string> trimmed_keywords;
    for (const std::string& keyword : keywords) {
        std::string_view k = trim(keyword);
        if (!k.empty()) trimmed_keywords.emplace_back(k);
    }
    // This prompt only feeds extract_custom_vocabulary below. With no non-blank keywords, the
    // prompt is used as given.
    std::string vocabulary_prompt =
        trimmed_keywords.empty()
            ? std::string(prompt)
            : "Custom vocabulary: " + joined(trimmed_keywords, ", ") +
                  "\nUse these custom vocabulary terms as canonical spelling and casing whenever the transcript "
                  "refers to them.\n\n" +
                  std::string(trim(prompt));

    // The padding lets patterns at the very start or end of the text match.
    PatternPass pass(" " + std::string(trim(text)) + " ");
    for (auto [pattern, replacement] : kSpokenPunctuation) pass.replace(pattern, replacement);

    // The filler list is English; in other languages the same letters are real words
    // (Portuguese "um", German "er").
    if (is_english_language(language)) {
        // Restores the padding that a punctuation replacement may have consumed at either end, so
        // a filler at the edge can still match.
        pass = PatternPass(" " + std::string(trim(pass.text())) + " ");
        for (std::string_view filler : kFillers) {
            std::string word(filler);
            // Each filler has three forms, each replaced by one space: " so, um, yes " becomes "
            // so, yes ".
            pass.replace(" " + word + " ", " ");
            pass.replace(" " + word + ", ", " ");
            pass.replace(" " + word + ",", " ");
        }
    }

    std::string s = normalize_spacing(trim(pass.text()));

    detail::TermCaser caser(s);
    for (std::string_view term : kBuiltinTerms) caser.apply(term);
    for (const std::string& keyword : keywords) caser.apply(keyword);
    for (const std::string& term : extract_custom_vocabulary(vocabulary_prompt)) caser.apply(term);
    s = capitalise_sentences(caser.text());

    std::string r = render_lists(trim(s));
    // The period goes after list rendering, so a list gets one period after its last item.
    if (!r.empty() && !ends_with_sentence_end(r)) r += '.';

    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().steady_now() - started).count();
    if (elapsed < 2) elapsed = 2;
    support::log_line("formatting_engine: formatted text in " + std::to_string(elapsed) + "ms");
    return r;
}

}  // namespace voxtrel::formatting_engine
