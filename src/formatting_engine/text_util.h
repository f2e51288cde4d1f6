#pragma once
// Small text operations of the cleanup code, with ASCII answered without a property lookup:
// the cleanup reads a long transcript many times over.
#include <string.h>  // memmem

#include <string>
#include <string_view>
#include <vector>

#include "support/unicode.h"

namespace voxtrel::formatting_engine::detail {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Unicode White_Space.
inline bool white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return support::is_white_space(c);
}

// Removes White_Space at both ends (invalid bytes are not white space).
inline std::string_view trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t next = begin;
        if (!white_space(support::next_scalar(s, next))) break;
        begin = next;
    }
    size_t end = s.size();
    while (end > begin) {
        unsigned char last = static_cast<unsigned char>(s[end - 1]);
        if (last < 0x80) {
            if (!white_space(last)) break;
            --end;
            continue;
        }
        // Step back to the byte that starts the final character and decode it forwards.
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t pos = start;
        char32_t c = support::next_scalar(s, pos);
        if (pos != end || !white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Lines between line feeds; a carriage return before a feed is not part of the line and a final
// feed does not open an empty last line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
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

// Position of `needle` in `hay` at or after `from`, or npos.
inline size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data()) : std::string_view::npos;
}

}  // namespace voxtrel::formatting_engine::detail
