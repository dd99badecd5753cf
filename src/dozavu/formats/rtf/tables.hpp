// The RTF stylesheet and list tables, read by pre-scans before the main pass: paragraph styles
// resolved through their based-on chains, and list overrides with their nine levels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "dozavu/model/document.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::rtf::tables {

struct StyleDef {
  std::optional<uint8_t> heading;  // 1 to 9
  shared::delta::StyleDelta delta;
};

struct ListLevelDef {
  shared::numbering::NumberPattern pattern;
  bool legal = false;
  uint64_t start = 1;
  std::optional<model::list::MarkerKind> kind = model::list::MarkerKind::Bullet;  // none: no number
};
using ListDef = std::array<ListLevelDef, 9>;

std::unordered_map<int32_t, StyleDef> read_stylesheet(std::string_view input);
// List override number → levels.
std::unordered_map<int32_t, ListDef> read_lists(std::string_view input, std::string_view doc_cp);

shared::numbering::NumberPattern build_pattern(std::string_view text, std::string_view numbers,
                                               std::string_view encoding);

// Decodes with a leading byte-order mark choosing UTF-8 or UTF-16 (and dropped).
std::string decode_text(std::string_view bytes, std::string_view encoding);

}  // namespace dozavu::formats::rtf::tables
