// Writes a Document as GitHub-flavoured Markdown: blocks, inline content with escaping,
// pipe tables, footnotes and heading anchors. Rendering never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dozavu/model/document.hpp"

namespace dozavu::render::markdown {

namespace anchors {
struct AnchorEntry {
  std::string slug;
  bool emit = false;
};
using AnchorMap = std::unordered_map<std::string, AnchorEntry>;

// Hands out slugs once: "x", then "x-1", "x-2"… A next number per base keeps repeats linear.
class UsedSlugs {
 public:
  std::string unique(const std::string& slug);

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, uint64_t> next_;
};

AnchorMap resolve_anchors(const model::Document& doc);
std::string gfm_slug(std::string_view text);
std::string anchor_slug(std::string_view name);
}  // namespace anchors

struct Ctx {
  std::unordered_map<std::string, uint64_t> note_numbers;
  anchors::AnchorMap anchors;
};

enum class Mode { Running = 0, Heading = 1, TableCell = 2 };

namespace escape {
struct Flags {
  bool at_line_start = false, in_emphasis = false, before_markup = false, in_link_text = false;
};
std::string escape_text(std::string_view text, Mode mode, Flags flags);
std::string format_url(std::string_view url);
std::string escape_url_as_text(std::string_view url);
std::string backtick_fence(std::string_view text, size_t minimum);
}  // namespace escape

std::string escape_marker_label(std::string_view label, Mode mode);

namespace inline_ {
std::string render_inlines_mode(const std::vector<model::inline_::Inline>& inlines, Mode mode, bool in_link,
                                const Ctx& ctx);
void push_code_span(std::string_view text, std::string& out);
}  // namespace inline_

namespace table {
std::optional<std::string> render_table(const model::table::Table& t, const Ctx& ctx);
std::string render_cell(const std::vector<model::block::Block>& blocks, const Ctx& ctx);
void cell_block_text(const model::block::Block& b, const Ctx& ctx, std::vector<std::string>& pieces);
std::string format_row(const std::vector<std::string>& cells);
}  // namespace table

std::string document_to_markdown(const model::Document& doc);
std::string render_blocks(const std::vector<model::block::Block>& blocks, const Ctx& ctx);
std::optional<std::string> render_block(const model::block::Block& b, const Ctx& ctx);
std::optional<std::string> trim_paragraph(std::string_view text);
bool ends_with_hard_break(std::string_view line);

// Lines split at line feeds (a carriage return before one belongs to the break), no empty last line.
std::vector<std::string_view> split_lines(std::string_view s);

}  // namespace dozavu::render::markdown
