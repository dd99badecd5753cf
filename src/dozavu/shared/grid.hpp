// Tables whose rows give each cell only by its right edge (rich text, binary Word): derives
// common column boundaries, folds merged cells and places everything on a GridBuilder.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::shared::grid {

struct CellProp {
  int64_t right_edge = 0;
  bool h_merge_start = false, h_merge_cont = false, v_merge_start = false, v_merge_cont = false;
};

struct GridRow {
  std::vector<std::pair<std::vector<model::block::Block>, CellProp>> cells;
  bool header = false;
};

Result<std::optional<model::block::Block>> build_edge_table(std::vector<GridRow> rows);

}  // namespace dozavu::shared::grid
