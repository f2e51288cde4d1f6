#pragma once
// Text terms shared by the backend: white space is the Unicode White_Space property, to trim is
// to remove it at both ends, a word is a run of non-white-space characters, and a length in
// characters counts Unicode scalar values. Text is UTF-8; invalid bytes count as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace voxtrel::support {

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);    // Unicode Alphabetic (keeps Indic vowel signs in words)
bool is_alphanumeric(char32_t c);  // Alphabetic or Numeric

// Decodes the scalar at `pos` and advances `pos` past it.
char32_t next_scalar(std::string_view text, size_t& pos);
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Whether `text` is UTF-8 throughout (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `bytes` with every invalid sequence replaced by U+FFFD, as next_scalar reads it.
std::string replace_invalid_utf8(std::string_view bytes);

std::string_view trim(std::string_view text);
std::vector<std::string_view> words(std::string_view text);
size_t char_length(std::string_view text);

// Full Unicode upper-case mapping of one scalar (may give several, "ß" → "SS").
std::u32string to_upper_full(char32_t c);
// Full Unicode lower-case mapping of one scalar ("İ" → "i̇"), appended to `out` as UTF-8.
void append_lower_full(std::string& out, char32_t c);

}  // namespace voxtrel::support
