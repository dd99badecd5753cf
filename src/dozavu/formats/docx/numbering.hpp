// The numbering part: abstract list definitions, numbering instances with their level
// overrides and numStyleLink indirection resolved, and the running counters that turn
// numbered paragraphs into ordinals and labels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/list.hpp"

namespace dozavu::formats::docx::numbering {

namespace xml = dozavu::package::xml;
using model::list::MarkerKind;

inline constexpr size_t kLevels = 9;

struct LevelDef {
  shared::numbering::NumberPattern pattern;
  std::optional<uint32_t> restart;
  uint64_t start = 1;
  std::optional<MarkerKind> kind = MarkerKind::Bullet;  // absent: the level is not a list level
};

struct Instance {
  std::array<LevelDef, kLevels> levels;
  std::array<std::optional<std::string>, kLevels> level_styles;
  std::optional<uint8_t> style_level(std::string_view style_id) const;
};

using Instances = std::unordered_map<uint64_t, Instance>;
using StyleLookup = std::function<std::optional<uint64_t>(std::string_view)>;

Result<Instances> parse(const xml::Element& numbering, const StyleLookup& style_num_id);
LevelDef parse_level(const xml::Element& lvl);
std::optional<uint64_t> parse_start(std::string_view text);

struct InstanceState {
  std::array<uint64_t, kLevels> counts{};
  std::array<bool, kLevels> started{};
  std::array<bool, kLevels> restart_pending{};
};

struct Next {
  uint64_t ordinal = 0;
  std::optional<std::string> label;
};

class Counters {
 public:
  // `level` is at most 8; the level's kind is a numbered one (not a bullet).
  Next next(uint64_t num_id, uint8_t level, const Instance& instance);

 private:
  std::unordered_map<uint64_t, InstanceState> states_;
};

}  // namespace dozavu::formats::docx::numbering
