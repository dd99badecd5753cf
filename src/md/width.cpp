#include "md/width.hpp"

#include <utf8proc.h>

#include <iterator>

#include "core/unicode.hpp"

namespace unicode {

unsigned char_width(char32_t c) {
  if (c < 0x7F) return c >= 0x20 ? 1u : 0u;  // ASCII without a table look-up
  if (c <= 0x9F) return 0;
  if (c > 0x10FFFF) return 1;
  auto cp = static_cast<utf8proc_int32_t>(c);
  int w = utf8proc_charwidth(cp);
  if (w <= 0) return 0;
  return w >= 2 ? 2u : 1u;
}

namespace {

// Characters of one cell here that also have an emoji form, which many terminals draw two
// cells wide (always, or after U+FE0F); regional indicators, emoji modifiers and tags,
// which terminals join into flags, toned emoji and subdivision flags. Sorted ranges.
constexpr char32_t kMayDiffer[][2] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328},
    {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x26FF},   {0x2702, 0x2702},
    {0x2705, 0x2705},   {0x2708, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714},
    {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2728, 0x2728},   {0x2733, 0x2734},
    {0x2744, 0x2744},   {0x2747, 0x2747},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2763, 0x2764},   {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},
    {0x1F1E6, 0x1F1FF}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
};

}  // namespace

bool width_may_differ(char32_t c) {
  if (c < 0xA0 || c > 0x10FFFF) return false;  // ASCII and controls: one cell, or never drawn
  if (char_width(c) != 1) return true;            // wide, and zero-width marks and joiners
  size_t lo = 0, hi = std::size(kMayDiffer);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (c < kMayDiffer[mid][0]) hi = mid;
    else if (c > kMayDiffer[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

size_t str_width(std::string_view s) {
  size_t w = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII fast path
      w += (b >= 0x20 && b != 0x7F) ? 1 : 0;
      ++i;
      continue;
    }
    w += char_width(core::text::next_code_point(s, i));
  }
  return w;
}

size_t next_grapheme(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  size_t i = pos;
  char32_t prev = core::text::next_code_point(s, i);
  utf8proc_int32_t state = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = core::text::next_code_point(s, i);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(c), &state))
      return at;
    prev = c;
  }
  return s.size();
}

size_t prev_grapheme(std::string_view s, size_t pos) {
  if (pos > s.size()) pos = s.size();
  // Walk forward from the start of the line of text; clusters are short and callers move
  // one cluster at a time, so a forward walk keeps the break rules exact.
  size_t start = 0, at = 0;
  while (at < pos) {
    start = at;
    at = next_grapheme(s, at);
  }
  return start;
}

}  // namespace unicode
