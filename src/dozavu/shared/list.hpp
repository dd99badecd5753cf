// Turns runs of flat list paragraphs into nested List blocks, and composes multi-level
// number labels such as "1.2.3." from a level-text pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dozavu/model/document.hpp"

namespace dozavu::shared::list {

// Lists nest at most this deep; entries deeper than that join the deepest list.
inline constexpr size_t kMaxListDepth = 16;

struct ListEntry {
  std::vector<model::block::Block> blocks;
  std::optional<std::string> label;
  uint64_t group = 0;
  model::list::MarkerKind kind = model::list::MarkerKind::Bullet;
  uint64_t level = 0;
  uint64_t number = 0;
};

std::vector<model::block::Block> build_lists(std::vector<ListEntry> entries);
void flush_list(std::vector<model::block::Block>& out, std::vector<ListEntry>& pending);

}  // namespace dozavu::shared::list

namespace dozavu::shared::numbering {

struct Literal {
  std::string text;
};
struct LevelRef {
  uint8_t level = 0;
};
using NumberText = std::variant<Literal, LevelRef>;

struct NumberPattern {
  std::vector<NumberText> texts;
  bool legal = false;
};

// `highest_level` is the reader's last level index; references above it read that level.
std::optional<std::string> composite_label(const NumberPattern& pattern, model::list::MarkerKind kind,
                                           uint64_t number, uint8_t highest_level,
                                           const std::function<model::list::MarkerKind(uint8_t)>& kind_of,
                                           const std::function<uint64_t(uint8_t)>& value_of);

std::vector<NumberText> parse_percent_pattern(std::string_view level_text);

}  // namespace dozavu::shared::numbering
