/*
 * Works in four passes: cell edges are clustered into column boundaries, each cell gets a
 * half-open column range, vertical merge continuations are folded into the cell that started them,
 * and the result goes to a GridBuilder row by row. Horizontal merges are folded while the ranges
 * are worked out, so the vertical pass compares final ranges. Header rows are settled last, from
 * the finished rows and the count of leading rows flagged as header.
 */
#include "dozavu/shared/grid.hpp"

#include <algorithm>
#include <map>

#include "dozavu/model/table.hpp"
#include "dozavu/shared/header.hpp"

namespace dozavu::shared::grid {

namespace {
constexpr int64_t kTolerance = 10;

struct Origin {
  std::vector<model::block::Block> blocks;
  uint64_t start = 0, end = 0;
  uint32_t row_span = 1;
  bool v_start = false, v_cont = false;
};
}  // namespace

Result<std::optional<model::block::Block>> build_edge_table(std::vector<GridRow> rows) {
  uint64_t explicit_headers = 0;
  while (explicit_headers < rows.size() && rows[explicit_headers].header) ++explicit_headers;

  // Each edge is compared with the first edge of its cluster, not with the previous edge: 100,
  // 105, 111 gives the boundaries 100 and 111.
  std::vector<int64_t> edges;
  for (const auto& r : rows)
    for (const auto& c : r.cells) edges.push_back(c.second.right_edge);
  std::sort(edges.begin(), edges.end());
  std::vector<int64_t> bounds;
  for (int64_t e : edges)
    if (bounds.empty() || e > bounds.back() + kTolerance) bounds.push_back(e);

  std::vector<std::vector<Origin>> origins(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    auto& cells = rows[r].cells;
    uint64_t previous_end = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      auto blocks = std::move(cells[i].first);
      CellProp prop = cells[i].second;
      if (prop.h_merge_start)
        while (i + 1 < cells.size() && cells[i + 1].second.h_merge_cont) {
          ++i;
          for (auto& b : cells[i].first) blocks.push_back(std::move(b));
          prop.right_edge = cells[i].second.right_edge;
        }
      // Edge 105 looks for the first boundary at or above 95, finds 100 at index 0 and ends at
      // column 1.
      uint64_t end = 1 + static_cast<uint64_t>(std::lower_bound(bounds.begin(), bounds.end(),
                                                                prop.right_edge - kTolerance) - bounds.begin());
      // A repeated or backward edge still yields a cell one column wide, so ranges never overlap.
      end = std::max(end, previous_end + 1);
      origins[r].push_back(Origin{std::move(blocks), previous_end, end, 1, prop.v_merge_start, prop.v_merge_cont});
      previous_end = end;
    }
  }

  // Maps the column range of each merge alive in the previous row to its origin's row and index.
  std::map<std::pair<uint64_t, uint64_t>, std::pair<size_t, size_t>> open;
  for (size_t r = 0; r < origins.size(); ++r) {
    std::map<std::pair<uint64_t, uint64_t>, std::pair<size_t, size_t>> fresh;
    for (size_t i = 0; i < origins[r].size(); ++i) {
      Origin& o = origins[r][i];
      if (o.v_cont) {
        auto it = open.find({o.start, o.end});
        if (it != open.end()) {
          ++origins[it->second.first][it->second.second].row_span;
          fresh[{o.start, o.end}] = it->second;
          continue;
        }
        // Without a merge of exactly the same range above, the continuation becomes an ordinary
        // cell and keeps its content.
        o.v_cont = false;
      }
      if (o.v_start) fresh[{o.start, o.end}] = {r, i};
    }
    open = std::move(fresh);
  }

  model::table::GridBuilder builder;
  for (auto& row : origins) {
    builder.next_row();
    for (auto& o : row) {
      if (o.v_cont) {
        // A continuation fills one covered slot for each column it spans.
        for (uint64_t c = o.start; c < o.end; ++c) (void)builder.covered();
        continue;
      }
      auto placed = builder.place(model::table::Cell{std::move(o.blocks), o.row_span,
                                                     static_cast<uint32_t>(o.end - o.start)});
      if (!placed) return std::move(placed).error();
    }
  }
  auto table = builder.finish();
  if (!table) return std::move(table).error();
  if (table->rows.empty()) return std::optional<model::block::Block>{};
  table->header_rows = header::resolve_header_rows(table->rows, explicit_headers);
  return std::optional<model::block::Block>{model::block::Block{std::move(*table)}};
}

}  // namespace dozavu::shared::grid
