// Lays source table cells out on a grid: spans reserve the positions they cover, later cells
// skip reserved positions, and finish() writes a Covered slot into each. The content budget
// (max_expansion) caps the positions spans reserve and, when the table is finished, the
// positions the renderer will add by padding short rows to the widest one.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::model::table {

inline constexpr uint64_t kMaxExpansion = 4'000'000;

class GridBuilder {
 public:
  void next_row();
  Status place(Cell cell);
  bool covered();
  // Counts `n` positions a reader adds on its own (filler cells) against the same budget.
  Status charge(uint64_t n);
  // Consumes the builder's content; header_rows is 0.
  Result<Table> finish();

 private:
  struct PosHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
      return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
  };
  using Pos = std::pair<uint64_t, uint64_t>;
  std::vector<std::vector<CellSlot>> rows_;
  std::unordered_map<Pos, Pos, PosHash> pending_;
  uint64_t expansion_ = 0;
  void add_expansion(uint64_t n);
};

// Every cell placed 1×1; fails only when padding the rows would pass the content budget.
Result<Table> from_rows(std::vector<std::vector<Cell>> rows, uint64_t header_rows);

// The ResourceLimit both budget checks report.
ConvertError expansion_error();
ConvertError padding_error();

}  // namespace dozavu::model::table
