// Streaming rendering of a model reply: the received text is held, and each drain cuts off
// the leading parts that are certainly complete (a paragraph followed by an empty line, a
// fenced block with its closing fence, an HTML element with its closing tag), renders each
// once and hands it out as a chunk. Nothing handed out is revised. A scan position is kept
// between drains, so a long open block is not re-scanned for every piece.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "md/parse.hpp"
#include "md/render.hpp"

namespace md::stream {

struct TextChunk {
  std::string text;  // rendered blocks, ending in "\n\n"
};
struct DiagramChunk {
  std::string source;  // the lines of a diagram fence, without the fences
};
struct ImageChunk {
  std::string url, alt;
  std::string text;  // the rendered block, as a fallback
};
using Chunk = std::variant<TextChunk, DiagramChunk, ImageChunk>;

class StreamRenderer {
 public:
  StreamRenderer(std::vector<std::string> diagram_langs, size_t width, render::Style style);

  // Appends a received piece.
  void push(std::string_view piece);
  // Everything received and not yet committed.
  std::string_view pending() const { return std::string_view(buf_).substr(head_); }
  // Drops the pending text (the owner does this when the terminal width changes).
  void clear_pending();

  // Commits the complete leading parts; with is_final, everything.
  std::vector<Chunk> drain(bool is_final);

  const parse::Defs& defs() const { return defs_; }

  std::vector<std::string> diagram_langs;
  size_t width;
  render::Style style;

 private:
  enum class Rule { Unknown, Html, Text, Fence };
  struct Scan {
    size_t first_end = std::string::npos;  // end of the first line (its line feed)
    size_t searched = 0;                   // how far the first line's end was looked for
    Rule rule = Rule::Unknown;
    std::string element;
    char fence_ch = 0;
    size_t fence_len = 0;
    size_t next = 0;  // start of the next line to examine
  };

  // The end of the first pending line, or npos while it has no line feed.
  size_t first_line_end();
  // The cut for the first pending line, or npos when nothing is complete yet.
  size_t find_cut(bool is_final);
  void commit(std::string_view prefix, std::vector<Chunk>& out);
  void advance(size_t to);

  std::string buf_;
  size_t head_ = 0;
  Scan scan_;
  parse::Defs defs_;
};

}  // namespace md::stream
