/*
 * Decodes and encodes UTF-8 by hand and asks ICU only for character properties and case mappings.
 * next_scalar is the single decoder that validation, replacement, trimming, word splitting and
 * counting all advance through. Each invalid sequence is therefore one U+FFFD step, and all of
 * them agree on where scalars begin. Case mapping converts a scalar to UTF-16 for ICU and back.
 */
#include "support/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace voxtrel::support {

// ASCII is answered without a property lookup: the cleanup and the trims test every character.
bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Requires pos < s.size(); returns the scalar at pos and moves pos past what it consumed.
char32_t next_scalar(std::string_view s, size_t& pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int extra = b0 >= 0xF8 ? -1 : b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
    // A lead byte with too few bytes after it, such as a final E2 82, consumes only itself.
    if (extra < 0 || pos + static_cast<size_t>(extra) >= s.size()) {
        ++pos;
        return 0xFFFD;
    }
    // The lead keeps its payload bits: 0x1F for two-byte, 0x0F for three-byte and 0x07 for
    // four-byte sequences.
    char32_t c = b0 & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            // pos stops at the offending byte, so that byte is decoded afresh instead of being
            // swallowed into the bad sequence.
            pos += i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    pos += extra + 1;
    // All bytes are consumed, yet overlong forms (C0 80 decodes to 0, under 0x80), values past
    // U+10FFFF and surrogates answer U+FFFD.
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) out += next_scalar(text, pos);
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        // U+FFFD is also a real character; only when the consumed bytes are not its own encoding
        // EF BF BD was it an error.
        if (next_scalar(text, pos) == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Each invalid step becomes three bytes, so the output may be longer than the input.
    for (size_t pos = 0; pos < bytes.size();) append_utf8(text, next_scalar(bytes, pos));
    return text;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    // From the end backwards, so a long text is not read twice. The decoder never takes a lead
    // byte into an earlier sequence, so stepping back to one finds the scalar a forward walk
    // would have found.
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        char32_t c = next_scalar(text, pos);
        if (pos != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = std::string_view::npos;
    for (size_t pos = 0; pos < text.size();) {
        size_t here = pos;
        bool space = is_white_space(next_scalar(text, pos));
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

size_t char_length(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size(); ++n) next_scalar(text, pos);
    return n;
}

namespace {

using CaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// ICU's full mapping of one scalar into `dst`: the count of UTF-16 units, or -1 when ICU fails.
int32_t map_case(char32_t c, CaseMap map, UChar (&dst)[8]) {
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    // dst holds 8 units; a longer mapping fails with a buffer overflow and answers -1. The empty
    // locale selects the root rules.
    int32_t n = map(dst, 8, src, src_len, "", &status);
    return U_FAILURE(status) ? -1 : n;
}

}  // namespace

void append_lower_full(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return;
    }
    UChar dst[8];
    int32_t n = -1;
    // Only scalars that change when lowercased reach ICU; U+0130, for example, becomes i followed
    // by U+0307.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) n = map_case(c, u_strToLower, dst);
    if (n < 0) {
        append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        append_utf8(out, static_cast<char32_t>(cp));
    }
}

std::u32string to_upper_full(char32_t c) {
    UChar dst[8];
    // A full mapping may give several scalars, as ß gives S S; an ICU failure answers c unchanged.
    int32_t n = map_case(c, u_strToUpper, dst);
    if (n < 0) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        out += static_cast<char32_t>(cp);
    }
    return out;
}

}  // namespace voxtrel::support
