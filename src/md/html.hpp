// The HTML subset of Markdown: a fixed list of elements becomes document-tree nodes, a second
// list (scripts, forms, media, embedded documents) is removed with its content, every other
// element is transparent. Called by the block parser (HTML blocks), the inline parser (tags
// in text) and the streaming renderer (is an element still open?). Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "md/ast.hpp"
#include "md/parse.hpp"

namespace md::html {

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Tag {
  std::string name;  // ASCII lower-cased
  Attrs attrs;       // names lower-cased, values raw
  size_t start = 0;  // offset of "<"
  size_t end = 0;    // offset just past ">"
  bool closing = false;
  bool self_closing = false;

  // The first attribute of that name, entity-decoded.
  std::optional<std::string> attr(std::string_view name) const;
};

// A tag starting exactly at `p`. A "<" whose tag does not end with ">" before the end of the
// text is no tag, so an unclosed "<" never swallows the text after it.
std::optional<Tag> tag_at(std::string_view text, size_t p);

std::string strip_tags(std::string_view text);
bool starts_block(std::string_view line);
// The element a line opens and does not close ("!--" for an open comment).
std::optional<std::string> opens_element(std::string_view line);
bool closes_element(std::string_view line, std::string_view name);
// The (start, end) of the closing tag matching an element opened just before `from`.
std::optional<std::pair<size_t, size_t>> close_of(std::string_view text, size_t from,
                                                  std::string_view name);
std::vector<std::pair<Tag, std::string>> elements_named(std::string_view text,
                                                        std::string_view name);

// The tags of one text found in one forward pass, answering "where does the element opened by
// this tag close" in constant time. Built once where one text is asked many times (inline
// parsing, list items, table rows), so many unclosed tags cost linear, not quadratic, time.
class TagIndex {
 public:
  explicit TagIndex(std::string_view text);
  // The same answer as close_of(text, open.end, open.name).
  std::optional<std::pair<size_t, size_t>> close_of_tag(const Tag& open);
  // Offset of the last ">" of the text (npos when none): no tag starts after it.
  size_t last_gt() const { return last_gt_; }
  // Offset of the last "-->" (npos when none): no comment is closed after it.
  size_t last_comment_end() const { return last_comment_end_; }

 private:
  struct Entry {
    size_t start, end;
    std::string name;
    bool closing, self_closing;
  };
  struct Name {
    std::vector<size_t> idx;          // indices into tags_ of the name's non-self-closing tags
    std::vector<size_t> next_below;   // over the prefix sums with a leading 0
  };
  Name& name(const std::string& n);

  std::string_view text_;
  size_t last_gt_;
  size_t last_comment_end_;
  std::vector<Entry> tags_;
  std::vector<std::pair<std::string, Name>> names_;
};

struct ImageFields {
  std::string alt, url, title;
};
ImageFields image(const Attrs& attrs);
std::optional<ast::Align> align_of(const Attrs& attrs, std::string_view name);

bool is_block_name(std::string_view name);
bool is_dropped_name(std::string_view name);

// An HTML block starting at lines[from]: its blocks and the number of lines taken (0: not an
// HTML block here, the caller goes on with its other tests).
std::pair<ast::Document, size_t> block(const std::vector<std::string>& lines, size_t from,
                                       uint32_t depth, const parse::Ctx& ctx);

// Inline HTML at the "<" at `p`: the inlines and where parsing continues, or nothing when the
// "<" is ordinary text. Element content is parsed one level deeper, so nesting is bounded.
// `index`, when given, is the TagIndex of `text`.
std::optional<std::pair<ast::Inlines, size_t>> inline_at(std::string_view text, size_t p,
                                                         uint32_t depth, const parse::Ctx& ctx,
                                                         TagIndex* index = nullptr);

}  // namespace md::html
