// Word boxes of PDF pages to Markdown: lines, headings from font sizes, tables from column
// alignment, list items and paragraphs. Knows nothing of Poppler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dozavu::formats::pdf::extractor::layout {

struct Word {
  std::string text;  // UTF-8
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // page units, y grows downwards
  double size = 0;                         // font size
  bool space_after = false;
};

struct Page {
  double width = 0;
  std::vector<Word> words;
};

struct Result {
  std::string markdown;
  // Replacement characters and private-use code points make up a large share of the text:
  // fonts whose codes do not map to Unicode.
  bool broken_encoding = false;
};

Result to_markdown(const std::vector<Page>& pages);

// UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const uint16_t* text, size_t length);

// True for text that is empty or only Unicode white space.
bool is_blank(std::string_view utf8);

}  // namespace dozavu::formats::pdf::extractor::layout
