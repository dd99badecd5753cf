// Where a PresentationML paragraph gets its bullet, numbering and base emphasis: its own
// properties over the shape's list styles, the layout's matching placeholder, the master's
// placeholder and text styles, and the presentation's default text style.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dozavu/model/document.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::pptx {
inline constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
}  // namespace dozavu::formats::pptx

namespace dozavu::formats::pptx::cascade {

enum class BulletKind : uint8_t { Inherit = 0, NoBullet = 1, Char = 2, AutoNum = 3 };
enum class NumWrap : uint8_t { Period = 0, ParenR = 1, ParenBoth = 2, Plain = 3 };

// The label of number `n` with this punctuation; Period leaves the list's own "n." numbering.
std::optional<std::string> wrap_label(NumWrap wrap, model::list::MarkerKind marker, uint64_t n);

struct TextProps {
  BulletKind bullet = BulletKind::Inherit;
  model::list::MarkerKind marker = model::list::MarkerKind::Bullet;
  NumWrap wrap = NumWrap::Period;
  int64_t start_at = 0;
  shared::delta::StyleDelta delta;

  // `over` on top of `base`: the bullet fields together when `over` says something, each
  // emphasis flag where `over` sets it.
  static TextProps merge(const TextProps& base, const TextProps& over);
};
using LevelStyles = std::array<TextProps, 9>;

struct Placeholder {
  std::string ph_type = "body";
  std::optional<std::string> idx;
  LevelStyles levels{};
};

TextProps paragraph_props(const package::xml::Element& ppr);
shared::delta::StyleDelta rpr_delta(const package::xml::Element& rpr);
LevelStyles parse_level_styles(const package::xml::Element* list_style);
// The placeholders of a layout or master, indexed once (first of each idx and type kept) so
// that matching a paragraph's placeholder is a few map probes.
class Placeholders {
 public:
  Placeholders() = default;
  explicit Placeholders(std::vector<Placeholder> all);
  const std::vector<Placeholder>& all() const { return all_; }
  // By idx whatever the type; else a title for a title type; else the same type, else any
  // placeholder that is not a title.
  const Placeholder* match(std::string_view type, const std::optional<std::string>& idx) const;

 private:
  std::vector<Placeholder> all_;
  std::unordered_map<std::string, size_t> by_idx_, by_type_;
  std::optional<size_t> first_title_, first_other_;
};

std::vector<Placeholder> collect_placeholders(const package::xml::Element& sp_tree);
bool is_title_type(std::string_view type);

}  // namespace dozavu::formats::pptx::cascade
