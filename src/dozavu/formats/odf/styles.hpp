// OpenDocument styles as the text walk needs them: the emphasis flags a paragraph, heading or
// span inherits from its named style (resolved once per style and cached), the numbering of
// each level of a list style, and the outline numbering of headings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::odf::styles {

inline constexpr std::string_view kStyle = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
inline constexpr std::string_view kFo = "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0";
inline constexpr size_t kLevels = 10;

using shared::delta::StyleDelta;

struct ListLevel {
  std::string num_prefix;
  std::optional<std::string> num_suffix;
  uint64_t start = 1;
  uint64_t display_levels = 1;
  model::list::MarkerKind kind = model::list::MarkerKind::Bullet;

  // The number pattern of this level at 0-based index `index`: prefix, the shown levels joined
  // by ".", suffix.
  shared::numbering::NumberPattern pattern(size_t index) const;
};
using ListLevels = std::array<ListLevel, kLevels>;

// An unsigned decimal with an optional leading '+'; anything else fails.
std::optional<uint64_t> parse_number(std::string_view s);
// A start value: a number clamped to 4294967295.
std::optional<uint64_t> parse_start(std::string_view s);

ListLevels parse_list_style(const package::xml::Element& style);
StyleDelta text_properties_delta(const package::xml::Element& style);

class OdfStyles {
 public:
  // Adds the styles of one part's document node; a later style of the same key replaces one.
  void collect(const package::xml::Element& document);
  // The resolved flags of a style of `family`, its ancestors and the family default beneath.
  Result<StyleDelta> delta(std::string_view family, std::optional<std::string_view> name) const;
  const ListLevels* list_levels(std::string_view name) const;
  ListLevel list_level(std::string_view name, uint64_t depth) const;
  const std::optional<ListLevels>& outline() const { return outline_; }

 private:
  struct Entry {
    const package::xml::Element* element = nullptr;
    std::optional<std::string> parent;
  };
  std::optional<ListLevels> outline_;
  std::unordered_map<std::string, Entry> styles_;
  std::unordered_map<std::string, ListLevels> list_styles_;
  std::unordered_map<std::string, StyleDelta> defaults_;
  // Lookups fill this while the body is walked; the rest stays as collected.
  mutable std::unordered_map<std::string, StyleDelta> cache_;
};

}  // namespace dozavu::formats::odf::styles
