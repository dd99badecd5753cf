// Block containers (body, notes, cells, text boxes): paragraphs, pending list entries and tables.
#include <algorithm>

#include "dozavu/formats/docx/content.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/header.hpp"
#include "dozavu/shared/mc.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::docx::content {

namespace {
// Cap on a single gridSpan, gridBefore or gridAfter value. The vertical merge pass makes one map
// entry per spanned column, so this limits the work one attribute can cause. Spans joined through
// hMerge are added up and may exceed it.
constexpr uint64_t kMaxGridCount = 1000;
}

// Each call has its own pending list entries, so a list inside a table cell, note or text box
// never joins one outside it.
Result<Blocks> parse_blocks(const xml::Element& container, const Ctx& ctx) {
  Blocks blocks;
  std::vector<shared::list::ListEntry> entries;
  if (auto st = collect_blocks(container, ctx, blocks, entries); !st) return std::move(st).error();
  // A list that ends the container has no later block to flush it, so it is built here.
  if (!entries.empty())
    for (auto& b : shared::list::build_lists(std::move(entries))) blocks.push_back(std::move(b));
  return blocks;
}

// Appends to the caller's blocks and entries, so recursion through wrappers such as sdt or
// customXml leaves a list running across their edges in one piece.
Status collect_blocks(const xml::Element& element, const Ctx& ctx, Blocks& blocks,
                      std::vector<shared::list::ListEntry>& entries) {
  for (const auto& node : element.children) {
    const xml::Element* e = node.element();
    if (!e) continue;
    // Tested before the namespace check below, which would skip it. Just the chosen branch is
    // read, as the branches are alternatives for the same content.
    if (e->is(shared::mc::kMcNs, "AlternateContent")) {
      if (const xml::Element* b = shared::mc::alternate_branch(*e, understood_namespaces()))
        if (auto st = collect_blocks(*b, ctx, blocks, entries); !st) return st;
      continue;
    }
    if (!e->in(kW)) continue;
    const std::string& n = e->name;
    if (n == "customXml") {
      if (auto st = collect_blocks(*e, ctx, blocks, entries); !st) return st;
    } else if (n == "sdt") {
      if (const xml::Element* c = e->find(kW, "sdtContent"))
        if (auto st = collect_blocks(*c, ctx, blocks, entries); !st) return st;
    } else if (n == "p") {
      auto para = parse_paragraph(*e, ctx);
      if (!para) return std::move(para).error();
      if (auto* h = std::get_if<ParaKind::Heading>(&para->kind.v)) {
        // Flushed even if the heading turns out empty, so items before and after it never form one
        // list.
        shared::list::flush_list(blocks, entries);
        auto [inlines, piece_blocks] = split_pieces(std::move(para->pieces));
        // The label is added after this test, so a numbered heading without text is dropped rather
        // than kept for its number. Its block pieces are still emitted.
        if (!inlines.empty() && !mi::inlines_are_empty(inlines)) {
          shared::delta::rebase_emphasis(inlines, h->toggles);
          if (h->label) inlines.insert(inlines.begin(), mi::text(*h->label));
          blocks.push_back(mb::Block{mb::Heading{std::move(inlines), std::nullopt, h->level}});
        }
        for (auto& b : piece_blocks) blocks.push_back(std::move(b));
      } else if (auto* item = std::get_if<ParaKind::Item>(&para->kind.v)) {
        // No flush here: items pile up in `entries` until a heading, plain paragraph, table or the
        // end of the container turns them into lists.
        auto [inlines, piece_blocks] = split_pieces(std::move(para->pieces));
        shared::list::ListEntry entry;
        entry.blocks.push_back(mb::paragraph(std::move(inlines)));
        for (auto& b : piece_blocks) entry.blocks.push_back(std::move(b));
        entry.label = std::move(item->label);
        entry.group = item->num_id;
        entry.kind = item->kind;
        entry.level = item->level;
        entry.number = item->ordinal;
        entries.push_back(std::move(entry));
      } else {
        shared::list::flush_list(blocks, entries);
        // Pieces keep their order: text, a text box and more text give a paragraph, the box's
        // blocks and a second paragraph.
        for (auto& piece : para->pieces) {
          if (auto* in = std::get_if<Inlines>(&piece.v)) {
            blocks.push_back(mb::paragraph(std::move(*in)));
          } else {
            for (auto& b : std::get<Blocks>(piece.v)) blocks.push_back(std::move(b));
          }
        }
      }
    } else if (n == "tbl") {
      // Pending items come before the table in the document, so they must be emitted first.
      shared::list::flush_list(blocks, entries);
      auto t = parse_table(*e, ctx);
      if (!t) return std::move(t).error();
      for (auto& b : *t) blocks.push_back(std::move(b));
    }
  }
  return {};
}

// A missing element, missing value or unreadable number counts as 0, and 5000 becomes 1000.
uint64_t grid_filler(const xml::Element* tr_pr, std::string_view name) {
  if (!tr_pr) return 0;
  const xml::Element* e = tr_pr->find(kW, name);
  if (!e) return 0;
  auto v = e->attr(kW, "val");
  if (!v) return 0;
  return std::min<uint64_t>(read_unsigned(*v, 64).value_or(0), kMaxGridCount);
}

// Flattens wrapped cells into `row` in document order. The row keeps pointers into the XML tree,
// which must outlive it.
void collect_row_cells(const xml::Element& element, Row& row) {
  for (const auto& node : element.children) {
    const xml::Element* e = node.element();
    if (!e || !e->in(kW)) continue;
    const std::string& n = e->name;
    if (n == "customXml") {
      collect_row_cells(*e, row);
    } else if (n == "sdt") {
      if (const xml::Element* c = e->find(kW, "sdtContent")) collect_row_cells(*c, row);
    } else if (n == "tc") {
      TcInfo info;
      info.tc = e;
      if (const xml::Element* pr = e->find(kW, "tcPr")) {
        // A vMerge without a val attribute also compares unequal to "restart", so it counts as a
        // continuation.
        if (const xml::Element* vm = pr->find(kW, "vMerge")) info.continues = vm->attr(kW, "val") != "restart";
        if (const xml::Element* gs = pr->find(kW, "gridSpan")) {
          auto v = read_unsigned(gs->attr(kW, "val"), 64);
          // The span is at least 1, so every cell advances the column: 0 becomes 1 and 5000
          // becomes 1000.
          info.span = v ? std::clamp<uint64_t>(*v, 1, kMaxGridCount) : 1;
        }
        if (const xml::Element* hm = pr->find(kW, "hMerge"); hm && hm->attr(kW, "val") != "restart") {
          // A horizontal continuation widens the cell to its left: spans 1 and 2 become 3, and the
          // element is kept in `extra` so its text is not lost. With no cell to its left, or a
          // vertically continued one, it stays a cell of its own.
          if (!row.empty() && !row.back().continues) {
            row.back().span += info.span;
            row.back().extra.push_back(e);
            continue;
          }
        }
      }
      row.push_back(std::move(info));
    }
  }
}

// Collects all rows first, because a cell's rowspan is known only after the rows below it are
// seen, then resolves merges and fills the grid. The result holds one table block or none.
Result<Blocks> parse_table(const xml::Element& tbl, const Ctx& ctx) {
  model::table::GridBuilder grid;
  std::vector<Row> rows;
  const auto filler = [] {
    TcInfo t;
    return t;
  };
  for (const xml::Element* tr : tbl.find_all(kW, "tr")) {
    const xml::Element* pr = tr->find(kW, "trPr");
    Row row;
    // Filler cells are charged to the table's budget before they are made.
    const uint64_t before = grid_filler(pr, "gridBefore");
    const uint64_t after = grid_filler(pr, "gridAfter");
    if (auto st = grid.charge(before + after); !st) return std::move(st).error();
    row.insert(row.end(), before, filler());
    collect_row_cells(*tr, row);
    row.insert(row.end(), after, filler());
    rows.push_back(std::move(row));
  }

  // Vertical merges: a continuation joins the cell that covered its first column in the row above.
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> open;
  // `open` maps each column of the row above to the row and index of the cell covering it. For
  // three stacked cells, row 1 finds the owner in row 0 and raises its rowspan to 2, then passes
  // the same owner on, so row 2 raises it to 3.
  for (size_t r = 0; r < rows.size(); ++r) {
    std::unordered_map<uint64_t, std::pair<size_t, size_t>> next;
    uint64_t c = 0;
    for (size_t t = 0; t < rows[r].size(); ++t) {
      TcInfo& cell = rows[r][t];
      std::pair<size_t, size_t> owner{r, t};
      bool record = true;
      if (cell.continues) {
        if (auto it = open.find(c); it != open.end()) {
          owner = it->second;
          ++rows[owner.first][owner.second].rowspan;
        } else {
          // With nothing above to join, the cell becomes an ordinary one. Its columns stay
          // unrecorded, so a continuation below it does not join it either.
          cell.continues = false;
          record = false;
        }
      }
      if (record)
        for (uint64_t k = 0; k < cell.span; ++k) next[c + k] = owner;
      c += cell.span;
    }
    open = std::move(next);
  }

  // Counts leading header rows only: flags on, on, off, on give 2.
  uint64_t header = 0;
  for (const xml::Element* tr : tbl.find_all(kW, "tr")) {
    const xml::Element* pr = tr->find(kW, "trPr");
    if (!pr || styles::on_off(*pr, "tblHeader") != styles::OnOff::On) break;
    ++header;
  }

  const auto span32 = [](uint64_t v) -> uint32_t {
    if (v == 0) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  };
  for (auto& row : rows) {
    grid.next_row();
    for (auto& cell : row) {
      if (cell.continues) {
        // A merged cell adds no content but must still use up its columns, one call for each, or
        // later cells would land too far left.
        for (uint64_t k = 0; k < cell.span; ++k) grid.covered();
        continue;
      }
      Blocks content;
      const auto read = [&](const xml::Element* e) -> Status {
        auto b = parse_blocks(*e, ctx);
        if (!b) return std::move(b).error();
        for (auto& x : *b) content.push_back(std::move(x));
        return {};
      };
      // Filler cells have no element and are placed with empty content.
      if (cell.tc)
        if (auto st = read(cell.tc); !st) return std::move(st).error();
      for (const xml::Element* x : cell.extra)
        if (auto st = read(x); !st) return std::move(st).error();
      model::table::Cell out{std::move(content), span32(cell.rowspan), span32(cell.span)};
      if (auto st = grid.place(std::move(out)); !st) return std::move(st).error();
    }
  }
  auto table = std::move(grid).finish();
  if (!table) return std::move(table).error();
  Blocks out;
  if (table->rows.empty()) return out;
  table->header_rows = shared::header::resolve_header_rows(table->rows, header);
  out.push_back(mb::Block{std::move(*table)});
  return out;
}

}  // namespace dozavu::formats::docx::content
