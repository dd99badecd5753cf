// The one Unicode helper: UTF-8 validation and repair, White_Space trimming, counting and
// cutting at character boundaries, and case mapping. Every text operation that must not
// split a character goes through here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence by U+FFFD (one per maximal invalid subpart).
std::string repair_utf8(std::string_view s);

// Decodes the code point at byte offset `i` of valid UTF-8 and advances `i`.
// On an invalid byte returns U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// A letter or a number of any script (general categories L* and N*).
bool is_alphanumeric(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);  // empty or White_Space only

// Number of code points (of valid UTF-8; invalid bytes count one each).
size_t char_count(std::string_view s);

// The first `n` characters of `s` (all of it when shorter).
std::string_view take_chars(std::string_view s, size_t n);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t max_bytes);

// The first `n` characters followed by "…" when the text is longer; else the text unchanged.
std::string truncate(std::string_view s, size_t n);

// Every occurrence of `from` (left to right, not overlapping) replaced by `to`; the inserted
// text is not searched again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Calls `fn` with each line of `text` in order: cut at each line feed, a carriage return right
// before it dropped, a last piece without a line feed kept; an empty text has no line.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Largest index <= i that is a character boundary of `s`.
size_t floor_boundary(std::string_view s, size_t i);

// Full Unicode simple case mapping, code point by code point.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// `s` between double quotes the way a debug print shows text: quotes, backslashes, \n \r \t
// \0 escaped; other control, format, separator (but space), private-use and unassigned
// characters as \u{hex}; bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view s);

// A TOML basic string: the text between double quotes with ", \, and the control characters
// (U+0000..U+001F but tab written as \t, and U+007F) escaped.
std::string toml_basic_string(std::string_view s);

// Percent-encodes every byte except RFC 3986's unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view s);
// The value of one hexadecimal digit, or -1.
int hex_digit_value(char c);

// ASCII-only helpers (for protocol keywords, header names and the like).
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

}  // namespace core::text
