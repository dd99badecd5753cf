// The Markdown parser: a line-oriented block parser with definition lifting, and a single
// left-to-right inline parser. It never fails: anything it does not recognise is text.
// Callers: the transcript views (whole entries), the streaming renderer (committed chunks),
// and the HTML subset (element content).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "md/ast.hpp"

namespace md::parse {

using LinkMap = std::map<std::string, std::pair<std::string, std::string>>;  // label -> (url, title)

// Link and footnote definitions known to a parse; the streaming renderer keeps one across chunks.
struct Defs {
  LinkMap links;
  std::set<std::string> footnotes;

  // Adds the other's definitions; its link definitions replace ours of the same label.
  void merge(const Defs& other);
  bool empty() const { return links.empty() && footnotes.empty(); }
};

// The working context of one parse. Definition lifting fills it; parsing only reads it.
struct Ctx {
  std::vector<std::pair<std::string, std::vector<std::string>>> footnotes;  // pending bodies
  LinkMap links;
  std::set<std::string> footnote_labels;
};

// Front matter is removed only at the start of a whole text; the streaming renderer parses
// later parts of a reply with Keep, so a "---" rule there stays a rule.
enum class FrontMatter { Strip, Keep };

// Whole documents.
ast::Document parse(std::string_view text);
ast::Document parse_with(std::string_view text, const Defs& known,
                         FrontMatter fm = FrontMatter::Strip);

// Element content for the HTML subset: no front matter, no lifting, no footnote section.
ast::Document blocks_from(std::string_view text, uint32_t depth, const Ctx& ctx);
// Trims, then parses inline content at `depth` (0 for the plain form).
ast::Inlines inline_from(std::string_view text, const Ctx& ctx, uint32_t depth = 0);

// The block loop over lines at a nesting depth.
ast::Document parse_blocks(const std::vector<std::string>& lines, uint32_t depth, const Ctx& ctx);

// Line classifiers.
struct Fence {
  char ch;
  size_t len;
};
std::optional<Fence> fence_marker(std::string_view line);
std::optional<std::pair<uint8_t, std::string>> heading(std::string_view line);
bool is_rule(std::string_view line);
struct ListMarker {
  bool ordered = false;
  uint64_t start = 0;
  size_t content_col = 0;
  std::optional<bool> task;
  size_t text_at = 0;  // byte offset of the item text after the marker and its space
};
std::optional<ListMarker> list_marker(std::string_view line);
std::vector<std::string> split_row(std::string_view line);
// 1 or 2 for a setext underline ("==" or "--" and longer), else 0.
int setext_level(std::string_view line);
// Whether a line ends a paragraph before it (blank, fence, rule, heading, quote, list, HTML).
bool stops_paragraph(std::string_view line);
// Whether `line` followed by `next` opens a table (a "|" in the line, a delimiter row next).
bool starts_table(std::string_view line, std::string_view next);
// Whether a line is a link definition that lifting removes ("[label]: url ...").
bool is_link_definition(std::string_view line);

// Indentation helpers (a space counts 1 column, a tab 4).
size_t indent_width(std::string_view line);
std::string remove_columns(std::string_view line, size_t n);

// Definitions (lifted out before block parsing).
std::vector<std::string> lift_definitions(std::vector<std::string> lines, Ctx& ctx);
Defs scan_defs(std::string_view text, FrontMatter fm = FrontMatter::Strip);
// The end of the front matter at the start of a text: after the first "---" that follows an
// opening "---" (not bound to line starts); 0 when there is none.
size_t front_matter_end(std::string_view text);
// Front matter removal, line-end normalisation and splitting, as parse_with does them.
std::vector<std::string> document_lines(std::string_view text,
                                        FrontMatter fm = FrontMatter::Strip);

// Inline parsing.
ast::Inlines parse_inline_depth(std::string_view text, uint32_t depth, const Ctx& ctx);
void flush(std::string& pending, ast::Inlines& out);

}  // namespace md::parse
