// Drawings inside runs: text boxes, charts, diagrams, embedded objects and pictures.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/docx/content.hpp"
#include "dozavu/shared/assets.hpp"
#include "dozavu/shared/drawingml.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::docx::content {

namespace {
constexpr std::string_view kTarget = "dozavu::formats::docx::content";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kWp = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kO = "urn:schemas-microsoft-com:office:office";
constexpr std::string_view kV = "urn:schemas-microsoft-com:vml";

// The value of the first attribute with that local name in namespace `ns` (qualified).
std::optional<std::string_view> attr_in(const xml::Element& e, std::string_view ns, std::string_view local) {
  // An attribute without a namespace does not match, even if its local name does.
  for (const auto& a : e.attrs)
    if (a.name == local && a.namespace_ && *a.namespace_ == ns) return a.value;
  return std::nullopt;
}

// The XML tree of the part a relationship id names: absent when there is no such part or it
// is not XML (then logged with `what`); resource limits are errors.
Result<std::optional<xml::Element>> related_tree(const Ctx& ctx, std::string_view id, std::string_view what) {
  using Out = std::optional<xml::Element>;
  auto target = package::relationships::rel_target_bytes(*ctx.package, *ctx.rels, ctx.part, id);
  if (!target) return std::move(target).error();
  if (!*target) return Out();
  // Counted: citing one large part from many drawings spends the package's byte budget.
  auto tree = ctx.package->parse_counted((*target)->first, (*target)->second);
  if (tree) return Out(std::move(*tree));
  // Corrupt XML costs just this one drawing, but a spent resource limit must stop the conversion,
  // so it is passed on instead of logged.
  if (tree.error().kind == ConvertError::Kind::ResourceLimit) return std::move(tree).error();
  core::log::warn(kTarget, "skipping corrupt " + std::string(what) + " part " + (*target)->first + ": " +
                               tree.error().display());
  return Out();
}
}  // namespace

// Tries text boxes, chart, diagram, embedded object and picture in that order, and the first that
// applies ends the walk, so one drawing is not emitted twice in different forms. The order of the
// sections below therefore matters.
Status InlineWalker::walk_drawing(const xml::Element& element) {
  std::vector<const xml::Element*> boxes;
  collect_text_boxes(element, boxes);
  if (!boxes.empty()) {
    // Blocks from all the boxes are gathered first and pushed once, so a failure in a later box
    // pushes nothing.
    Blocks all;
    for (const xml::Element* box : boxes) {
      auto blocks = parse_blocks(*box, ctx_);
      if (!blocks) return std::move(blocks).error();
      for (auto& b : *blocks) all.push_back(std::move(b));
    }
    push_blocks(std::move(all));
    return {};
  }

  std::string alt;
  if (const xml::Element* doc_pr = element.first_descendant(kWp, "docPr"))
    if (auto d = doc_pr->attr(kWp, "descr")) alt = shared::text::clean_text(*d);

  // Charts without a relationship id are passed over. The first one with an id settles the
  // drawing, even if its part is missing or corrupt; the picture branch is then not tried.
  for (const xml::Element* chart : element.descendants(shared::drawingml::kChartNs, "chart")) {
    if (auto id = attr_in(*chart, kR, "id")) {
      auto tree = related_tree(ctx_, *id, "chart");
      if (!tree) return std::move(tree).error();
      if (*tree) {
        auto blocks = shared::drawingml::chart_blocks(**tree);
        if (!blocks) return std::move(blocks).error();
        push_blocks(std::move(*blocks));
      }
      return {};
    }
  }
  for (const xml::Element* rel_ids : element.descendants(shared::drawingml::kDiagramNs, "relIds")) {
    // As with charts, the first element that has an id decides the outcome, whether or not its
    // tree could be read.
    if (auto id = attr_in(*rel_ids, kR, "dm")) {
      auto tree = related_tree(ctx_, *id, "diagram");
      if (!tree) return std::move(tree).error();
      if (*tree) push_blocks(shared::drawingml::diagram_blocks(**tree));
      return {};
    }
  }

  // Must come before the picture branch: an embedded object usually carries a preview image, which
  // would otherwise be taken as the content.
  if (const xml::Element* ole = element.first_descendant(kO, "OLEObject")) {
    std::string label = alt;
    // Used only when the alternative text is blank. A ProgID of "Package" gives "Embedded object:
    // Package", and a missing one gives "Embedded object: object".
    if (core::text::is_blank(label)) label = "Embedded object: " + std::string(ole->attr(kO, "ProgID").value_or("object"));
    if (auto id = attr_in(*ole, kR, "id")) {
      auto target = package::relationships::rel_target_bytes(*ctx_.package, *ctx_.rels, ctx_.part, *id);
      if (!target) return std::move(target).error();
      if (*target) {
        // The part's path is passed as the asset key.
        auto asset = ctx_.add_asset("application/vnd.ms-ole-object", (*target)->first, *(*target)->second);
        if (!asset) return std::move(asset).error();
        push(mi::Inline{mi::Image{std::move(label), mi::ImageSource{mi::ImageSource::Kind::Asset, {}, *asset}}});
        return {};
      }
    }
    // Without reachable bytes the object still leaves its label in the text, as an image with no
    // source.
    push(mi::Inline{mi::Image{std::move(label), std::nullopt}});
    return {};
  }

  std::optional<std::string_view> pic_id;
  if (const xml::Element* blip = element.first_descendant(shared::drawingml::kMainNs, "blip")) {
    pic_id = attr_in(*blip, kR, "embed");
    // An embedded picture is preferred to a linked one, and the VML image data below is looked at
    // only if neither gave an id.
    if (!pic_id) pic_id = blip->attr_qualified(kR, "link");
  }
  if (!pic_id)
    if (const xml::Element* img = element.first_descendant(kV, "imagedata")) pic_id = img->attr_qualified(kR, "id");
  if (pic_id) {
    auto source = shared::assets::rel_image_source(*ctx_.package, *ctx_.rels, ctx_.part, *ctx_.assets, *pic_id);
    if (!source) return std::move(source).error();
    // An id that leads to no image source falls through, so the alternative text can still be
    // emitted.
    if (*source) {
      push(mi::Inline{mi::Image{std::move(alt), std::move(**source)}});
      return {};
    }
  }
  // With no picture and a blank description, the drawing leaves nothing in the output.
  if (!core::text::is_blank(alt)) push(mi::Inline{mi::Image{std::move(alt), std::nullopt}});
  return {};
}

}  // namespace dozavu::formats::docx::content
