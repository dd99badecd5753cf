// Streaming rendering of a model reply: the received text is held, and each drain cuts off
// the leading blocks that are certainly complete, renders each once and hands it out as a
// chunk. Nothing handed out is revised. A block counts as complete when the line that the
// block parser would end it at has arrived: a paragraph at its stop line, a list when a line
// indented less than its items' content follows (after a blank line, or a line that is no
// item of the same kind), a quote at a blank line, a table at a line without "|", a fence or
// "$$" block at its closing line, an HTML element at its closing tag. So the chunks put
// together show what the whole reply rendered at once shows. Front matter is removed only at
// the start of the reply. A scan position is kept between drains, so a long open block is
// not re-scanned for every piece.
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

  // Appends a received piece; "\r\n" and a lone "\r" become "\n" as the parser reads them.
  void push(std::string_view piece);
  // Everything received and not yet committed.
  std::string_view pending() const { return std::string_view(buf_).substr(head_); }
  // Drops the pending text (the owner does this when the terminal width changes).
  void clear_pending();

  // Commits the complete leading parts; with is_final, everything.
  std::vector<Chunk> drain(bool is_final);

  const parse::Defs& defs() const { return defs_; }

  // A provisional rendering of the pending text, parsed as the chunk it will become (with the
  // definitions seen so far, front matter removed only at the start of the reply).
  std::string render_pending() const;

  std::vector<std::string> diagram_langs;
  size_t width;
  render::Style style;

 private:
  // The kind of block that the first pending line opens, as the block parser decides it.
  enum class Rule { Unknown, Html, Fence, Math, Quote, Table, List, Indented, Paragraph, Footnote };
  struct Scan {
    size_t first_end = std::string::npos;  // end of the first line (its line feed)
    size_t searched = 0;                   // how far the first line's end was looked for
    Rule rule = Rule::Unknown;
    bool html_declined = false;  // an element never closed is read as the other blocks are
    std::string element;
    char fence_ch = 0;
    size_t fence_len = 0;
    bool ordered = false;     // list: the kind of its items
    size_t content_col = 0;   // list: the content column of the current item
    size_t blank_start = std::string::npos;  // list: the start of the blank run just passed
    size_t next = 0;  // start of the next line to examine
  };

  // The end of the first pending line, or npos while it has no line feed.
  size_t first_line_end();
  // The cut for the first pending line, or npos when nothing is complete yet.
  size_t find_cut(bool is_final);
  // Sets the rule for the first line; the cut when that line is a block of its own, npos
  // otherwise. `wait` is set when the rule needs the second line, which has not arrived.
  size_t classify(std::string_view first, size_t after_first, bool is_final, bool& wait);
  // Removes front matter at the start of the reply; false while that cannot be decided yet.
  bool front_matter(bool is_final);
  void commit(std::string_view prefix, std::vector<Chunk>& out);
  void advance(size_t to);

  std::string buf_;
  size_t head_ = 0;
  Scan scan_;
  parse::Defs defs_;
  bool at_start_ = true;       // nothing of the reply has been committed or discarded yet
  bool received_ = false;      // any text has arrived
  bool last_cr_ = false;       // the last piece ended in "\r"
  size_t fm_searched_ = 3;     // how far the closing "---" of front matter was looked for
  std::vector<std::string> unclosed_;  // elements no pending line closes (in a final drain)
  ast::Block footnotes_;       // footnote bodies, shown after everything as the whole text shows them
};

}  // namespace md::stream
