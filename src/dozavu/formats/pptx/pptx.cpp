/*
 * Converts a PresentationML package into one flat list of blocks, in the order of the
 * presentation's slide list. parse resolves the slide paths, reads all their relationships to
 * learn which slides are link targets, and only then walks each slide: anchor, shapes, notes.
 * Every slide gets a SlideCtx pointing at the assets, counter, anchors and cached layouts and
 * masters that parse owns, so a context must not outlive that call. base_props uses it to work out
 * inherited text style. Unusable slides are skipped with a warning, while reported errors end the
 * parse.
 */
#include "dozavu/formats/pptx/pptx.hpp"

#include <set>
#include <unordered_map>

#include "core/log.hpp"
#include "dozavu/package/path.hpp"

namespace dozavu::formats::pptx {

namespace {
namespace rels = package::relationships;
constexpr std::string_view kTarget = "dozavu::formats::pptx";
constexpr std::string_view kOfficeDocument =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kSlideRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kLayoutRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout";
constexpr std::string_view kMasterRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster";
constexpr std::string_view kNotesRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/notesSlide";

Result<rels::Relationships> rels_of(package::archive::Package& pkg, std::string_view part) {
  return rels::read_rels(pkg, rels::rels_part_for(part));
}

// The namespace decides: a `sldId` carries a plain numeric `id` beside the relationship id that
// names its slide.
std::optional<std::string_view> rel_id_attr(const xml::Element& e, std::string_view local) {
  for (const auto& a : e.attrs)
    if (a.name == local && a.namespace_ && *a.namespace_ == kR) return a.value;
  return std::nullopt;
}

// Follows direct children only, and a break anywhere in the chain gives null, which parse treats
// as an unusable slide.
const xml::Element* child_chain(const xml::Element& doc) {
  const xml::Element* sld = doc.find(kP, "sld");
  const xml::Element* csld = sld ? sld->find(kP, "cSld") : nullptr;
  return csld ? csld->find(kP, "spTree") : nullptr;
}

// The text of all the shapes kept goes into a single Quote. It is gathered apart from `out`, so an
// error adds nothing, and notes without blocks leave no empty quote.
Status read_notes(const xml::Element& notes, const SlideCtx& ctx, Blocks& out) {
  Blocks blocks;
  for (const xml::Element* sp : notes.descendants(kP, "sp")) {
    if (const xml::Element* ph = sp->first_descendant(kP, "ph")) {
      const std::string_view type = ph->attr(kP, "type").value_or("body");
      // Date, header, footer, slide picture and slide number are page furniture, not notes. Shapes
      // that are not placeholders are kept.
      if (type == "dt" || type == "hdr" || type == "ftr" || type == "sldImg" || type == "sldNum") continue;
    }
    if (const xml::Element* body = sp->find(kP, "txBody"))
      if (auto st = parse_text_body(*body, ctx, std::nullopt, blocks); !st) return st;
  }
  if (!blocks.empty()) out.push_back(model::block::Block{model::block::Quote{std::move(blocks)}});
  return {};
}
}  // namespace

// Applies the layers from weakest to strongest, because merge lets its second argument win:
// default text style, master text style, master placeholder, layout placeholder, then the shape's
// own list style. If the master says Char, the layout NoBullet and the shape nothing, the result
// is NoBullet. The order of the calls is the precedence, so they cannot be swapped.
cascade::TextProps SlideCtx::base_props(const std::optional<PhInfo>& ph, const cascade::LevelStyles& shape_levels,
                                        uint64_t level) const {
  // Nine levels exist, so a level of 12 uses the last entry, index 8.
  const size_t i = std::min<uint64_t>(level, 8);
  cascade::TextProps acc = default_levels ? (*default_levels)[i] : cascade::TextProps{};
  if (master) {
    // A shape that is not a placeholder takes the master's other style and skips the placeholder
    // lookups in both master and layout.
    if (!ph) {
      acc = cascade::TextProps::merge(acc, master->other_levels[i]);
    } else {
      acc = cascade::TextProps::merge(
          acc, cascade::is_title_type(ph->ph_type) ? master->title_levels[i] : master->body_levels[i]);
      if (const auto* m = master->placeholders.match(ph->ph_type, ph->idx))
        acc = cascade::TextProps::merge(acc, m->levels[i]);
    }
  }
  if (ph && layout)
    if (const auto* m = layout->placeholders.match(ph->ph_type, ph->idx)) acc = cascade::TextProps::merge(acc, m->levels[i]);
  return cascade::TextProps::merge(acc, shape_levels[i]);
}

// Targets are relative to the part that owns the relationships, so `base` must be that part's
// path. A missing relationship and a target that cannot be resolved look the same to the caller.
std::optional<std::string> rel_target_of_type(const rels::Relationships& r, std::string_view base,
                                              std::string_view type) {
  auto target = r.first_of_type(type);
  if (!target) return std::nullopt;
  auto resolved = package::path::resolve(base, *target);
  if (!resolved) return std::nullopt;
  return resolved->path;
}

// A missing master part gives an empty MasterInfo, whose levels all inherit, so its slides still
// get their style from the other layers.
Result<MasterInfo> load_master(package::archive::Package& pkg, const std::string& master_path) {
  auto part = pkg.optional_xml_part(master_path);
  if (!part) return std::move(part).error();
  MasterInfo info;
  if (!*part) return info;
  if (const xml::Element* tx = (*part)->first_descendant(kP, "txStyles")) {
    info.title_levels = cascade::parse_level_styles(tx->find(kP, "titleStyle"));
    info.body_levels = cascade::parse_level_styles(tx->find(kP, "bodyStyle"));
    info.other_levels = cascade::parse_level_styles(tx->find(kP, "otherStyle"));
  }
  if (const xml::Element* tree = (*part)->first_descendant(kP, "spTree"))
    info.placeholders = cascade::Placeholders(cascade::collect_placeholders(*tree));
  return info;
}

Result<model::Document> parse(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) {
    // Probed only after the package failed to open; an error from the probe takes the place of the
    // package's own.
    if (auto ole = package::archive::probe_ole(bytes); !ole) return std::move(ole).error();
    return std::move(pkg).error();
  }
  shared::assets::AssetSink assets;
  auto root_rels = rels::read_rels(*pkg, "_rels/.rels");
  if (!root_rels) return std::move(root_rels).error();
  // The usual path serves only when the root relationships name no main part or its target does
  // not resolve. The base is empty because these relationships belong to the package itself.
  std::string pres_path = rel_target_of_type(*root_rels, "", kOfficeDocument).value_or("ppt/presentation.xml");
  auto pres = pkg->required_xml_part(pres_path);
  if (!pres) return std::move(pres).error();
  auto pres_rels = rels_of(*pkg, pres_path);
  if (!pres_rels) return std::move(pres_rels).error();
  const cascade::LevelStyles default_levels = cascade::parse_level_styles(pres->first_descendant(kP, "defaultTextStyle"));

  // Entries without a relationship id, an internal target or a resolvable path are dropped
  // silently, so the slide numbers used below count only the entries kept.
  std::vector<std::string> slides;
  if (const xml::Element* list = pres->first_descendant(kP, "sldIdLst"))
    for (const xml::Element* id : list->find_all(kP, "sldId")) {
      auto rid = rel_id_attr(*id, "id");
      if (!rid) continue;
      auto target = pres_rels->internal_target(*rid);
      if (!target) continue;
      auto resolved = package::path::resolve(pres_path, *target);
      if (resolved) slides.push_back(resolved->path);
    }
  if (slides.empty()) return ConvertError::malformed_part(pres_path, "presentation has no slide list");

  // The position in the list gives the number, and a repeated part keeps its first one: for slides
  // A, B, A the anchors are slide-1 for A and slide-2 for B.
  std::map<std::string, std::string> anchors;
  for (size_t k = 0; k < slides.size(); ++k) anchors.try_emplace(slides[k], "slide-" + std::to_string(k + 1));
  // Relationships are read once per distinct slide part, however often the list names it.
  std::unordered_map<std::string, rels::Relationships> slide_rels;
  // Must be complete before the first slide is converted, because a slide's anchor is written
  // ahead of its content and the link to it may come from a later slide.
  std::set<std::string> linked;
  for (const auto& path : slides) {
    if (slide_rels.count(path)) continue;
    auto r = rels_of(*pkg, path);
    if (!r) return std::move(r).error();
    slide_rels.emplace(path, std::move(*r));
  }
  for (const auto& [path, r] : slide_rels)
    for (const auto& [id, rel] : r.entries())
      if (!rel.external && rel.rel_type == kSlideRel)
        if (auto resolved = package::path::resolve(path, rel.target); resolved && anchors.count(resolved->path))
          linked.insert(resolved->path);

  // Slides often share a layout and layouts a master, so each path is loaded once. Contexts hold
  // pointers to these values, which stay valid because unordered_map does not move its elements as
  // it grows.
  std::unordered_map<std::string, LayoutInfo> layouts;
  std::unordered_map<std::string, MasterInfo> masters;
  uint64_t counter = 0;
  size_t skipped = 0;
  Blocks out;
  for (const auto& path : slides) {
    auto part = pkg->optional_xml_part(path);
    if (!part) return std::move(part).error();
    // Only an empty result skips the slide; an error was returned above.
    if (!*part) {
      core::log::warn(kTarget, "skipping unusable slide " + path);
      ++skipped;
      continue;
    }
    const xml::Element* tree = child_chain(**part);
    if (!tree) {
      core::log::warn(kTarget, "skipping slide " + path + ": no shape tree");
      ++skipped;
      continue;
    }
    const rels::Relationships& srels = slide_rels.at(path);
    // Layout and master start as null and stay so when the slide names no layout; base_props then
    // goes straight from the default text style to the shape's own.
    SlideCtx ctx{&*pkg, &srels, path, &assets, &default_levels, &counter, &anchors, nullptr, nullptr};
    if (auto layout_path = rel_target_of_type(srels, path, kLayoutRel)) {
      auto it = layouts.find(*layout_path);
      if (it == layouts.end()) {
        LayoutInfo info;
        auto lpart = pkg->optional_xml_part(*layout_path);
        if (!lpart) return std::move(lpart).error();
        if (*lpart)
          if (const xml::Element* t = (*lpart)->first_descendant(kP, "spTree"))
            info.placeholders = cascade::Placeholders(cascade::collect_placeholders(*t));
        auto lrels = rels_of(*pkg, *layout_path);
        if (!lrels) return std::move(lrels).error();
        info.master_path = rel_target_of_type(*lrels, *layout_path, kMasterRel);
        // The master is loaded before its layout enters the cache, so a cached layout with a
        // master_path has its master in `masters` and the `at` below cannot throw.
        if (info.master_path && !masters.count(*info.master_path)) {
          auto m = load_master(*pkg, *info.master_path);
          if (!m) return std::move(m).error();
          masters.emplace(*info.master_path, std::move(*m));
        }
        it = layouts.emplace(*layout_path, std::move(info)).first;
      }
      ctx.layout = &it->second;
      if (it->second.master_path) ctx.master = &masters.at(*it->second.master_path);
    }
    // Comes before the shapes so that a link lands at the start of the slide.
    if (linked.count(path)) out.push_back(model::block::paragraph({{model::inline_::Anchor{anchors.at(path)}}}));
    if (auto st = parse_shapes(*tree, ctx, out); !st) return std::move(st).error();
    if (auto notes_path = rel_target_of_type(srels, path, kNotesRel)) {
      auto notes = pkg->optional_xml_part(*notes_path);
      if (!notes) return std::move(notes).error();
      auto nrels = rels_of(*pkg, *notes_path);
      if (!nrels) return std::move(nrels).error();
      if (*notes) {
        // Relationship ids are local to a part, so the notes need their own relationships and
        // path; the slide's would lead to the wrong targets. With no layout or master, notes text
        // inherits from the default text style alone.
        SlideCtx nctx{&*pkg, &*nrels, *notes_path, &assets, &default_levels, &counter, &anchors, nullptr, nullptr};
        if (auto st = read_notes(**notes, nctx, out); !st) return std::move(st).error();
      }
    }
  }
  // The list is known not to be empty here, so equality means that every entry was skipped. One
  // readable slide is enough for a document.
  if (skipped == slides.size()) return ConvertError::malformed("no slide in the presentation could be read");
  model::Document doc;
  doc.blocks = std::move(out);
  // Taken last, since shapes and notes up to the final slide may still add assets.
  doc.assets = assets.take_assets();
  return doc;
}

}  // namespace dozavu::formats::pptx
