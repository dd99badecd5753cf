/*
 * Converts OpenDocument tables and sheets into table blocks, expanding the repeat counts that the
 * format uses to store runs of equal rows and cells. Rows are walked recursively through their
 * groups, each row's cells are converted once, and the copies are placed into a grid builder.
 * Blank rows and cells are held back until real content follows, so trailing padding never reaches
 * the grid. Running totals for the table are charged before each expansion, which stops a small
 * file from asking for an enormous table. The byte counts and duration text at the end serve this
 * walk.
 */
#include "dozavu/formats/odf/table.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/log.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/header.hpp"

namespace dozavu::formats::odf::table {

namespace {
namespace xml = package::xml;
namespace in = model::inline_;
using model::block::Block;

// Sticks at the maximum instead of wrapping, so a huge repeat count cannot come out as a small
// total that slips under a limit.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // The test for zero also guards the division.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The result is at least 1, with zero and unreadable counts read as 1. The row walk relies on this
// when it computes R - 1.
uint64_t repeat_of(const xml::Element& e, std::string_view attr) {
  auto v = e.attr(kTable, attr);
  uint64_t n = v ? parse_u64(*v).value_or(1) : 1;
  return n == 0 ? 1 : n;
}
// Anything that is not a number from 2 up to the 32-bit maximum counts as no span.
uint32_t span_of(const xml::Element& e, std::string_view attr) {
  auto v = e.attr(kTable, attr);
  if (!v) return 1;
  auto n = parse_u64(*v);
  if (!n || *n < 2 || *n > std::numeric_limits<uint32_t>::max()) return 1;
  return static_cast<uint32_t>(*n);
}

ConvertError repeat_error() {
  return ConvertError::resource_limit("max_expansion", "table repeat expansion exceeds the content budget");
}
ConvertError text_error() {
  return ConvertError::resource_limit("max_expansion_text_bytes",
                                      "table repeat expansion duplicates more text than the budget");
}

std::optional<double> read_float(std::string_view s) {
  std::string t(s);
  std::string lower;
  for (char c : t) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lower;
  bool neg = false;
  if (body.starts_with('+') || body.starts_with('-')) neg = body.front() == '-', body.remove_prefix(1);
  // The words for infinity and NaN are matched on a lower-cased copy, with an optional sign,
  // before numeric parsing.
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  const char* b = t.data();
  // std::from_chars does not accept a leading plus, so it is stepped over.
  if (t.starts_with('+')) ++b;
  double v = 0;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || b == t.data() + t.size()) return std::nullopt;
  return v;
}

std::string number_form(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // In fixed notation the largest doubles take 309 digits and the smallest a little under 330
  // characters, so the buffer is large enough for any finite value.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

// Builds the text of a cell from its typed attributes: percentage 0.25 gives "25%", and currency
// 12.5 with EUR gives "12.5 EUR". An unknown type or an unreadable number gives nothing, which
// leaves the cell empty.
std::optional<std::string> typed_value(const xml::Element& cell) {
  auto type = cell.attr(kOffice, "value-type");
  if (!type) return std::nullopt;
  auto value = [&]() -> std::optional<double> {
    auto v = cell.attr(kOffice, "value");
    return v ? read_float(*v) : std::nullopt;
  };
  if (*type == "float") {
    if (auto v = value()) return number_form(*v);
  } else if (*type == "percentage") {
    if (auto v = value()) return number_form(*v * 100) + "%";
  } else if (*type == "currency") {
    if (auto v = value()) {
      auto cur = cell.attr(kOffice, "currency");
      return number_form(*v) + (cur && !cur->empty() ? " " + std::string(*cur) : "");
    }
  } else if (*type == "date") {
    if (auto v = cell.attr(kOffice, "date-value")) return std::string(*v);
  } else if (*type == "time") {
    if (auto v = cell.attr(kOffice, "time-value")) return duration_text(*v);
  } else if (*type == "boolean") {
    return cell.attr(kOffice, "boolean-value") == std::optional<std::string_view>("true") ? "TRUE" : "FALSE";
  } else if (*type == "string") {
    if (auto v = cell.attr(kOffice, "string-value")) return std::string(*v);
  }
  return std::nullopt;
}

struct CoveredRun {
  uint64_t repeat;
};
// One stored cell with its repeat count; text_bytes is the size of a single copy.
struct CellRun {
  text::Blocks blocks;
  uint64_t repeat;
  uint32_t col_span, row_span;
  uint64_t text_bytes;
};
using RowCell = std::variant<CoveredRun, CellRun>;

// State of one table's walk. pending_rows counts blank rows seen but not yet written, and
// row_count counts rows written to the grid. The two expansion totals only grow.
struct TableWalk {
  model::table::GridBuilder grid;
  uint64_t repeat_expansion = 0, text_expansion = 0, pending_rows = 0, header_rows = 0, row_count = 0;
  // Call this before the loop it pays for, so that an oversized count fails before any work is
  // done.
  Status add_repeat(uint64_t n) {
    repeat_expansion = sat_add(repeat_expansion, n);
    if (repeat_expansion > kMaxRepeatExpansion) return repeat_error();
    return {};
  }
};

// A row with only plain empty cells is blank, whatever their repeat count. Covered cells, spans, a
// value type or any child node make it count.
bool row_has_content(const xml::Element& row) {
  for (const xml::Element* c : row.child_elems()) {
    if (c->is(kTable, "covered-table-cell")) return true;
    if (c->is(kTable, "table-cell")) {
      if (c->attr(kTable, "number-columns-spanned") || c->attr(kTable, "number-rows-spanned") ||
          c->attr(kOffice, "value-type") || !c->children.empty())
        return true;
    }
  }
  return false;
}

bool blocks_are_empty(const text::Blocks& blocks) {
  for (const auto& b : blocks) {
    const auto* p = std::get_if<model::block::Paragraph>(&b.v);
    if (!p || !in::inlines_are_empty(p->inlines)) return false;
  }
  return true;
}

// Writes one stored row as R grid rows: settle the blank rows before it, convert the cells, charge
// both budgets, then place the copies.
Status walk_row(const xml::Element& row, text::Ctx& ctx, TableWalk& w) {
  const uint64_t R = repeat_of(row, "number-rows-repeated");
  if (!row_has_content(row)) {
    // Blank rows are only counted here. If no row with content follows, they are never written, so
    // a sheet padded with a million empty rows costs nothing.
    w.pending_rows = sat_add(w.pending_rows, R);
    return {};
  }
  if (w.pending_rows > 0) {
    if (auto st = w.add_repeat(w.pending_rows); !st) return st;
    for (uint64_t i = 0; i < w.pending_rows; ++i) {
      w.grid.next_row();
      ++w.row_count;
    }
    w.pending_rows = 0;
  }
  // Cells are converted once per stored row, outside the repeat loop, so a repeated row does not
  // convert its contents again.
  std::vector<RowCell> cells;
  for (const xml::Element* c : row.child_elems()) {
    if (c->is(kTable, "covered-table-cell")) {
      cells.push_back(CoveredRun{repeat_of(*c, "number-columns-repeated")});
    } else if (c->is(kTable, "table-cell")) {
      CellRun run{{}, repeat_of(*c, "number-columns-repeated"), span_of(*c, "number-columns-spanned"),
                  span_of(*c, "number-rows-spanned"), 0};
      auto blocks = text::parse_container(*c, ctx);
      if (!blocks) return std::move(blocks).error();
      // Visible content wins; the typed value is used only when the cell's own blocks are empty.
      if (!blocks_are_empty(*blocks)) {
        run.blocks = std::move(*blocks);
      } else if (auto v = typed_value(*c)) {
        text::Inlines ins;
        ins.push_back(in::text(std::move(*v)));
        run.blocks.push_back(model::block::paragraph(std::move(ins)));
      }
      run.text_bytes = block_bytes(run.blocks);
      cells.push_back(std::move(run));
    }
  }
  // The first copy is the stored row itself, so only the extra ones are charged.
  if (auto st = w.add_repeat(R - 1); !st) return st;
  for (const auto& rc : cells)
    if (const auto* run = std::get_if<CellRun>(&rc)) {
      const uint64_t copies = sat_mul(R, run->repeat);
      // Only copies beyond the first count. With R of 3, a repeat of 4 and 10 bytes of text there
      // are 12 copies, and 110 bytes are charged.
      w.text_expansion = sat_add(w.text_expansion, sat_mul(run->text_bytes, copies == 0 ? 0 : copies - 1));
      if (w.text_expansion > kMaxTextExpansion) return text_error();
    }
  for (uint64_t r = 0; r < R; ++r) {
    w.grid.next_row();
    ++w.row_count;
    // Counts plain empty cells not yet placed in this row. For A, two empties, B and 1000 empties,
    // the two are placed when B arrives and the last 1000 are dropped. Empty cells with a span are
    // not held back, because they shape the grid.
    uint64_t pending = 0;
    auto flush = [&]() -> Status {
      if (pending == 0) return {};
      if (auto st = w.add_repeat(pending); !st) return st;
      for (uint64_t k = 0; k < pending; ++k)
        if (auto st = w.grid.place(model::table::Cell{{}, 0, 0}); !st) return st;
      pending = 0;
      return {};
    };
    for (const auto& rc : cells) {
      if (const auto* run = std::get_if<CellRun>(&rc); run && run->blocks.empty() && run->col_span == 1 &&
                                                       run->row_span == 1) {
        pending = sat_add(pending, run->repeat);
        continue;
      }
      // Held-back empties must be placed first, or this cell would land too far to the left.
      if (auto st = flush(); !st) return st;
      if (const auto* cov = std::get_if<CoveredRun>(&rc)) {
        if (auto st = w.add_repeat(cov->repeat); !st) return st;
        // A covered cell with no span above or beside it is only logged and does not fail the
        // document.
        for (uint64_t k = 0; k < cov->repeat; ++k)
          if (!w.grid.covered())
            core::log::debug("dozavu::formats::odf::table", "covered table cell without a spanning origin");
        continue;
      }
      const auto& run = std::get<CellRun>(rc);
      // Each copy takes col_span columns, so a repeat of 5 with a span of 3 is charged as 15.
      if (auto st = w.add_repeat(sat_mul(run.repeat, run.col_span)); !st) return st;
      for (uint64_t k = 0; k < run.repeat; ++k)
        if (auto st = w.grid.place(model::table::Cell{run.blocks, run.row_span, run.col_span}); !st) return st;
    }
  }
  return {};
}

// Descends through row groups with the shared state in w, so blank rows pending at the end of one
// group carry over into the next. top is true only for the table's own children.
Status walk_rows(const xml::Element& e, text::Ctx& ctx, TableWalk& w, bool top) {
  for (const xml::Element* c : e.child_elems()) {
    if (!c->in(kTable)) continue;
    if (c->name == "table-row") {
      if (auto st = walk_row(*c, ctx, w); !st) return st;
    } else if (c->name == "table-rows" || c->name == "table-row-group") {
      if (auto st = walk_rows(*c, ctx, w, false); !st) return st;
    } else if (c->name == "table-header-rows") {
      const uint64_t before = w.row_count;
      if (auto st = walk_rows(*c, ctx, w, false); !st) return st;
      // The rows written during the nested walk are the header rows. Only the first header group
      // directly under the table that yields rows sets the count.
      if (top && w.header_rows == 0) w.header_rows = w.row_count - before;
    }
  }
  return {};
}
}  // namespace

// Measures the text that one copy of these inlines contributes to the expansion budget. Links add
// their target and their children, and kinds without text of their own, such as line breaks, count
// as 1.
uint64_t inline_bytes(const text::Inlines& inlines) {
  uint64_t n = 0;
  for (const auto& i : inlines) {
    if (const auto* t = std::get_if<in::Text>(&i.v)) n = sat_add(n, t->text.size());
    else if (const auto* l = std::get_if<in::Link>(&i.v)) n = sat_add(n, sat_add(l->target.value.size(), inline_bytes(l->children)));
    else if (const auto* im = std::get_if<in::Image>(&i.v)) {
      n = sat_add(n, im->alt.size());
      // The renderer writes an image's URL too.
      if (im->source && im->source->kind == in::ImageSource::Kind::Url) n = sat_add(n, im->source->url.size());
    } else if (const auto* a = std::get_if<in::Anchor>(&i.v)) n = sat_add(n, a->id.size());
    else if (const auto* r = std::get_if<in::NoteRef>(&i.v)) n = sat_add(n, r->id.size());
    else n = sat_add(n, 1);
  }
  return n;
}

// Recurses through lists, quotes and nested tables, so the text of deeply nested content is
// charged as well.
uint64_t block_bytes(const text::Blocks& blocks) {
  uint64_t n = 0;
  for (const auto& b : blocks) {
    if (const auto* h = std::get_if<model::block::Heading>(&b.v)) n = sat_add(n, inline_bytes(h->inlines));
    else if (const auto* p = std::get_if<model::block::Paragraph>(&b.v)) n = sat_add(n, inline_bytes(p->inlines));
    else if (const auto* l = std::get_if<model::list::List>(&b.v)) {
      for (const auto& item : l->items) n = sat_add(n, block_bytes(item.blocks));
    } else if (const auto* t = std::get_if<model::table::Table>(&b.v)) {
      for (const auto& row : t->rows)
        for (const auto& slot : row) {
          // Every slot of a nested table is written, covered or not (at least its separator).
          n = sat_add(n, 1);
          if (const auto* cell = std::get_if<model::table::Cell>(&slot)) n = sat_add(n, block_bytes(cell->blocks));
        }
    } else if (const auto* q = std::get_if<model::block::Quote>(&b.v)) n = sat_add(n, block_bytes(q->blocks));
    else if (const auto* c = std::get_if<model::block::CodeBlock>(&b.v)) n = sat_add(n, c->text.size());
  }
  return n;
}

// Turns an ISO 8601 duration into hours, minutes and seconds: "PT1H30M5S" gives "1:30:05",
// "P1DT2H" gives "26:00:00" and "PT1.5S" gives "0:00:01.500". Digits gather in buf until a unit
// letter uses them up.
std::string duration_text(std::string_view iso) {
  double total = 0;
  bool negative = false, added = false, time_part = false;
  std::string buf;
  auto value = [&]() -> std::optional<double> {
    double v = 0;
    auto [p, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), v);
    if (ec != std::errc() || p != buf.data() + buf.size() || buf.empty()) return std::nullopt;
    return v;
  };
  for (char c : iso) {
    if ((c >= '0' && c <= '9') || c == '.') {
      buf += c;
      continue;
    }
    if (c == 'P') continue;
    if (c == 'T') {
      buf.clear();
      // After T the letter M means minutes; before it, months.
      time_part = true;
      continue;
    }
    if (c == '-') {
      if (!added && buf.empty()) negative = true;
      buf.clear();
      continue;
    }
    double mult = 0;
    if (!time_part) {
      if (c == 'W') mult = 604800;
      else if (c == 'D') mult = 86400;
      else if (c == 'Y' || c == 'M') {
        // Years and months have no fixed length, so a nonzero one returns the input text
        // unchanged.
        if (auto v = value(); v && *v != 0) return std::string(iso);
      }
    } else {
      if (c == 'H') mult = 3600;
      else if (c == 'M') mult = 60;
      else if (c == 'S') mult = 1;
    }
    if (mult != 0)
      if (auto v = value()) total += *v * mult, added = true;
    buf.clear();
  }
  // Rounding to milliseconds before splitting lets the carry work: 59.9999 seconds becomes
  // "0:01:00" rather than showing 60 seconds.
  const double msf = std::round(total * 1000);
  // The upper bound keeps the conversion to an integer within range.
  if (std::isnan(msf) || msf < 0 || msf >= 1e18) return std::string(iso);
  const uint64_t ms = static_cast<uint64_t>(msf);
  const uint64_t hours = ms / 3'600'000, minutes = ms % 3'600'000 / 60'000, rest = ms % 60'000;
  char out[96];
  if (rest % 1000 == 0)
    std::snprintf(out, sizeof out, "%s%llu:%02llu:%02llu", negative ? "-" : "", (unsigned long long)hours,
                  (unsigned long long)minutes, (unsigned long long)(rest / 1000));
  else
    std::snprintf(out, sizeof out, "%s%llu:%02llu:%06.3f", negative ? "-" : "", (unsigned long long)hours,
                  (unsigned long long)minutes, rest / 1000.0);
  return out;
}

// Each call starts a new TableWalk, so budgets and held-back rows are counted per table. A table
// without any written row gives no block.
Result<text::Blocks> parse_table(const xml::Element& table, text::Ctx& ctx) {
  TableWalk w;
  if (auto st = walk_rows(table, ctx, w, true); !st) return std::move(st).error();
  auto t = w.grid.finish();
  if (!t) return std::move(t).error();
  text::Blocks out;
  if (t->rows.empty()) return out;
  t->header_rows = shared::header::resolve_header_rows(t->rows, w.header_rows);
  out.push_back(Block{std::move(*t)});
  return out;
}

Result<text::Blocks> parse_spreadsheet(const xml::Element& sheet, text::Ctx& ctx) {
  const auto tables = sheet.find_all(kTable, "table");
  text::Blocks out;
  for (const xml::Element* t : tables) {
    auto blocks = parse_table(*t, ctx);
    if (!blocks) return std::move(blocks).error();
    if (blocks->empty()) continue;
    // The test uses the number of stored tables, not of filled ones, so a single filled sheet
    // beside an empty one still gets its name as a heading.
    if (tables.size() >= 2) {
      model::block::Heading h;
      h.level = 2;
      h.inlines.push_back(in::text(std::string(t->attr(kTable, "name").value_or(""))));
      out.push_back(Block{std::move(h)});
    }
    for (auto& b : *blocks) out.push_back(std::move(b));
  }
  return out;
}

}  // namespace dozavu::formats::odf::table
