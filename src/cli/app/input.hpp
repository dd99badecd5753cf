// The input line of the full-screen interface: editing on a text and a byte cursor kept on
// character boundaries, word boundaries, and the layout of the text into display rows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli::app {

// Letters and digits of any script are word characters; everything else separates words.
bool is_word_char(char32_t c);

// Byte offset of the start of the word before `pos`.
size_t word_start(std::string_view text, size_t pos);

// Editing operations on (text, cursor). Moves and deletions at either end do nothing.
namespace edit {
void insert(std::string& text, size_t& cursor, char32_t c);
void backspace(std::string& text, size_t& cursor);
void del(std::string& text, size_t& cursor);
void left(const std::string& text, size_t& cursor);
void right(const std::string& text, size_t& cursor);
void word_left(const std::string& text, size_t& cursor);
void word_right(const std::string& text, size_t& cursor);
void delete_word_left(std::string& text, size_t& cursor);
void delete_word_forward(std::string& text, size_t& cursor);
void delete_to_line_end(std::string& text, size_t& cursor);
void delete_to_line_start(std::string& text, size_t& cursor);
}  // namespace edit

namespace input {

// One logical line (no line feed) as display rows of at most max(width, 1) cells, wrapped by
// cells; a character wider than the row gets a row of its own.
std::vector<std::string> wrap_phys(std::string_view line, size_t width);
// Every logical line of the text wrapped; at least one row.
std::vector<std::string> wrap_input(std::string_view text, size_t width);
// (row among the rows of wrap_input, column in cells) of the byte position `pos`.
std::pair<size_t, size_t> cursor_pos(std::string_view text, size_t pos, size_t width);

}  // namespace input
}  // namespace cli::app
