// The formatting the binary Word reader keeps: bold, italic and strike of characters; style,
// list membership, outline level and table structure of paragraphs. SPRMs that matter are
// decoded, every other one is skipped by its size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dozavu::formats::doc {

struct TapCell {
  bool first_horizontal = false;   // first cell of a horizontal merge
  bool merged_previous = false;    // merged into the previous cell
  bool first_vertical = false;     // first cell of a vertical merge
  bool merged_above = false;       // merged into the cell above
  bool operator==(const TapCell&) const = default;
};

struct Tap {
  std::vector<int16_t> edges;
  std::vector<TapCell> cells;
  bool header = false;
};

// What one grpprl (or a merge of layers) says about a paragraph; unset fields leave the
// decision to a lower layer. Tri-states: 0 false, 1 true, 2 unset.
struct PapDelta {
  std::optional<Tap> table;
  std::optional<int32_t> itap;
  std::optional<int16_t> ilfo;
  std::optional<uint8_t> ilvl;
  uint8_t outline = 2;      // 0 explicitly none, 1 given, 2 unset
  uint8_t outline_level = 0;  // 1-9 when outline is 1
  uint8_t in_table = 2, row_end = 2, inner_cell = 2, inner_row_end = 2;

  static PapDelta merge(const PapDelta& base, const PapDelta& over);
};

// Bold, italic, strike and a fourth flag this reader never sets; each 0 or 1.
using CharFlags = std::array<uint8_t, 4>;

namespace sprm {

// Operand size of `code` at `operand` inside `grpprl`; absent when the operand runs past the end.
std::optional<size_t> operand_size(uint16_t code, std::string_view grpprl, size_t operand);

// Calls f(code, operand) for each complete SPRM, in order.
template <class F>
void walk(std::string_view grpprl, F&& f) {
  size_t p = 0;
  while (p + 2 <= grpprl.size()) {
    const uint16_t code = static_cast<uint16_t>(static_cast<unsigned char>(grpprl[p]) |
                                                (static_cast<unsigned char>(grpprl[p + 1]) << 8));
    auto size = operand_size(code, grpprl, p + 2);
    if (!size) return;
    f(code, grpprl.substr(p + 2, *size));
    p += 2 + *size;
  }
}

CharFlags apply_chpx(std::string_view grpprl, CharFlags current, const CharFlags& style);
void apply_pap_sprms(std::string_view grpprl, std::string_view data_stream, PapDelta& delta);

}  // namespace sprm
}  // namespace dozavu::formats::doc
