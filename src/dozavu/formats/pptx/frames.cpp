// Graphic frames of a slide: DrawingML tables, embedded objects, charts and diagrams.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/pptx/pptx.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/drawingml.hpp"
#include "dozavu/shared/header.hpp"

namespace dozavu::formats::pptx {

namespace {
namespace in = model::inline_;
namespace rels = package::relationships;
constexpr std::string_view kTarget = "dozavu::formats::pptx";

// Absent and false are the same here, unlike in the cascade, where an absent flag inherits.
bool flag(const xml::Element& e, std::string_view name) {
  auto v = e.attr(kA, name);
  return v && (*v == "true" || *v == "1");
}

// Anything that is not a number from 2 to UINT32_MAX means no span: "+3" gives 3, while "0", "abc"
// and "5000000000" give 1. The limit of ten digits keeps stoull from throwing on overflow.
uint32_t span(const xml::Element& e, std::string_view name) {
  std::string_view s = e.attr(kA, name).value_or("");
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return 1;
  const uint64_t v = std::stoull(std::string(s));
  if (v > UINT32_MAX || v < 2) return 1;
  return static_cast<uint32_t>(v);
}

// Matches the namespace as well as the local name, so a plain `id` attribute is not taken for a
// relationship id.
std::optional<std::string_view> rel_attr(const xml::Element& e, std::string_view local) {
  for (const auto& a : e.attrs)
    if (a.name == local && a.namespace_ && *a.namespace_ == kR) return a.value;
  return std::nullopt;
}

// Cells are collected in a GridBuilder and the table is appended only once finish succeeds, so an
// error leaves `out` as it was. A cell without a text body is still placed, with no blocks, to
// hold its column.
Status table(const xml::Element& tbl, const SlideCtx& ctx, Blocks& out) {
  const xml::Element* pr = tbl.find(kA, "tblPr");
  const bool header = pr && flag(*pr, "firstRow");
  model::table::GridBuilder grid;
  for (const xml::Element* tr : tbl.find_all(kA, "tr")) {
    grid.next_row();
    for (const xml::Element* tc : tr->find_all(kA, "tc")) {
      // This position is already taken up by the span of another cell, so it is reported as
      // covered and any text in it is dropped.
      if (flag(*tc, "hMerge") || flag(*tc, "vMerge")) {
        grid.covered();
        continue;
      }
      Blocks blocks;
      if (const xml::Element* body = tc->find(kA, "txBody"))
        if (auto st = parse_text_body(*body, ctx, std::nullopt, blocks); !st) return st;
      if (auto st = grid.place(model::table::Cell{std::move(blocks), span(*tc, "rowSpan"), span(*tc, "gridSpan")}); !st)
        return st;
    }
  }
  auto t = std::move(grid).finish();
  if (!t) return std::move(t).error();
  // A table without rows adds nothing and is not an error.
  if (t->rows.empty()) return {};
  t->header_rows = shared::header::resolve_header_rows(t->rows, header ? 1 : 0);
  out.push_back(model::block::Block{std::move(*t)});
  return {};
}

// The tree of the part a relationship names; absent when there is none or (with a warning) it
// is not XML. Resource limits are errors.
Result<std::optional<xml::Element>> related_tree(const SlideCtx& ctx, std::string_view id, std::string_view what) {
  using Out = std::optional<xml::Element>;
  auto target = rels::rel_target_bytes(*ctx.package, *ctx.rels, ctx.part_path, id);
  if (!target) return std::move(target).error();
  if (!*target) return Out();
  // Counted: one large part cited by many frames spends the package's byte budget.
  auto tree = ctx.package->parse_counted((*target)->first, (*target)->second);
  if (tree) return Out(std::move(*tree));
  // Must be tested before the warning; otherwise a spent budget would pass for one bad part and
  // the parse would carry on.
  if (tree.error().kind == ConvertError::Kind::ResourceLimit) return std::move(tree).error();
  core::log::warn(kTarget, "skipping corrupt " + std::string(what) + " part " + (*target)->first + ": " +
                               tree.error().display());
  return Out(std::nullopt);
}
}  // namespace

// Tries table, embedded object, chart and diagram in that order. A table or an object settles the
// frame at once, while a chart whose relationship is missing or leads nowhere falls through to the
// diagram check. A frame with none of them succeeds and adds nothing.
Status parse_graphic_frame(const xml::Element& frame, const SlideCtx& ctx, Blocks& out) {
  if (const xml::Element* tbl = frame.first_descendant(kA, "tbl")) return table(*tbl, ctx, out);
  if (const xml::Element* ole = frame.first_descendant(kP, "oleObj")) {
    std::string label = std::string(ole->attr(kP, "name").value_or(""));
    label = std::string(core::text::trim(label));
    // A name that is blank after trimming gives way to one built from progId: "Package" becomes
    // "Embedded object: Package", and no progId at all gives "Embedded object: object".
    if (label.empty()) label = "Embedded object: " + std::string(ole->attr(kP, "progId").value_or("object"));
    // Stays empty when there is no relationship or no target; the image is then emitted with its
    // label alone, so the object still leaves a trace in the text. Errors from the lookup or the
    // asset sink end the parse.
    std::optional<in::ImageSource> source;
    if (auto id = rel_attr(*ole, "id")) {
      auto target = rels::rel_target_bytes(*ctx.package, *ctx.rels, ctx.part_path, *id);
      if (!target) return std::move(target).error();
      if (*target) {
        auto asset = ctx.assets->add("application/vnd.ms-ole-object", (*target)->first, *(*target)->second);
        if (!asset) return std::move(asset).error();
        source = in::ImageSource{in::ImageSource::Kind::Asset, {}, *asset};
      }
    }
    out.push_back(model::block::paragraph({{in::Image{std::move(label), std::move(source)}}}));
    return {};
  }
  if (const xml::Element* chart = frame.first_descendant(shared::drawingml::kChartNs, "chart"))
    if (auto id = rel_attr(*chart, "id")) {
      auto target = rels::rel_target_bytes(*ctx.package, *ctx.rels, ctx.part_path, *id);
      if (!target) return std::move(target).error();
      if (*target) {
        auto tree = ctx.package->parse_counted((*target)->first, (*target)->second);
        // A corrupt chart costs only this frame, and returning success lets the rest of the slide
        // go on. Unlike a missing target, it also ends the search, so no diagram is looked for.
        if (!tree) {
          if (tree.error().kind == ConvertError::Kind::ResourceLimit) return std::move(tree).error();
          core::log::warn(kTarget, "skipping corrupt chart part " + (*target)->first + ": " + tree.error().display());
          return {};
        }
        auto blocks = shared::drawingml::chart_blocks(*tree);
        // Building the blocks can fail even when the XML was readable; nothing has been appended
        // by then.
        if (!blocks) return std::move(blocks).error();
        for (auto& b : *blocks) out.push_back(std::move(b));
        return {};
      }
    }
  // Of the parts a diagram refers to, only the data model under `dm` is opened, as that is where
  // its text is.
  if (const xml::Element* ids = frame.first_descendant(shared::drawingml::kDiagramNs, "relIds"))
    if (auto dm = rel_attr(*ids, "dm")) {
      auto tree = related_tree(ctx, *dm, "diagram");
      if (!tree) return std::move(tree).error();
      // An empty tree was either absent or already warned about, so nothing more is reported.
      if (*tree)
        for (auto& b : shared::drawingml::diagram_blocks(**tree)) out.push_back(std::move(b));
    }
  return {};
}

}  // namespace dozavu::formats::pptx
