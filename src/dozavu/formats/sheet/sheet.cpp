/*
 * Turns workbook bytes into a document by way of the workbook reader. parse() wraps
 * parse_guarded(), which opens the workbook, gathers merged regions by sheet name, then reads one
 * range at a time and hands it to build_table(). That function lays the sorted cells out as a full
 * grid, with value_text() giving the text of each visible one. Exceptions from guarded reader
 * calls become Aborted and end in parse(), while ordinary failures travel as error values. A sheet
 * that can't be read is skipped, but an exceeded budget ends the whole conversion.
 */
#include "dozavu/formats/sheet/sheet.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/log.hpp"
#include "dozavu/formats/sheet/workbook.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/header.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::sheet {

namespace {
constexpr std::string_view kTarget = "dozavu::formats::sheet";
namespace wb = workbook;

// The buffer has room for the longest plain decimals of a double, a little over 300 characters at
// either end of its range.
std::string plain_shortest(double v) {
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(v);
  return std::string(buf, p);
}

// A name written as a quoted string with debug escaping.
std::string debug_quoted(std::string_view s) {
  // The loop reads unsigned char so that UTF-8 bytes from 0x80 up are copied as they are; as
  // signed values they would fall below 0x20 and be escaped.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Drops the sign, which the caller must add: -0.5 gives 43200. The negated test sends NaN to 0,
// and the upper bound is checked before the cast because converting a double too large for
// uint64_t is undefined.
uint64_t seconds_of(double days) {
  const double s = std::round(std::fabs(days) * 86400.0);
  if (!(s >= 0)) return 0;
  if (s >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(s);
}

std::string two(uint64_t n) {
  std::string s = std::to_string(n);
  return n < 10 ? "0" + s : s;
}

// Durations let the hours run past 24, so 1.5 gives "36:00:00". Other values below one day print
// as a time alone, and the rest as a date, with the time left off at midnight: 45292 gives
// "2024-01-01" and 45292.5 gives "2024-01-01 12:00:00". A serial without a calendar date falls
// back to the plain number.
std::string date_text(const wb::DateTime& dt) {
  if (dt.duration) {
    const uint64_t s = seconds_of(dt.value);
    return std::string(dt.value < 0 ? "-" : "") + std::to_string(s / 3600) + ":" + two(s % 3600 / 60) + ":" + two(s % 60);
  }
  if (std::fabs(dt.value) < 1) {
    // Rounding can reach a full day: 0.999999 gives 86400 seconds, which the remainder turns into
    // "00:00:00" instead of "24:00:00".
    const uint64_t s = seconds_of(dt.value) % 86400;
    return two(s / 3600) + ":" + two(s % 3600 / 60) + ":" + two(s % 60);
  }
  auto c = wb::to_calendar(dt);
  if (!c) return format_float(dt.value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c->year, c->month, c->day, c->hour, c->minute,
                c->second);
  std::string out = buf;
  if (out.ends_with(" 00:00:00")) out.resize(out.size() - 9);
  return out;
}

// An empty result makes build_table() leave the cell without a paragraph. Errors print the
// reader's own name for the kind, so a division by zero shows as "#Div0".
std::string value_text(const wb::Value& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return format_float(d); }
    std::string operator()(const wb::SharedText& s) const { return s ? shared::text::clean_text(*s) : std::string(); }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
    std::string operator()(const wb::DateTime& dt) const { return date_text(dt); }
    std::string operator()(const wb::IsoDateTime& t) const { return t.text; }
    std::string operator()(const wb::IsoDuration& t) const { return t.text; }
    std::string operator()(wb::ErrorKind k) const { return "#" + std::string(wb::error_name(k)); }
  };
  return std::visit(Visit{}, v);
}

// A type of its own lets parse() catch exactly the failures that guarded() has already logged.
struct Aborted {};

// Runs one call into the workbook reader; an exception leaving it is the reader failing
// abnormally, logged with the stage's name.
template <class F>
auto guarded(std::string_view stage, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    core::log::warn(kTarget, "spreadsheet parser panicked during " + std::string(stage) + " on malformed input");
    throw Aborted{};
  }
}

ConvertError text_budget_error() {
  return ConvertError::resource_limit("max_expansion_text_bytes", "text repeated by citation exceeds the content budget");
}

// One sheet's table; absent when the sheet adds nothing.
Result<std::optional<model::table::Table>> build_table(wb::Range& range, const std::vector<wb::Region>& regions) {
  using Pos = uint64_t;
  // Needs a range that holds cells, sorted and without duplicates, as finish_range() leaves it.
  // Then H * W is at least the cell count and the subtraction below can't wrap. Values in A1 and
  // XFD1048576 alone would give 2^34 positions for 2 cells.
  const uint64_t r0 = range.first_row, c0 = range.first_col;
  const uint64_t H = uint64_t(range.last_row) - r0 + 1, W = uint64_t(range.last_col) - c0 + 1;
  // Every empty position inside the used range becomes a cell: counted against the budget
  // before any is made, so two far-apart values fail fast.
  if (H * W - range.cells.size() > model::table::kMaxExpansion)
    return ConvertError::resource_limit("max_expansion", "empty cells inside the used range exceed the content budget");
  // Maps the top left corner of a merge to its width and height. The key packs the row into the
  // upper 32 bits and the column into the lower, both counted from the start of the used range.
  std::unordered_map<Pos, std::pair<uint32_t, uint32_t>> origins;
  // Hidden positions as column intervals per row, bounded by the expansion budget.
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> hidden;
  uint64_t reserved = 0;
  for (const auto& g : regions) {
    // Regions are clipped to the used range and become half-open. A merge over rows 0 to 4 and
    // columns 0 to 1, in a range that starts at row 2, keeps rows 2 to 4: height 3, width 2, 5
    // positions reserved, and its corner moves to grid position (0, 0).
    const uint64_t top = std::max<uint64_t>(g.first_row, r0), bottom = std::min<uint64_t>(uint64_t(g.last_row) + 1, r0 + H);
    const uint64_t left = std::max<uint64_t>(g.first_col, c0), right = std::min<uint64_t>(uint64_t(g.last_col) + 1, c0 + W);
    if (top >= bottom || left >= right) continue;
    const uint64_t h = bottom - top, w = right - left;
    if (h * w == 1) continue;
    // Counted before the intervals are stored, so a huge merge fails before it fills the map.
    reserved += h * w - 1;
    if (reserved > model::table::kMaxExpansion) return model::table::expansion_error();
    origins[(top - r0) << 32 | (left - c0)] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    for (uint64_t i = top - r0; i < bottom - r0; ++i) hidden[i].push_back({left - c0, right - c0});
  }
  // The intervals include the corner itself, so the origins lookup is what keeps it visible. For a
  // merge of B2:C3 in a range from A1, rows 1 and 2 hold [1, 3); (1,1) is shown, and (1,2), (2,1)
  // and (2,2) are hidden.
  auto is_hidden = [&](uint64_t i, uint64_t j) {
    auto it = hidden.find(i);
    if (it == hidden.end()) return false;
    for (auto [a, b] : it->second)
      if (j >= a && j < b && !origins.count(i << 32 | j)) return true;
    return false;
  };
  model::table::GridBuilder grid;
  size_t k = 0;
  for (uint64_t i = 0; i < H; ++i) {
    grid.next_row();
    for (uint64_t j = 0; j < W; ++j) {
      const wb::CellValue* cv = nullptr;
      // k only moves forward, which works because cells and grid run in the same row and column
      // order. A cell just used, or one under a merge, is passed here at a later position.
      while (k < range.cells.size() && (range.cells[k].row - r0 < i || (range.cells[k].row - r0 == i && range.cells[k].col - c0 < j)))
        ++k;
      if (k < range.cells.size() && range.cells[k].row - r0 == i && range.cells[k].col - c0 == j) cv = &range.cells[k];
      // A value stored under a merge is dropped: only the corner cell puts out text.
      if (is_hidden(i, j)) {
        grid.covered();
        continue;
      }
      model::table::Cell cell;
      if (cv) {
        std::string text = value_text(cv->value);
        if (!text.empty()) {
          std::vector<model::inline_::Inline> ins;
          ins.push_back(model::inline_::text(std::move(text)));
          cell.blocks.push_back(model::block::paragraph(std::move(ins)));
        }
      }
      if (auto o = origins.find(i << 32 | j); o != origins.end()) {
        cell.col_span = std::max<uint32_t>(o->second.first, 1);
        cell.row_span = std::max<uint32_t>(o->second.second, 1);
      }
      if (auto st = grid.place(std::move(cell)); !st) return std::move(st).error();
    }
  }
  // The texts have been copied into the grid, so the cells can go before the table is finished;
  // the caller finds its range emptied.
  range.cells.clear();
  auto table = grid.finish();
  if (!table) return std::move(table).error();
  if (table->rows.empty()) return std::optional<model::table::Table>();
  return std::optional<model::table::Table>(std::move(*table));
}

Result<model::Document> parse_guarded(std::string_view bytes) {
  auto opened = guarded("workbook open", [&] { return wb::open(bytes); });
  if (!opened.value) {
    // The word "password" in the error text is what tells an encrypted workbook from a damaged
    // one, so the message in workbook::open() must keep it.
    std::string lower = opened.error;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("password") != std::string::npos) return ConvertError::encrypted();
    return ConvertError::malformed("unreadable workbook: " + opened.error);
  }
  wb::Workbook& book = **opened.value;
  const auto names = guarded("sheet listing", [&] { return book.sheet_names(); });
  std::map<std::string, std::vector<wb::Region>> merged;
  if (book.kind() == wb::Kind::Xlsx || book.kind() == wb::Kind::Xls) {
    const std::string_view stage = book.kind() == wb::Kind::Xlsx ? "merged-region listing" : "merged-cell listing";
    for (const auto& name : names) {
      auto got = guarded(stage, [&] { return book.merged_regions(name); });
      // An unreadable list costs only the spans: the sheet is still read, as a table without
      // merges.
      if (!got.value) {
        core::log::warn(kTarget, "skipping unreadable merged-region list for " + debug_quoted(name) + ": " + got.error);
        continue;
      }
      if (!got.value->empty()) merged[name] = std::move(*got.value);
    }
  }
  model::Document doc;
  size_t failures = 0;
  for (const auto& name : names) {
    auto got = guarded("worksheet read", [&] { return book.range(name); });
    if (!got.value) {
      core::log::warn(kTarget, "skipping unreadable sheet " + debug_quoted(name) + ": " + got.error);
      ++failures;
      continue;
    }
    // Checked before empty(), because reading stopped early and the cells at hand may be only part
    // of the sheet.
    if (got.value->text_budget_exceeded) return text_budget_error();
    if (got.value->position_budget_exceeded)
      return ConvertError::resource_limit("max_expansion", "table repeat expansion exceeds the content budget");
    if (got.value->empty()) continue;
    static const std::vector<wb::Region> none;
    auto it = merged.find(name);
    auto table = build_table(*got.value, it == merged.end() ? none : it->second);
    if (!table) return std::move(table).error();
    if (!*table) continue;
    (*table)->header_rows = shared::header::resolve_header_rows((*table)->rows, 0);
    // Goes by the sheets listed, not the tables made: with two sheets of which one is empty, the
    // other still gets its heading. The heading is added only once a table exists, so none stands
    // alone.
    if (names.size() > 1) {
      model::block::Heading h;
      h.level = 2;
      h.inlines.push_back(model::inline_::text(name));
      doc.blocks.push_back(model::block::Block{std::move(h)});
    }
    doc.blocks.push_back(model::block::Block{std::move(**table)});
  }
  // Empty sheets are not failures. A workbook of blank sheets gives an empty document, and one
  // readable sheet is enough to avoid this error.
  if (!names.empty() && failures == names.size())
    return ConvertError::malformed("no sheet in the workbook could be read");
  return doc;
}
}  // namespace

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char sci[64];
  // One digit before the point and 14 after it make fifteen: 3.3000000000000003 becomes
  // 3.30000000000000e+00 and prints as 3.3. The largest double rounds up beyond the range,
  // from_chars reports an error, and the unrounded value is printed instead.
  std::snprintf(sci, sizeof sci, "%.14e", value);
  double back = 0;
  auto [p, ec] = std::from_chars(sci, sci + std::char_traits<char>::length(sci), back);
  return plain_shortest(ec == std::errc() ? back : value);
}

Result<model::Document> parse(std::string_view bytes) {
  try {
    return parse_guarded(bytes);
  } catch (const Aborted&) {
    return ConvertError::malformed("unreadable workbook (parser aborted)");
  }
}

}  // namespace dozavu::formats::sheet
