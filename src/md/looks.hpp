// The SGR sequences the renderer writes for one style, made once and shared by every node,
// block and line instead of being formatted again for each.
#pragma once

#include <string>
#include <string_view>

#include "md/render.hpp"

namespace md::render {

struct Looks {
  std::string bold, italic, underline, reverse;  // 1, 3, 4, 7
  std::string strike;                            // 9 in the muted colour
  std::string code, accent, muted, success, warn, link, error;  // colours alone
  std::string dim_muted;                         // 2 in the muted colour
  std::string bold_accent;                       // 1 in the accent colour
  std::string underline_link;                    // 4 in the link colour
  std::string italic_code;                       // 3 in the code colour
  std::string bold_heading;                      // 1 in the heading colour
};

// The looks of `style`; the last style asked for is kept per thread and made again only when
// a different one comes.
const Looks& looks(const Style& style);

// Whether clean_text would give the text back unchanged (no control byte, DEL or C1 lead).
bool is_clean(std::string_view s);

}  // namespace md::render
