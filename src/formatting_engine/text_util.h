#pragma once
// Small text operations of the cleanup code, which reads a long transcript many times over (its
// trimming and white space are support/unicode.h's).
#include <string.h>  // memmem

#include <string>
#include <string_view>
#include <vector>

#include "support/unicode.h"

namespace voxtrel::formatting_engine::detail {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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
