// PresentationML packages (PPTX, PPTM, PPSX, PPSM): slides in the order of the presentation's
// slide list, each layout and master read once, shapes and text bodies through the placeholder
// and text-style cascade, graphic frames (tables, embedded objects, charts, diagrams) and
// speaker notes as a quote after each slide.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/formats/pptx/cascade.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/archive.hpp"
#include "dozavu/package/relationships.hpp"
#include "dozavu/shared/assets.hpp"

namespace dozavu::formats::pptx {

namespace xml = package::xml;
using Blocks = std::vector<model::block::Block>;
using Inlines = std::vector<model::inline_::Inline>;

struct LayoutInfo {
  cascade::Placeholders placeholders;
  std::optional<std::string> master_path;
};

struct MasterInfo {
  cascade::Placeholders placeholders;
  cascade::LevelStyles title_levels{}, body_levels{}, other_levels{};
};

struct PhInfo {
  std::string ph_type = "body";
  std::optional<std::string> idx;
};

// What every shape and text routine reads while one slide, notes slide or table cell is read.
struct SlideCtx {
  package::archive::Package* package = nullptr;
  const package::relationships::Relationships* rels = nullptr;
  std::string part_path;
  shared::assets::AssetSink* assets = nullptr;
  const cascade::LevelStyles* default_levels = nullptr;
  uint64_t* text_body_counter = nullptr;
  const std::map<std::string, std::string>* slide_anchors = nullptr;
  const LayoutInfo* layout = nullptr;
  const MasterInfo* master = nullptr;

  // A paragraph's properties at `level` before its own: defaults, master, layout, shape.
  cascade::TextProps base_props(const std::optional<PhInfo>& ph, const cascade::LevelStyles& shape_levels,
                                uint64_t level) const;
};

Result<model::Document> parse(std::string_view bytes);
Result<MasterInfo> load_master(package::archive::Package& pkg, const std::string& master_path);
std::optional<std::string> rel_target_of_type(const package::relationships::Relationships& rels,
                                              std::string_view base, std::string_view type);

Status parse_shapes(const xml::Element& container, const SlideCtx& ctx, Blocks& out);
Status parse_text_body(const xml::Element& body, const SlideCtx& ctx, const std::optional<PhInfo>& ph, Blocks& out);
Inlines parse_para_inlines(const xml::Element& p, const SlideCtx& ctx, const model::inline_::TextStyle& base);
Status parse_graphic_frame(const xml::Element& frame, const SlideCtx& ctx, Blocks& out);

}  // namespace dozavu::formats::pptx
