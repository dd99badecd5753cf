/*
 * Builds a table row by row while pending_ maps each position still owed to a span to the cell
 * that owns it. place() and covered() work at the end of the last row and use up reservations as
 * they reach them; next_row() moves on, and finish() settles what is left. Call next_row() before
 * each row, since only the first row is started on demand. One running total, expansion_, is held
 * against the limit throughout.
 */
#include "dozavu/model/table.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace dozavu::model::table {

ConvertError expansion_error() {
  return ConvertError::resource_limit("max_expansion", "table span expansion exceeds the content budget");
}
ConvertError padding_error() {
  return ConvertError::resource_limit("max_expansion", "padding short table rows exceeds the content budget");
}

// Saturates at the largest value, since a wrapped sum could fall back under the limit.
void GridBuilder::add_expansion(uint64_t n) {
  expansion_ = n > std::numeric_limits<uint64_t>::max() - expansion_ ? std::numeric_limits<uint64_t>::max()
                                                                      : expansion_ + n;
}

Status GridBuilder::charge(uint64_t n) {
  add_expansion(n);
  if (expansion_ > kMaxExpansion) return expansion_error();
  return {};
}

void GridBuilder::next_row() { rows_.emplace_back(); }

Status GridBuilder::place(Cell cell) {
  // A span of 0 is treated as 1. Both factors fit in 32 bits, so their product cannot overflow 64
  // bits.
  const uint64_t c = std::max<uint32_t>(cell.col_span, 1);
  const uint64_t r = std::max<uint32_t>(cell.row_span, 1);
  // Charged on the requested span, before any cropping, and checked before the loops below, whose
  // work grows with the span's area.
  add_expansion(c * r - 1);
  if (expansion_ > kMaxExpansion) return expansion_error();
  if (rows_.empty()) rows_.emplace_back();
  const uint64_t R = rows_.size() - 1;
  auto& row = rows_.back();
  // Each filled slot makes the row longer, so the next lookup moves one column right until a free
  // position turns up.
  for (auto it = pending_.find({R, row.size()}); it != pending_.end(); it = pending_.find({R, row.size()})) {
    row.emplace_back(Covered{it->second.first, it->second.second});
    pending_.erase(it);
  }
  const uint64_t C = row.size();
  // The cell is cropped at the first reserved column instead of overlapping it: a span of 3 at
  // column 0 with column 2 held from above gets width 2.
  uint64_t width = c;
  for (uint64_t k = 1; k < c; ++k)
    if (pending_.count({R, C + k})) {
      width = k;
      break;
    }
  uint64_t height = r;
  for (uint64_t j = 1; j < r && height == r; ++j)
    for (uint64_t k = 0; k < width; ++k)
      if (pending_.count({R + j, C + k})) {
        height = j;
        break;
      }
  cell.col_span = static_cast<uint32_t>(width);
  cell.row_span = static_cast<uint32_t>(height);
  row.emplace_back(std::move(cell));
  // Reserves the rest of this row as well as the rows below. The cell's own position is left out
  // because it was just filled.
  for (uint64_t j = 0; j < height; ++j)
    for (uint64_t k = 0; k < width; ++k)
      if (j != 0 || k != 0) pending_[{R + j, C + k}] = {R, C};
  return {};
}

// Fills one position the source marks as covered. With no reservation there, it adds a 0×0 filler
// to keep later columns in place and returns false.
bool GridBuilder::covered() {
  if (rows_.empty()) rows_.emplace_back();
  const uint64_t R = rows_.size() - 1;
  auto& row = rows_.back();
  auto it = pending_.find({R, row.size()});
  if (it != pending_.end()) {
    row.emplace_back(Covered{it->second.first, it->second.second});
    pending_.erase(it);
    return true;
  }
  row.emplace_back(Cell{{}, 0, 0});
  return false;
}

namespace {
// Covered slots and cells without blocks count as empty; any block other than a paragraph counts
// as content.
bool row_is_empty(const std::vector<CellSlot>& row) {
  for (const auto& slot : row) {
    const auto* cell = std::get_if<Cell>(&slot);
    if (!cell) continue;
    for (const auto& b : cell->blocks) {
      const auto* p = std::get_if<block::Paragraph>(&b.v);
      if (!p || !inline_::inlines_are_empty(p->inlines)) return false;
    }
  }
  return true;
}
}  // namespace

Result<Table> GridBuilder::finish() {
  // Leftover reservations, grouped by row, filled column by column.
  std::map<uint64_t, std::vector<std::pair<uint64_t, Pos>>> by_row;
  // Reservations below the last row are dropped here, and the spans that made them are cropped
  // further down.
  for (const auto& [pos, origin] : pending_)
    if (pos.first < rows_.size()) by_row[pos.first].push_back({pos.second, origin});
  pending_.clear();
  for (auto& [r, cols] : by_row) {
    // The hash map yields no useful order, and the fill needs ascending columns. A row of size 1
    // with a reservation at column 3 gets fillers at 1 and 2, then the Covered slot.
    std::sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& row = rows_[r];
    for (const auto& [c, origin] : cols) {
      while (row.size() < c) row.emplace_back(Cell{{}, 0, 0});
      row.emplace_back(Covered{origin.first, origin.second});
    }
  }
  while (!rows_.empty() && row_is_empty(rows_.back())) rows_.pop_back();
  // Measured after trailing empty rows are gone, so they neither widen the table nor use budget.
  // Short rows are only counted here, not padded.
  uint64_t width = 0;
  for (const auto& row : rows_) width = std::max<uint64_t>(width, row.size());
  for (const auto& row : rows_) {
    add_expansion(width - row.size());
    if (expansion_ > kMaxExpansion) return padding_error();
  }
  for (uint64_t i = 0; i < rows_.size(); ++i) {
    auto& row = rows_[i];
    for (uint64_t j = 0; j < row.size(); ++j) {
      auto* cell = std::get_if<Cell>(&row[j]);
      // Fillers keep their zero spans, which is how is_filler() recognizes them.
      if (!cell || cell->is_filler()) continue;
      // Removing trailing rows can leave a span reaching past the end: a row span of 3 at row 1 of
      // a 3-row table becomes 2.
      cell->row_span = static_cast<uint32_t>(std::min<uint64_t>(cell->row_span, rows_.size() - i));
      cell->col_span = static_cast<uint32_t>(std::min<uint64_t>(cell->col_span, row.size() - j));
    }
  }
  Table t;
  t.rows = std::move(rows_);
  rows_.clear();
  return t;
}

// Spans in the input are overwritten with 1, and header_rows is stored as given.
Result<Table> from_rows(std::vector<std::vector<Cell>> rows, uint64_t header_rows) {
  GridBuilder b;
  for (auto& row : rows) {
    b.next_row();
    for (auto& cell : row) {
      cell.col_span = 1;
      cell.row_span = 1;
      // A 1×1 placement adds nothing to the budget, so it cannot fail.
      (void)b.place(std::move(cell));
    }
  }
  rows.clear();
  auto t = b.finish();
  if (!t) return t;
  t->header_rows = header_rows;
  return t;
}

}  // namespace dozavu::model::table
