// Shape trees, text bodies and runs of slides, notes and table cells.
#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "dozavu/formats/pptx/pptx.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/mc.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::pptx {

namespace {
namespace in = model::inline_;
using cascade::BulletKind;

// Reads the paragraph level defensively: one leading '+' is dropped, and a missing, empty,
// non-digit or overflowing value counts as level 0, so bad input does not fail the slide. No upper
// limit is applied, so code that indexes an array by the level has to clamp it.
uint64_t lvl_of(const xml::Element* ppr) {
  if (!ppr) return 0;
  std::string_view s = ppr->attr(kA, "lvl").value_or("");
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t v = 0;
  for (char c : s) {
    // Tested before the multiplication because unsigned arithmetic would wrap: with
    // 18446744073709551616, the last digit 6 meets v = 1844674407370955161, which exceeds
    // (UINT64_MAX - 6) / 10 = 1844674407370955160, so the result is 0.
    if (v > (UINT64_MAX - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A paragraph's cascade result: its level, its properties and its base emphasis.
struct ParaProps {
  uint64_t level = 0;
  cascade::TextProps props;
  in::TextStyle base;
};

ParaProps para_props(const xml::Element& p, const SlideCtx& ctx, const std::optional<PhInfo>& ph,
                     const cascade::LevelStyles& shape_levels) {
  ParaProps out;
  const xml::Element* ppr = p.find(kA, "pPr");
  out.level = lvl_of(ppr);
  out.props = ctx.base_props(ph, shape_levels, out.level);
  // The paragraph's own properties go in last, on top of the inherited ones, and the base emphasis
  // is resolved only after that, so it reflects both.
  if (ppr) out.props = cascade::TextProps::merge(out.props, cascade::paragraph_props(*ppr));
  out.base = out.props.delta.resolve();
  return out;
}

// Joins all non-empty paragraphs of a title into one level 2 heading, with a line break between
// them. Emphasis is rebased paragraph by paragraph, since each can have a different cascade
// result. A title without text adds nothing.
void title_rule(const xml::Element& body, const SlideCtx& ctx, const PhInfo& ph, Blocks& out) {
  const cascade::LevelStyles levels = cascade::parse_level_styles(body.find(kA, "lstStyle"));
  Inlines title;
  for (const xml::Element* p : body.find_all(kA, "p")) {
    const ParaProps pp = para_props(*p, ctx, ph, levels);
    Inlines ins = parse_para_inlines(*p, ctx, pp.base);
    if (in::inlines_are_empty(ins)) continue;
    shared::delta::rebase_emphasis(ins, pp.base);
    if (!title.empty()) title.push_back({in::LineBreak{}});
    for (auto& i : ins) title.push_back(std::move(i));
  }
  if (title.empty()) return;
  model::block::Heading h;
  h.level = 2;
  // The anchor text has to be taken before the inlines are moved into the heading.
  h.anchor = in::inlines_to_plain_text(title);
  h.inlines = std::move(title);
  out.push_back(model::block::Block{std::move(h)});
}

Status picture(const xml::Element& pic, const SlideCtx& ctx, Blocks& out) {
  std::string alt;
  if (const xml::Element* c = pic.first_descendant(kP, "cNvPr"))
    if (auto d = c->attr(kP, "descr")) alt = shared::text::clean_text(*d);
  std::optional<std::string_view> ref;
  if (const xml::Element* blip = pic.first_descendant(kA, "blip")) {
    // An embedded image takes precedence over a linked one; the link is looked up only when there
    // is no embed attribute.
    ref = blip->attr_qualified(kR, "embed");
    if (!ref) ref = blip->attr_qualified(kR, "link");
  }
  if (ref) {
    auto source = shared::assets::rel_image_source(*ctx.package, *ctx.rels, ctx.part_path, *ctx.assets, *ref);
    // A failed lookup ends the slide with its error, while a successful lookup without a source
    // falls through to the alt text below.
    if (!source) return std::move(source).error();
    if (*source) {
      out.push_back(model::block::paragraph({{in::Image{std::move(alt), std::move(**source)}}}));
      return {};
    }
  }
  // Without a usable source the description is kept as an image with no source; a blank
  // description leaves no block at all.
  if (!core::text::is_blank(alt)) out.push_back(model::block::paragraph({{in::Image{std::move(alt), std::nullopt}}}));
  return {};
}

Status text_shape(const xml::Element& sp, const SlideCtx& ctx, Blocks& out) {
  std::optional<PhInfo> ph;
  if (const xml::Element* e = sp.first_descendant(kP, "ph")) {
    // A placeholder that names no type is treated as "body"; a shape with no placeholder element
    // keeps ph empty, which is a different case for the cascade.
    ph = PhInfo{std::string(e->attr(kP, "type").value_or("body")), std::nullopt};
    if (auto idx = e->attr(kP, "idx")) ph->idx = std::string(*idx);
  }
  // Date, footer and slide number placeholders are dropped before their text is read.
  if (ph && (ph->ph_type == "dt" || ph->ph_type == "ftr" || ph->ph_type == "sldNum")) return {};
  const xml::Element* body = sp.find(kP, "txBody");
  if (!body) return {};
  if (ph && cascade::is_title_type(ph->ph_type)) {
    title_rule(*body, ctx, *ph, out);
    return {};
  }
  return parse_text_body(*body, ctx, ph, out);
}
}  // namespace

// Turns runs and fields into styled text and breaks into line breaks, skipping other children and
// empty runs. ctx.slide_anchors must be set, because internal links look it up without a null
// test.
Inlines parse_para_inlines(const xml::Element& p, const SlideCtx& ctx, const in::TextStyle& base) {
  Inlines out;
  for (const xml::Element* c : p.child_elems()) {
    if (!c->in(kA)) continue;
    if (c->name == "br") {
      out.push_back({in::LineBreak{}});
      continue;
    }
    if (c->name != "r" && c->name != "fld") continue;
    const xml::Element* t = c->find(kA, "t");
    std::string text = shared::text::clean_text(t ? t->text() : std::string());
    if (text.empty()) continue;
    in::TextStyle style = base;
    const xml::Element* rpr = c->find(kA, "rPr");
    if (rpr) {
      // The run overrides the base only where it states a value, so an explicit "not bold"
      // switches off inherited bold while silence keeps it.
      const auto d = cascade::rpr_delta(*rpr);
      style.bold = d.bold.value_or(base.bold);
      style.italic = d.italic.value_or(base.italic);
      style.strike = d.strike.value_or(base.strike);
    }
    in::Inline run = in::text(std::move(text), style);
    const xml::Element* click = rpr ? rpr->find(kA, "hlinkClick") : nullptr;
    auto id = click ? click->attr_qualified(kR, "id") : std::nullopt;
    auto rel = id && !id->empty() ? ctx.rels->get(*id) : std::nullopt;
    // A missing link, an empty id or an unknown relationship still keeps the text as a plain run.
    if (!rel) {
      out.push_back(std::move(run));
      continue;
    }
    in::LinkTarget target;
    if (rel->external) {
      target = shared::fields::classify_rel_target(true, rel->target);
    } else {
      // An internal target is relative to the current part, so it is resolved to a package path
      // before the anchor lookup. Targets that are not known slides are left to the general
      // classification.
      auto resolved = package::path::resolve(ctx.part_path, rel->target);
      auto anchor = resolved ? ctx.slide_anchors->find(resolved->path) : ctx.slide_anchors->end();
      if (anchor != ctx.slide_anchors->end()) target = {in::LinkTarget::Kind::Internal, anchor->second};
      else target = shared::fields::classify_rel_target(false, rel->target);
    }
    out.push_back({in::Link{std::move(target), {std::move(run)}}});
  }
  return out;
}

Status parse_text_body(const xml::Element& body, const SlideCtx& ctx, const std::optional<PhInfo>& ph, Blocks& out) {
  const cascade::LevelStyles levels = cascade::parse_level_styles(body.find(kA, "lstStyle"));
  // The counter is shared through the context, so each text body read with it gets its own group
  // number and lists of neighbouring shapes stay apart.
  const uint64_t list_id = ++*ctx.text_body_counter;
  std::array<uint64_t, 9> counters{};
  std::array<bool, 9> started{};
  std::vector<shared::list::ListEntry> pending;
  for (const xml::Element* p : body.find_all(kA, "p")) {
    const ParaProps pp = para_props(*p, ctx, ph, levels);
    Inlines ins = parse_para_inlines(*p, ctx, pp.base);
    if (in::inlines_are_empty(ins)) {
      shared::list::flush_list(out, pending);
      continue;
    }
    shared::list::ListEntry entry;
    entry.group = list_id;
    entry.level = pp.level;
    switch (pp.props.bullet) {
      case BulletKind::Char:
        entry.kind = model::list::MarkerKind::Bullet;
        break;
      case BulletKind::AutoNum: {
        // Levels from 8 upwards share the last of the nine slots. With a start of 1, paragraphs at
        // levels 0, 0, 1, 1, 0, 1 are numbered 1, 2, 1, 2, 3, 1.
        const size_t i = std::min<uint64_t>(pp.level, 8);
        uint64_t n;
        if (started[i]) {
          n = counters[i] == UINT64_MAX ? UINT64_MAX : counters[i] + 1;
        } else {
          n = static_cast<uint64_t>(pp.props.start_at);
          started[i] = true;
        }
        counters[i] = n;
        // A number at this level makes the deeper levels start over when they are next used.
        if (pp.level <= 7)
          for (size_t j = i + 1; j < 9; ++j) started[j] = false;
        entry.kind = pp.props.marker;
        entry.number = n;
        entry.label = cascade::wrap_label(pp.props.wrap, pp.props.marker, n);
        break;
      }
      default:
        // The collected entries go out first to keep the reading order. The counters are left
        // alone, so numbering in the same body goes on after a plain or empty paragraph.
        shared::list::flush_list(out, pending);
        out.push_back(model::block::paragraph(std::move(ins)));
        continue;
    }
    entry.blocks.push_back(model::block::paragraph(std::move(ins)));
    pending.push_back(std::move(entry));
  }
  shared::list::flush_list(out, pending);
  return {};
}

// Walks the tree in document order and appends blocks as it goes; groups are flattened by
// recursion. The first error stops the walk, and blocks already added stay in out.
Status parse_shapes(const xml::Element& container, const SlideCtx& ctx, Blocks& out) {
  static const std::vector<std::string_view> kUnderstood = {kP, kA, kR, shared::mc::kMcNs};
  for (const xml::Element* c : container.child_elems()) {
    if (c->is(shared::mc::kMcNs, "AlternateContent")) {
      // Only the chosen branch is read, as if its shapes stood directly in the container, so
      // alternative versions of one shape do not both appear. With no suitable branch the element
      // is skipped.
      if (const xml::Element* branch = shared::mc::alternate_branch(*c, kUnderstood))
        if (auto st = parse_shapes(*branch, ctx, out); !st) return st;
      continue;
    }
    if (!c->in(kP)) continue;
    Status st;
    if (c->name == "grpSp") st = parse_shapes(*c, ctx, out);
    else if (c->name == "graphicFrame") st = parse_graphic_frame(*c, ctx, out);
    else if (c->name == "pic") st = picture(*c, ctx, out);
    else if (c->name == "sp" || c->name == "cxnSp") st = text_shape(*c, ctx, out);
    if (!st) return st;
  }
  return {};
}

}  // namespace dozavu::formats::pptx
