#include "dozavu/formats/doc/sprm.hpp"

#include <limits>

#include "dozavu/formats/doc/text.hpp"

namespace dozavu::formats::doc {

PapDelta PapDelta::merge(const PapDelta& base, const PapDelta& over) {
  PapDelta out = base;
  if (over.table) out.table = over.table;
  if (over.itap) out.itap = over.itap;
  if (over.ilfo) out.ilfo = over.ilfo;
  if (over.ilvl) out.ilvl = over.ilvl;
  if (over.outline != 2) {
    out.outline = over.outline;
    out.outline_level = over.outline_level;
  }
  auto tri = [](uint8_t& into, uint8_t v) {
    if (v != 2) into = v;
  };
  tri(out.in_table, over.in_table);
  tri(out.row_end, over.row_end);
  tri(out.inner_cell, over.inner_cell);
  tri(out.inner_row_end, over.inner_row_end);
  return out;
}

namespace sprm {

std::optional<size_t> operand_size(uint16_t code, std::string_view g, size_t at) {
  const size_t left = at <= g.size() ? g.size() - at : 0;
  size_t size = 0;
  switch (code >> 13) {
    case 0: case 1: size = 1; break;
    case 2: case 4: case 5: size = 2; break;
    case 3: size = 4; break;
    case 7: size = 3; break;
    default:  // 6: variable
      if (code == 0xD608) size = left >= 2 ? size_t(*read_u16(g, at)) + 1 : 0;
      else size = left >= 1 ? size_t(static_cast<unsigned char>(g[at])) + 1 : 0;
  }
  if (size > left) return std::nullopt;
  return size;
}

CharFlags apply_chpx(std::string_view grpprl, CharFlags current, const CharFlags& style) {
  if (grpprl.size() < 2) return current;
  walk(grpprl, [&](uint16_t code, std::string_view op) {
    size_t k;
    if (code == 0x0835) k = 0;
    else if (code == 0x0836) k = 1;
    else if (code == 0x0837) k = 2;
    else return;
    if (op.empty()) return;
    const auto v = static_cast<unsigned char>(op[0]);
    if (v == 0 || v == 1) current[k] = v;
    else if (v == 0x80) current[k] = style[k];
    else if (v == 0x81) current[k] = style[k] ? 0 : 1;
  });
  return current;
}

namespace {

void def_table(std::string_view op, PapDelta& d) {
  if (op.size() < 3) return;
  const size_t itc = static_cast<unsigned char>(op[2]);
  if (itc > 63) return;
  Tap tap;
  for (size_t k = 0; k <= itc; ++k) {
    auto e = read_u16(op, 3 + 2 * k);
    if (!e) return;
    tap.edges.push_back(static_cast<int16_t>(*e));
  }
  const size_t tc_base = 3 + 2 * (itc + 1);
  for (size_t i = 0; i < itc; ++i) {
    TapCell cell;
    if (auto tcgrf = read_u16(op, tc_base + 20 * i)) {
      const unsigned horz = *tcgrf & 3, vert = (*tcgrf >> 5) & 3;
      cell.merged_previous = (horz & 2) != 0;
      cell.first_horizontal = horz == 1;
      cell.first_vertical = vert == 3;
      cell.merged_above = vert == 1;
    }
    tap.cells.push_back(cell);
  }
  tap.header = d.table ? d.table->header : false;
  d.table = std::move(tap);
}

void apply(std::string_view grpprl, std::string_view data, PapDelta& d, bool allow_huge) {
  walk(grpprl, [&](uint16_t code, std::string_view op) {
    auto byte = [&]() -> std::optional<unsigned char> {
      if (op.empty()) return std::nullopt;
      return static_cast<unsigned char>(op[0]);
    };
    auto i32 = [&]() { return read_u32(op, 0); };
    switch (code) {
      case 0x2416: if (auto b = byte()) d.in_table = *b != 0; break;
      case 0x2417: if (auto b = byte()) d.row_end = *b != 0; break;
      case 0x244B: if (auto b = byte()) d.inner_cell = *b != 0; break;
      case 0x244C: if (auto b = byte()) d.inner_row_end = *b != 0; break;
      case 0x260A: if (auto b = byte()) d.ilvl = *b; break;
      case 0x2640:
        if (auto b = byte()) {
          if (*b < 9) {
            d.outline = 1;
            d.outline_level = static_cast<uint8_t>(*b + 1);
          } else {
            d.outline = 0;
          }
        }
        break;
      case 0x3404:
        if (auto v = byte()) {
          if (d.table) d.table->header = *v != 0;
          else if (*v != 0) d.table = Tap{{}, {}, true};
        }
        break;
      case 0x460B: if (auto v = read_u16(op, 0)) d.ilfo = static_cast<int16_t>(*v); break;
      case 0x6646:
        if (auto off = i32(); off && allow_huge) {
          auto len = read_u16(data, *off);
          if (len && uint64_t(*off) + 2 + *len <= data.size()) apply(data.substr(*off + 2, *len), {}, d, false);
        }
        break;
      case 0x6649: if (auto v = i32()) d.itap = static_cast<int32_t>(*v); break;
      case 0x664A:
        if (auto v = i32()) {
          const int64_t add = static_cast<int32_t>(*v);
          if (!d.itap) {
            d.itap = static_cast<int32_t>(add);
          } else {
            const int64_t sum = int64_t(*d.itap) + add;
            d.itap = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                              std::numeric_limits<int32_t>::max()));
          }
        }
        break;
      case 0xD608: def_table(op, d); break;
      case 0xD62B:
        if (op.size() >= 3 && d.table) {
          const size_t itc = static_cast<unsigned char>(op[1]);
          const auto value = static_cast<unsigned char>(op[2]);
          if (itc < d.table->cells.size()) {
            d.table->cells[itc].merged_above = value == 1;
            d.table->cells[itc].first_vertical = value == 3;
          }
        }
        break;
      default: break;
    }
  });
}

}  // namespace

void apply_pap_sprms(std::string_view grpprl, std::string_view data_stream, PapDelta& delta) {
  apply(grpprl, data_stream, delta, true);
}

}  // namespace sprm
}  // namespace dozavu::formats::doc
