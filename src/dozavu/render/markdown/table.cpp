// Pipe tables: every cell flattened to one line of inline Markdown, rows padded to the widest.
#include "core/unicode.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu::render::markdown::table {

namespace {
namespace m = dozavu::model;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::vector<std::string> row_texts(const std::vector<m::table::CellSlot>& row, const Ctx& ctx) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& slot : row) {
    // A slot that holds no Cell gives an empty string, so the columns after it keep their places.
    auto* c = std::get_if<m::table::Cell>(&slot);
    out.push_back(c ? render_cell(c->blocks, ctx) : std::string());
  }
  return out;
}
}  // namespace

// Adds the block's text to `pieces`, which render_cell joins with <br>. A cell allows inline
// content alone, so block markup is replaced by inline forms; a block type without a branch here
// adds nothing.
void cell_block_text(const m::block::Block& b, const Ctx& ctx, std::vector<std::string>& pieces) {
  if (auto* p = std::get_if<m::block::Paragraph>(&b.v)) {
    std::string s = inline_::render_inlines_mode(p->inlines, Mode::TableCell, false, ctx);
    if (!core::text::is_blank(s)) pieces.push_back(std::move(s));
  } else if (auto* h = std::get_if<m::block::Heading>(&b.v)) {
    std::string s(core::text::trim(inline_::render_inlines_mode(h->inlines, Mode::TableCell, false, ctx)));
    if (!s.empty()) pieces.push_back("**" + s + "**");
  } else if (auto* l = std::get_if<m::list::List>(&b.v)) {
    for (size_t i = 0; i < l->items.size(); ++i) {
      const auto& item = l->items[i];
      std::vector<std::string> own;
      for (const auto& ib : item.blocks) cell_block_text(ib, ctx, own);
      // Skipped items still use up their number, because it comes from `i`: in a list from 1 whose
      // second item is empty, the others stay 1 and 3.
      if (own.empty()) continue;
      std::string marker;
      if (item.label) marker = escape_marker_label(*item.label, Mode::TableCell) + " ";
      else if (l->kind != m::list::MarkerKind::Bullet) {
        uint64_t n = l->start + i < l->start ? UINT64_MAX : l->start + i;
        marker = m::list::label(l->kind, n) + " ";
      } else marker = "\u2022 ";
      // An item's pieces share one line, so a bullet nested in a bullet gives "• a • b".
      pieces.push_back(marker + join(own, " "));
    }
  } else if (auto* t = std::get_if<m::table::Table>(&b.v)) {
    for (const auto& row : t->rows) {
      auto texts = row_texts(row, ctx);
      // Rows without text are left out. In the others an empty cell keeps its separator, so "a",
      // "", "b" gives "a /  / b".
      bool any = false;
      for (const auto& s : texts) any = any || !s.empty();
      if (any) pieces.push_back(join(texts, " / "));
    }
  } else if (auto* q = std::get_if<m::block::Quote>(&b.v)) {
    for (const auto& qb : q->blocks) cell_block_text(qb, ctx, pieces);
  } else if (auto* c = std::get_if<m::block::CodeBlock>(&b.v)) {
    std::string_view code = core::text::trim(c->text);
    if (!code.empty()) {
      std::string s;
      inline_::push_code_span(code, s);
      pieces.push_back(std::move(s));
    }
  }
}

std::string render_cell(const std::vector<m::block::Block>& blocks, const Ctx& ctx) {
  std::vector<std::string> pieces;
  for (const auto& b : blocks) cell_block_text(b, ctx, pieces);
  std::string joined = join(pieces, "<br>");
  std::vector<std::string> lines;
  // A raw line feed would end the table row, so the lines left by breaks or by the text itself are
  // joined with <br> and the empty ones dropped.
  for (auto line : split_lines(joined)) {
    auto t = core::text::trim(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  return join(lines, "<br>");
}

std::string format_row(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& c : cells) {
    out += ' ';
    out += c;
    out += " |";
  }
  return out;
}

std::optional<std::string> render_table(const m::table::Table& t, const Ctx& ctx) {
  if (t.rows.empty()) return std::nullopt;
  size_t width = 0;
  for (const auto& row : t.rows) width = std::max(width, row.size());
  std::vector<std::vector<std::string>> rows;
  rows.reserve(t.rows.size());
  for (const auto& row : t.rows) {
    rows.push_back(row_texts(row, ctx));
    // Short rows are padded so that the column scan below works on rows of equal length.
    rows.back().resize(width);
  }
  auto all_empty = [](const std::vector<std::string>& r) {
    for (const auto& s : r)
      if (!s.empty()) return false;
    return true;
  };
  while (rows.size() > 1 && all_empty(rows.back())) rows.pop_back();
  // Finds the rightmost column with text in some row; columns after it are cut, empty ones before
  // it stay. Rows "a", "", "" and "", "b", "" give 2.
  size_t used = 0;
  for (const auto& r : rows)
    for (size_t i = r.size(); i > used; --i)
      if (!r[i - 1].empty()) {
        used = i;
        break;
      }
  if (used == 0) return std::nullopt;
  for (auto& r : rows) r.resize(used);
  size_t first = 0;
  // Pipe tables need a header row, so without one an empty header is written and each row goes to
  // the body. With several header rows the first becomes the header and the rest lead the body.
  std::vector<std::string> header(used);
  if (t.header_rows != 0) {
    header = std::move(rows[0]);
    first = 1;
  }
  std::string out = format_row(header);
  out += '\n';
  // The table is recognised when this row has as many cells as the header, so both use the same
  // count.
  out += format_row(std::vector<std::string>(used, "---"));
  for (size_t i = first; i < rows.size(); ++i) {
    out += '\n';
    out += format_row(rows[i]);
  }
  return out;
}

}  // namespace dozavu::render::markdown::table
