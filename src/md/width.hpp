// Display width of text in terminal cells, and grapheme boundaries. This is the one width
// module of the terminal front ends (Markdown renderer, full-screen interface, fallback
// screen, live printer): every layout decision measures with it, never in bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

// Cells taken by one code point: 0 for C0/C1 controls (tab and line feed included), for
// combining marks, zero-width spaces and joiners, variation selectors and other
// default-ignorable characters; 2 for East Asian wide and full-width characters and emoji
// shown as pictographs; 1 for everything else.
unsigned char_width(char32_t c);

// Whether terminals may give the code point a different number of cells than char_width
// (or join it with its neighbours into one glyph of their own width): wide and
// East-Asian-ambiguous characters, zero-width marks and joiners, variation selectors, emoji
// modifiers, regional indicators and tags. ASCII never is.
bool width_may_differ(char32_t c);

// The sum of the widths of the code points of a UTF-8 text (invalid bytes count as one
// U+FFFD each). Allocates nothing.
size_t str_width(std::string_view s);

// Byte offset of the end of the grapheme cluster (extended, as a cursor moves over it)
// that starts at byte offset `pos`; `pos` itself when at the end.
size_t next_grapheme(std::string_view s, size_t pos);

// Byte offset of the start of the grapheme cluster that ends at `pos` (0 at the start).
size_t prev_grapheme(std::string_view s, size_t pos);

}  // namespace unicode
