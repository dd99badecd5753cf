/*
 * Turns OpenDocument XML into model blocks and inlines by recursive descent. Each child of a
 * container goes to one block dispatcher, which hands it on to the paragraph, heading, list or
 * table code or descends into it, while inline content is walked with the emphasis currently in
 * force. Blocks met inside inline content, such as those of a text box, gather in a separate
 * `extra` vector and are put out after the paragraph or heading that held them. Notes, heading
 * counters and list numbers live in the shared Ctx and change as elements are read, so elements
 * must be visited once and in document order. The first error ends the walk and is passed up.
 */
#include "dozavu/formats/odf/text.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/odf/table.hpp"
#include "dozavu/package/path.hpp"
#include "dozavu/shared/list.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::odf::text {

namespace {
constexpr std::string_view kTarget = "dozavu::formats::odf::text";
// Upper limit for a heading's start-value; a larger one is lowered to this.
constexpr uint64_t kMaxStart = 4'294'967'295ULL;
namespace in = model::inline_;
using styles::parse_number;

// Numbers come from the document, so a sum past the range stays at UINT64_MAX instead of wrapping
// round to a small number.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The casts are needed because std::isspace is undefined for negative char values, which UTF-8
// bytes can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A field unset in `d` leaves the outer value standing, so an italic span inside a bold one ends
// up both bold and italic.
void merge(StyleDelta& into, const StyleDelta& d) {
  if (d.bold) into.bold = d.bold;
  if (d.italic) into.italic = d.italic;
  if (d.strike) into.strike = d.strike;
  if (d.code) into.code = d.code;
}

Result<StyleDelta> paragraph_base(const Ctx& ctx, const xml::Element& e) {
  return ctx.styles->delta("paragraph", e.attr(kText, "style-name"));
}

// The paragraph's own style is the starting emphasis; spans inside are merged on top of it by
// walk_inlines.
Status parse_inline_content(const xml::Element& e, Ctx& ctx, Inlines& ins, Blocks& extra) {
  auto base = paragraph_base(ctx, e);
  if (!base) return std::move(base).error();
  return walk_inlines(e, ctx, *base, ins, extra);
}

// The children are walked before the target is looked at, so the link's text is kept even when no
// link can be made of it.
Status walk_link(const xml::Element& a, Ctx& ctx, const StyleDelta& delta, Inlines& out, Blocks& extra) {
  Inlines children;
  if (auto st = walk_inlines(a, ctx, delta, children, extra); !st) return st;
  // Moves the children out without a link around them. It empties `children`, so every use returns
  // at once.
  auto append_plain = [&] {
    for (auto& c : children) out.push_back(std::move(c));
    return Status{};
  };
  std::string_view href = a.attr(kXlink, "href").value_or("");
  if (href.empty()) return append_plain();
  in::LinkTarget target;
  if (href.starts_with('#')) {
    std::string_view t = href.substr(1);
    // Drops what follows a bar: "#intro|outline" gives "intro". Without a bar, find returns npos
    // and the whole name stays. A bare "#" leaves nothing to point at, so only the children are
    // kept.
    t = t.substr(0, t.find('|'));
    if (t.empty()) return append_plain();
    target = {in::LinkTarget::Kind::Internal, std::string(t)};
  } else {
    target = {shared::uri::is_absolute_uri(href) ? in::LinkTarget::Kind::Url : in::LinkTarget::Kind::Relative,
              std::string(href)};
  }
  // A link whose children all count as empty is not built, but the children themselves are still
  // passed on.
  bool all_empty = true;
  for (const auto& c : children) all_empty = all_empty && in::inlines_are_empty({c});
  if (all_empty) return append_plain();
  out.push_back({in::Link{std::move(target), std::move(children)}});
  return {};
}

// The note's body goes to ctx.notes and only a reference stays in the running text; the shared id
// ties the two together.
Status walk_note(const xml::Element& note, Ctx& ctx, Inlines& out) {
  std::string id;
  if (auto v = note.attr(kText, "id")) id = std::string(*v);
  else id = "odt" + std::to_string(ctx.notes.size());
  model::Note n;
  n.id = id;
  // Any class other than "endnote", or none at all, makes a footnote.
  n.kind = note.attr(kText, "note-class") == std::optional<std::string_view>("endnote") ? model::NoteKind::Endnote
                                                                                         : model::NoteKind::Footnote;
  if (const xml::Element* body = note.find(kText, "note-body")) {
    auto blocks = parse_container(*body, ctx);
    if (!blocks) return std::move(blocks).error();
    n.blocks = std::move(*blocks);
  }
  ctx.notes.push_back(std::move(n));
  out.push_back({in::NoteRef{std::move(id)}});
  return {};
}

// The label of a number under `pattern`, levels read through `kind_of` and `value_of`; the
// plain label when the pattern gives nothing different.
std::optional<std::string> pattern_label(const styles::ListLevels& levels, size_t index, uint64_t number,
                                         const std::function<uint64_t(uint8_t)>& value_of) {
  // A pattern may refer to a level beyond the last one, so the callback clamps `j` before it
  // indexes the levels.
  return shared::numbering::composite_label(
      levels[index].pattern(index), levels[index].kind, number, styles::kLevels - 1,
      [&](uint8_t j) { return levels[std::min<size_t>(j, styles::kLevels - 1)].kind; }, value_of);
}

// `counters` holds one number per enclosing item, outermost first, ending with this item's own.
// With {2, 3}, level 0 reads 2 and level 1 reads 3; a level beyond them reads its start value.
// Items nested deeper than the last level use the last level's format.
std::optional<std::string> item_label(const Ctx& ctx, const std::optional<std::string>& style, uint64_t depth,
                                      uint64_t number, const std::vector<uint64_t>& counters) {
  if (!style) return std::nullopt;
  const styles::ListLevels* levels = ctx.styles->list_levels(*style);
  const size_t index = std::min<uint64_t>(depth, styles::kLevels - 1);
  if (!levels || (*levels)[index].kind == model::list::MarkerKind::Bullet) return std::nullopt;
  return pattern_label(*levels, index, number, [&](uint8_t j) {
    const size_t k = std::min<size_t>(j, styles::kLevels - 1);
    return k < counters.size() ? counters[k] : (*levels)[k].start;
  });
}

// A heading without content makes no block and does not advance the outline numbering, but blocks
// found inside it are still put out.
Status parse_heading(const xml::Element& h, Ctx& ctx, Blocks& out) {
  Inlines ins;
  Blocks extra;
  if (auto st = parse_inline_content(h, ctx, ins, extra); !st) return st;
  if (!in::inlines_are_empty(ins)) {
    // A missing, unreadable or too large level counts as 1. The limit of 255 protects the
    // narrowing to uint8_t below, where 300 would become 44.
    uint64_t level = 1;
    if (auto v = h.attr(kText, "outline-level"))
      if (auto n = parse_number(*v); n && *n <= 255) level = *n;
    auto base = paragraph_base(ctx, h);
    if (!base) return std::move(base).error();
    shared::delta::rebase_emphasis(ins, base->resolve());
    model::block::Heading heading;
    heading.level = static_cast<uint8_t>(level);
    // Taken before the number label is inserted, so a heading shown as "1.2 Scope" has the anchor
    // text "Scope".
    heading.anchor = in::inlines_to_plain_text(ins);
    if (auto label = heading_label(h, level, ctx)) ins.insert(ins.begin(), in::text(std::move(*label)));
    heading.inlines = std::move(ins);
    out.push_back(model::block::Block{std::move(heading)});
  }
  for (auto& b : extra) out.push_back(std::move(b));
  return {};
}
}  // namespace

// Must be called just once per numbered heading, since each call advances the counters. The early
// returns come before any counting, so unnumbered headings leave the sequence as it was.
std::optional<std::string> heading_label(const xml::Element& h, uint64_t level, Ctx& ctx) {
  const auto& outline = ctx.styles->outline();
  if (!outline) return std::nullopt;
  // Level 0 is treated as 1, and levels past the last one share the last slot.
  const size_t i = std::min<uint64_t>(std::max<uint64_t>(level, 1), styles::kLevels) - 1;
  const styles::ListLevel& lvl = (*outline)[i];
  if (lvl.kind == model::list::MarkerKind::Bullet) return std::nullopt;
  if (h.attr(kText, "is-list-header") == std::optional<std::string_view>("true")) return std::nullopt;
  // An explicit start-value wins. Otherwise the number goes on from the last heading of this
  // level, unless none has been seen since a higher-level heading or a restart is asked for; then
  // the level's start applies.
  uint64_t number = lvl.start;
  if (auto v = h.attr(kText, "start-value"); v && parse_number(*v)) {
    number = std::min(*parse_number(*v), kMaxStart);
  } else if (ctx.heading_seen[i] && h.attr(kText, "restart-numbering") != std::optional<std::string_view>("true")) {
    number = sat_add(ctx.heading_counters[i], 1);
  }
  ctx.heading_counters[i] = number;
  ctx.heading_seen[i] = true;
  // A heading ends the sequences below it. With all starts at 1, headings of levels 1, 2, 2, 1, 2
  // get the numbers 1, 1, 2, 2, 1.
  if (level <= 9)
    for (size_t j = i + 1; j < styles::kLevels; ++j) ctx.heading_seen[j] = false;
  auto label = pattern_label(*outline, i, number, [&](uint8_t j) {
    const size_t k = std::min<size_t>(j, styles::kLevels - 1);
    // A skipped level shows its start value, which is not stored, so the first real heading of
    // that level still gets that same number.
    return ctx.heading_seen[k] ? ctx.heading_counters[k] : (*outline)[k].start;
  });
  return label.value_or(model::list::label(lvl.kind, number)) + " ";
}

Status walk_frame(const xml::Element& frame, Ctx& ctx, Inlines& out, Blocks& extra) {
  // A text box takes precedence over any image in the frame, and its blocks cannot stand among
  // inlines, so they go to `extra`.
  if (const xml::Element* box = frame.find(kDraw, "text-box")) {
    auto blocks = parse_container(*box, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) extra.push_back(std::move(b));
    return {};
  }
  std::string alt;
  if (const xml::Element* t = frame.first_descendant(kSvg, "title")) alt = t->text();
  else if (const xml::Element* d = frame.first_descendant(kSvg, "desc")) alt = d->text();
  alt = shared::text::clean_text(trim(alt));
  const xml::Element* image = frame.first_descendant(kDraw, "image");
  std::string_view href = image ? image->attr(kXlink, "href").value_or("") : "";
  // An absolute address is kept as a reference; nothing is read from the package for it.
  if (!href.empty() && shared::uri::is_absolute_uri(href)) {
    out.push_back({in::Image{alt, in::ImageSource{in::ImageSource::Kind::Url, std::string(href), 0}}});
    return {};
  }
  // A path that does not resolve or a part that is absent only logs a warning and falls through to
  // the alternative text. A failure to read the part or to store the asset ends the conversion
  // with an error.
  if (!href.empty()) {
    auto resolved = package::path::resolve("content.xml", href);
    if (!resolved) {
      core::log::warn(kTarget, "skipping unresolvable image reference " + core::text::debug_quoted(href) + ": " +
                                   resolved.error().display());
    } else {
      auto bytes = ctx.package->optional_part(resolved->path);
      if (!bytes) return std::move(bytes).error();
      if (*bytes) {
        auto id = ctx.assets->add(shared::assets::media_type_for(resolved->path), resolved->path, ***bytes);
        if (!id) return std::move(id).error();
        out.push_back({in::Image{alt, in::ImageSource{in::ImageSource::Kind::Asset, {}, *id}}});
        return {};
      }
      core::log::warn(kTarget, "image part " + resolved->path + " is missing");
    }
  }
  // With no usable image, the alternative text survives as an image without a source; a frame
  // lacking both adds nothing.
  if (!alt.empty()) out.push_back({in::Image{alt, std::nullopt}});
  return {};
}

// `delta` is the emphasis in force for text directly inside `e`.
Status walk_inlines(const xml::Element& e, Ctx& ctx, const StyleDelta& delta, Inlines& out, Blocks& extra) {
  for (const xml::Node& node : e.children) {
    if (const std::string* t = node.text()) {
      std::string s = shared::text::collapse_ws(shared::text::clean_text(*t));
      if (!s.empty()) out.push_back(in::text(std::move(s), delta.resolve()));
      continue;
    }
    const xml::Element* c = node.element();
    if (!c) continue;
    if (c->in(kText)) {
      if (c->name == "s") {
        // A missing or unreadable count means one space. The limit of 20 keeps a huge count from
        // inflating the output: 500 gives 20 spaces.
        uint64_t n = 1;
        if (auto v = c->attr(kText, "c")) n = std::min<uint64_t>(parse_number(*v).value_or(1), 20);
        out.push_back(in::text(std::string(n, ' ')));
        continue;
      }
      if (c->name == "tab") {
        out.push_back(in::text(" "));
        continue;
      }
      if (c->name == "line-break") {
        out.push_back({in::LineBreak{}});
        continue;
      }
      if (c->name == "span") {
        // Merged into a copy, so text after the span has the outer emphasis again.
        StyleDelta merged = delta;
        if (auto name = c->attr(kText, "style-name")) {
          auto span = ctx.styles->delta("text", *name);
          if (!span) return std::move(span).error();
          merge(merged, *span);
        }
        if (auto st = walk_inlines(*c, ctx, merged, out, extra); !st) return st;
        continue;
      }
      if (c->name == "a") {
        if (auto st = walk_link(*c, ctx, delta, out, extra); !st) return st;
        continue;
      }
      if (c->name == "note") {
        if (auto st = walk_note(*c, ctx, out); !st) return st;
        continue;
      }
      if (c->name == "bookmark" || c->name == "bookmark-start") {
        if (auto n = c->attr(kText, "name")) out.push_back({in::Anchor{std::string(*n)}});
        continue;
      }
      // Tracked changes hold deleted text, which the descent at the end of the loop would
      // otherwise put back into the paragraph.
      if (c->name == "tracked-changes" || c->name == "soft-page-break") continue;
    }
    // Skipped for the same reason: a comment's body would end up in the running text.
    if (c->is(kOffice, "annotation")) continue;
    if (c->is(kDraw, "frame")) {
      if (auto st = walk_frame(*c, ctx, out, extra); !st) return st;
      continue;
    }
    // Any other element is transparent: its text is kept with the current emphasis.
    if (auto st = walk_inlines(*c, ctx, delta, out, extra); !st) return st;
  }
  return {};
}

Result<Blocks> parse_list(const xml::Element& list, Ctx& ctx, uint64_t depth, std::optional<std::string> inherited,
                          const std::vector<uint64_t>& counters) {
  // A nested list without a style of its own takes that of the list around it.
  std::optional<std::string> style = inherited;
  if (auto v = list.attr(kText, "style-name")) style = std::string(*v);
  const std::string style_key = style.value_or("");
  const styles::ListLevel level = ctx.styles->list_level(style_key, depth);
  const bool numbered = level.kind != model::list::MarkerKind::Bullet;
  uint64_t first = level.start;
  if (numbered) {
    // A continue-list id takes precedence over continue-numbering. If the id is not known, the
    // level's own start stands and continue-numbering is not consulted.
    if (auto id = list.attr(kText, "continue-list")) {
      if (auto it = ctx.list_ids.find(std::string(*id)); it != ctx.list_ids.end()) first = it->second;
    } else if (list.attr(kText, "continue-numbering") == std::optional<std::string_view>("true")) {
      if (auto it = ctx.list_continuations.find({style_key, depth}); it != ctx.list_continuations.end())
        first = it->second;
    }
  }
  Blocks out;
  model::list::List current;
  current.start = first;
  current.kind = level.kind;
  uint64_t next = first;
  // Puts out the list built so far, if it has items, and begins another at `start`. One list has a
  // single start number, so each jump in numbering needs a new list.
  auto close = [&](uint64_t start) {
    if (!current.items.empty()) out.push_back(model::block::Block{std::move(current)});
    current = model::list::List{};
    current.start = start;
    current.kind = level.kind;
  };
  for (const xml::Element* item : list.child_elems()) {
    const bool is_item = item->is(kText, "list-item");
    if (!is_item && !item->is(kText, "list-header")) continue;
    if (is_item && numbered)
      if (auto v = item->attr(kText, "start-value"))
        if (auto s = styles::parse_start(*v)) {
          // On a first item the value just moves the start. Later it splits the list: two items
          // from 1, then a start-value of 7, give one list starting at 1 and another at 7.
          if (current.items.empty()) current.start = *s;
          else close(*s);
        }
    const uint64_t number = sat_add(current.start, current.items.size());
    // A copy for each item, so lists nested in it see its number and the next item begins from the
    // outer counters again.
    std::vector<uint64_t> item_counters = counters;
    item_counters.push_back(number);
    Blocks blocks;
    for (const xml::Element* c : item->child_elems()) {
      if (c->is(kText, "list")) {
        auto nested = parse_list(*c, ctx, depth + 1, style, item_counters);
        if (!nested) return std::move(nested).error();
        for (auto& b : *nested) blocks.push_back(std::move(b));
      } else if (auto st = parse_block_elem(*c, ctx, blocks); !st) {
        return std::move(st).error();
      }
    }
    if (is_item) {
      model::list::ListItem li;
      li.blocks = std::move(blocks);
      li.label = item_label(ctx, style, depth, number, item_counters);
      current.items.push_back(std::move(li));
      next = sat_add(current.start, current.items.size());
    } else {
      // Header content is not an item, so it stands between two lists. After items 1 and 2, the
      // header's blocks follow and the next list starts at 3.
      close(next);
      for (auto& b : blocks) out.push_back(std::move(b));
    }
  }
  close(next);
  // Stores the number after the last item for later lists to continue from: three items from 1
  // store 4. A list that put nothing out leaves earlier entries alone.
  if (numbered && !out.empty()) {
    ctx.list_continuations[{style_key, depth}] = next;
    if (auto id = list.attr(kXml, "id")) ctx.list_ids[std::string(*id)] = next;
  }
  return out;
}

Status parse_block_elem(const xml::Element& e, Ctx& ctx, Blocks& out) {
  if (e.is(kTable, "table")) {
    auto blocks = table::parse_table(e, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) out.push_back(std::move(b));
    return {};
  }
  if (!e.in(kText)) return {};
  if (e.name == "p") {
    Inlines ins;
    Blocks extra;
    if (auto st = parse_inline_content(e, ctx, ins, extra); !st) return st;
    // Unlike a heading, an empty paragraph is still put out.
    out.push_back(model::block::paragraph(std::move(ins)));
    for (auto& b : extra) out.push_back(std::move(b));
    return {};
  }
  if (e.name == "h") return parse_heading(e, ctx, out);
  if (e.name == "list") {
    // A list reached this way starts afresh at depth 0, even within a section inside a list item;
    // only a list directly under an item inherits style and counters.
    auto blocks = parse_list(e, ctx, 0, std::nullopt, {});
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) out.push_back(std::move(b));
    return {};
  }
  static constexpr std::string_view kContainers[] = {"section", "index-body", "index-title", "bibliography",
                                                     "table-of-content", "alphabetical-index", "illustration-index"};
  // These elements leave no trace of their own; their content joins the surrounding blocks.
  if (std::find(std::begin(kContainers), std::end(kContainers), e.name) != std::end(kContainers)) {
    auto blocks = parse_container(e, ctx);
    if (!blocks) return std::move(blocks).error();
    for (auto& b : *blocks) out.push_back(std::move(b));
  }
  return {};
}

// Text directly between block elements is ignored. On an error the blocks gathered so far are
// dropped, but changes already made to `ctx` remain.
Result<Blocks> parse_container(const xml::Element& e, Ctx& ctx) {
  Blocks out;
  for (const xml::Node& n : e.children)
    if (const xml::Element* c = n.element())
      if (auto st = parse_block_elem(*c, ctx, out); !st) return std::move(st).error();
  return out;
}

}  // namespace dozavu::formats::odf::text
