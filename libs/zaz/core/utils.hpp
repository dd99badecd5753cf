// Text helpers shared by the per-tool output reducers. Limits count characters (Unicode
// scalar values) and cuts never split one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zaz::utils {

// The text without terminal colour and cursor codes (ESC "[" digits/semicolons, one letter).
std::string strip_ansi(std::string_view text);
// The text when it has at most `max_chars` characters; else its first max_chars - 3 and
// "..." ("..." alone when the limit is below 3).
std::string truncate(std::string_view text, size_t max_chars);
// The lines joined by line feeds, with "… +N more {noun}" when total exceeds limit.
std::string join_with_overflow(const std::vector<std::string>& lines, uint64_t total, uint64_t limit,
                               std::string_view noun);
// Folders of Composer-installed PHP tools (defined with the command rewriter).
std::vector<std::string> composer_bin_dirs();

// Lines split at line feeds, a carriage return before the feed dropped; a final line feed
// does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// An unsigned decimal with an optional leading "+", fitting 64 bits.
bool parse_u64(std::string_view s, uint64_t& out);

}  // namespace zaz::utils
