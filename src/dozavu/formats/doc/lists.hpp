// Binary Word list definitions (LSTF and LVL), list overrides (LFO and LFOLVL) and the counters
// that number list paragraphs across the overrides of one list.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dozavu/shared/list.hpp"

namespace dozavu::formats::doc {

inline constexpr uint8_t kNoNumber = 255;

struct LevelDef {
  std::vector<shared::numbering::NumberText> pattern;
  bool legal = false;
  bool no_restart = false;
  uint8_t restart_limit = 0;
  uint32_t start = 1;
  uint8_t kind = 0;  // MarkerKind as a byte, or kNoNumber
};

using Levels = std::array<LevelDef, 9>;

struct ListDef {
  std::array<std::optional<uint32_t>, 9> start_overrides;
  Levels levels;
  uint32_t list_id = 0;
};

namespace lists {
// One LVL at `pos` of the table stream and the position behind it.
std::optional<std::pair<LevelDef, size_t>> parse_lvl(std::string_view table, size_t pos);
// The list overrides by 1-based ilfo; empty when the tables are missing or unusable.
std::unordered_map<uint16_t, ListDef> parse(std::string_view word_document, std::string_view table);
}  // namespace lists

class Counters {
 public:
  // The paragraph's number and, when the level text says more than its marker, its label.
  std::pair<uint64_t, std::optional<std::string>> next(uint16_t ilfo, const ListDef& def, uint8_t level);

 private:
  struct State {
    std::array<uint64_t, 9> values{};
    std::array<bool, 9> set{};
  };
  std::unordered_map<uint32_t, State> by_list_;
  std::set<std::pair<uint16_t, uint8_t>> numbered_;
};

}  // namespace dozavu::formats::doc
