// Paragraph kinds (heading, list item, body) and the run-by-run walk into inlines.
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/formats/docx/content.hpp"
#include "dozavu/shared/mc.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::docx::content {

namespace {

constexpr std::string_view kTarget = "dozavu::formats::docx::content";
constexpr std::string_view kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

// Toggle properties cancel in pairs: bold document defaults under a style that also yields bold
// give true ^ true, so false. Fields of `base` other than these three pass through unchanged.
mi::TextStyle xor_toggles(mi::TextStyle base, const styles::RunToggles& t) {
  base.bold ^= t.bold;
  base.italic ^= t.italic;
  base.strike ^= t.strike;
  return base;
}

// Strips only the four characters that XML counts as white space, so a no-break space at either
// end survives. The result is a view into the caller's buffer, which must outlive it.
std::string_view trim_xml_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Passed to `alternate_branch` both among paragraph children and inside runs, so the two levels
// choose by the same set. The list is built on the first call and then shared.
const std::vector<std::string_view>& understood_namespaces() {
  static const std::vector<std::string_view> list = {
      kW,
      "http://schemas.openxmlformats.org/drawingml/2006/main",
      "http://schemas.openxmlformats.org/drawingml/2006/picture",
      "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
      shared::mc::kMcNs,
      "http://schemas.openxmlformats.org/drawingml/2006/chart",
      "http://schemas.openxmlformats.org/drawingml/2006/diagram",
      "urn:schemas-microsoft-com:vml",
      "urn:schemas-microsoft-com:office:office",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
      "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
  };
  return list;
}

// Const because only the sink behind the `assets` pointer changes, so code that holds a const Ctx
// can still register assets.
Result<model::asset::AssetId> Ctx::add_asset(std::string media_type, std::string key, std::string_view bytes) const {
  return assets->add(std::move(media_type), std::move(key), bytes);
}

// Settles the paragraph's kind before walking the runs, because the walker needs the toggles
// inherited from the style. A numbered paragraph advances the shared counters as a side effect, so
// call this once per paragraph and in document order. A basedOn cycle met in a style lookup comes
// back as an error.
Result<Paragraph> parse_paragraph(const xml::Element& p, const Ctx& ctx) {
  using styles::HeadingDecision;
  const xml::Element* ppr = p.find(kW, "pPr");
  if (ppr && ppr->child_elems().empty()) ppr = nullptr;

  std::optional<std::string> style;
  HeadingDecision heading;
  bool numbered = false;
  uint64_t num_id = 0, level = 0, ordinal = 0;
  model::list::MarkerKind kind = model::list::MarkerKind::Bullet;
  std::optional<std::string> label;

  if (ppr) {
    if (const xml::Element* ps = ppr->find(kW, "pStyle"))
      if (auto v = ps->attr(kW, "val")) style = std::string(*v);
    // A direct outline level beats the style's. Stored values count from 0, so 0 gives heading
    // level 1 and 8 gives 9, while 9 to 255 say outright that this is no heading. An unreadable
    // value leaves the decision to the style.
    if (const xml::Element* ol = ppr->find(kW, "outlineLvl"))
      if (auto v = read_unsigned(ol->attr(kW, "val"), 8))
        heading = *v < 9 ? HeadingDecision{HeadingDecision::Kind::Heading, static_cast<uint8_t>(*v + 1)}
                         : HeadingDecision{HeadingDecision::Kind::NotHeading, 0};
    if (style) {
      // Asked even when the outline level has already decided, so a basedOn cycle is reported
      // either way.
      auto h = ctx.styles->heading_level(*style);
      if (!h) return std::move(h).error();
      if (heading.kind == HeadingDecision::Kind::Undecided) heading = *h;
    }

    std::optional<uint64_t> direct_num, direct_ilvl;
    if (const xml::Element* np = ppr->find(kW, "numPr")) {
      if (const xml::Element* n = np->find(kW, "numId")) direct_num = read_unsigned(n->attr(kW, "val"), 64);
      if (const xml::Element* l = np->find(kW, "ilvl")) direct_ilvl = read_unsigned(l->attr(kW, "val"), 64);
    }
    // A direct numId of 0 still counts as an answer: it keeps the style from being asked, and the
    // test for 0 below then drops it. That is how a paragraph switches off numbering that its
    // style would give.
    std::optional<uint64_t> id = direct_num;
    if (!id && style) {
      auto s = ctx.styles->style_num_pr(*style);
      if (!s) return std::move(s).error();
      id = *s;
    }
    if (id && *id != 0) {
      auto inst = ctx.numbering->find(*id);
      if (inst == ctx.numbering->end()) {
        core::log::debug(kTarget, "paragraph references undefined numbering instance " + std::to_string(*id));
      } else {
        uint64_t lvl = 0;
        // A direct ilvl wins even where the numId came from the style. Failing that, the level
        // that the instance ties to the style or an ancestor applies, and then 0.
        if (direct_ilvl) {
          lvl = *direct_ilvl;
        } else if (style) {
          auto sl = ctx.styles->style_numbering_level(*style, inst->second, *id);
          if (!sl) return std::move(sl).error();
          lvl = sl->value_or(0);
        }
        // The instance holds nine levels, so the index stops at 8. An ilvl of 12 uses the
        // definition and counter of level 8, while a list item still records 12.
        const uint8_t L = static_cast<uint8_t>(std::min<uint64_t>(lvl, 8));
        // A level without a kind is not a list level: the paragraph stays unnumbered and no
        // counter moves.
        if (auto k = inst->second.levels[L].kind) {
          numbered = true;
          num_id = *id;
          level = lvl;
          kind = *k;
          // `next` requires a numbered kind, so bullets skip it and keep ordinal 0 and no label.
          if (*k != model::list::MarkerKind::Bullet) {
            auto next = ctx.counters->next(*id, L, inst->second);
            ordinal = next.ordinal;
            label = std::move(next.label);
          }
        }
      }
    }
  }

  const auto& d = ctx.styles->doc_defaults();
  mi::TextStyle toggles{d.bold, d.italic, d.strike, false};
  if (style) {
    auto t = ctx.styles->run_toggles(*style);
    if (!t) return std::move(t).error();
    toggles = xor_toggles(toggles, *t);
  }

  Paragraph out;
  // Heading wins over list item. The counters have already advanced by now, so a numbered heading
  // uses up its number just as an item would.
  if (heading.kind == HeadingDecision::Kind::Heading) {
    ParaKind::Heading h{heading.level, std::nullopt, toggles};
    // The number survives only as label text, built from kind and ordinal when the counters gave
    // no label. The space parts it from the heading's words. A bullet on a heading is dropped.
    if (numbered && kind != model::list::MarkerKind::Bullet)
      h.label = label.value_or(model::list::label(kind, ordinal)) + " ";
    out.kind.v = std::move(h);
  } else if (numbered) {
    out.kind.v = ParaKind::Item{std::move(label), num_id, kind, level, ordinal};
  } else {
    out.kind.v = ParaKind::Body{};
  }
  InlineWalker walker(ctx, toggles);
  if (auto st = walker.walk(p); !st) return std::move(st).error();
  out.pieces = std::move(walker).finish();
  return out;
}

// Handles the children of a paragraph or of a wrapper inside it. Names not listed here are passed
// over with their content, which keeps `del` and `moveFrom` text out, while `ins` and `moveTo` are
// walked as if the wrapper were not there.
Status InlineWalker::walk(const xml::Element& element) {
  for (const auto& node : element.children) {
    const xml::Element* e = node.element();
    if (!e) continue;
    if (e->is(shared::mc::kMcNs, "AlternateContent")) {
      // The chosen branch is walked as though its children stood here. With no branch, the element
      // adds nothing.
      if (const xml::Element* b = shared::mc::alternate_branch(*e, understood_namespaces()))
        if (auto st = walk(*b); !st) return st;
      continue;
    }
    if (!e->in(kW)) continue;
    const std::string& n = e->name;
    if (n == "r") {
      mi::TextStyle style = toggles_;
      if (const xml::Element* rpr = e->find(kW, "rPr")) {
        styles::RunToggles rs;
        if (const xml::Element* rst = rpr->find(kW, "rStyle"))
          if (auto v = rst->attr(kW, "val")) {
            auto t = ctx_.styles->run_toggles(*v);
            if (!t) return std::move(t).error();
            rs = *t;
          }
        auto delta = styles::rpr_delta(*rpr);
        // A property on the run itself is final, while a character style only toggles. Under a
        // bold paragraph style, a bold rStyle gives true != true, so plain text; a direct `b` that
        // is on gives bold whatever the styles say.
        style.bold = delta.bold ? *delta.bold : (rs.bold != toggles_.bold);
        style.italic = delta.italic ? *delta.italic : (rs.italic != toggles_.italic);
        style.strike = delta.strike ? *delta.strike : (rs.strike != toggles_.strike);
      }
      if (auto st = walk_run_content(*e, style); !st) return st;
    } else if (n == "ins" || n == "bdo" || n == "dir" || n == "moveTo" || n == "smartTag" || n == "customXml") {
      if (auto st = walk(*e); !st) return st;
    } else if (n == "sdt") {
      // Only the content child is walked, so the control's properties never reach the text.
      if (const xml::Element* c = e->find(kW, "sdtContent"))
        if (auto st = walk(*c); !st) return st;
    } else if (n == "hyperlink") {
      std::optional<mi::LinkTarget> target;
      if (auto id = e->attr_qualified(kR, "id"))
        if (auto rel = ctx_.rels->get(*id)) target = shared::fields::classify_rel_target(rel->external, rel->target);
      // The anchor counts only when the relationship id is missing or yielded no target.
      if (!target)
        if (auto a = e->attr(kW, "anchor")) target = mi::LinkTarget{mi::LinkTarget::Kind::Internal, std::string(*a)};
      // A separate walker gathers the content so that it can be wrapped whole. A link holds only
      // inlines, so blocks found inside are split off and follow it: text, text box, text becomes
      // one link with both texts, then the box.
      InlineWalker inner(ctx_, toggles_);
      if (auto st = inner.walk(*e); !st) return st;
      auto [inlines, blocks] = split_pieces(std::move(inner).finish());
      if (target) {
        push(mi::Inline{mi::Link{std::move(*target), std::move(inlines)}});
      } else {
        // A link without a target still keeps its text, as plain inlines.
        for (auto& i : inlines) push(std::move(i));
      }
      push_blocks(std::move(blocks));
    } else if (n == "fldSimple") {
      std::string instruction(e->attr(kW, "instr").value_or(""));
      InlineWalker inner(ctx_, toggles_);
      if (auto st = inner.walk(*e); !st) return st;
      auto [inlines, blocks] = split_pieces(std::move(inner).finish());
      // A simple field has its instruction in an attribute and its result as children, so both are
      // complete here and the begin, separate and end tracking is not needed.
      push_field_result(instruction, std::move(inlines));
      push_blocks(std::move(blocks));
    } else if (n == "bookmarkStart") {
      // Word uses `_GoBack` to remember the last editing position, so it is no anchor that a link
      // would want.
      if (auto name = e->attr(kW, "name"); name && *name != "_GoBack") push(mi::Inline{mi::Anchor{std::string(*name)}});
    }
  }
  return {};
}

// `style` is fixed for the whole run, but field state lives in the walker, because the begin,
// separate and end marks of one field usually sit in different runs.
Status InlineWalker::walk_run_content(const xml::Element& run, const mi::TextStyle& style) {
  for (const auto& node : run.children) {
    const xml::Element* e = node.element();
    if (!e) continue;
    if (e->is(shared::mc::kMcNs, "AlternateContent")) {
      if (const xml::Element* b = shared::mc::alternate_branch(*e, understood_namespaces()))
        if (auto st = walk_run_content(*b, style); !st) return st;
      continue;
    }
    if (!e->in(kW)) continue;
    const std::string& n = e->name;
    if (n == "t") {
      std::string raw = e->text();
      std::string_view text = raw;
      // Outer white space counts only under "preserve". A missing attribute compares unequal too,
      // so its text is trimmed.
      if (e->attr_qualified(kXmlNs, "space") != std::optional<std::string_view>("preserve")) text = trim_xml_ws(text);
      std::string clean = shared::text::clean_text(text);
      if (!clean.empty()) push(mi::text(std::move(clean), style));
    } else if (n == "br" || n == "cr") {
      push(mi::Inline{mi::LineBreak{}});
    } else if (n == "tab" || n == "ptab") {
      push(mi::text(" "));
    } else if (n == "drawing" || n == "pict" || n == "object") {
      if (auto st = walk_drawing(*e); !st) return st;
    } else if (n == "fldChar") {
      auto type = e->attr(kW, "fldCharType");
      if (!type) continue;
      if (*type == "begin") {
        fields_.begin();
      } else if (*type == "separate") {
        fields_.separate();
      } else if (*type == "end") {
        // A stray end mark is ignored. The finished field's inlines go back through `push`, so if
        // an outer field is still open they become part of it.
        if (fields_.open())
          for (auto& i : fields_.end()) push(std::move(i));
      }
    } else if (n == "instrText") {
      // Instruction text outside an open field is dropped and never shown as content.
      if (fields_.open()) fields_.instruction(e->text());
    } else if (n == "footnoteReference" || n == "endnoteReference") {
      // The prefix keeps the two id ranges apart: footnote 2 becomes "fn2" and endnote 2 becomes
      // "en2".
      if (auto id = e->attr(kW, "id"))
        push(mi::Inline{mi::NoteRef{(n == "footnoteReference" ? "fn" : "en") + std::string(*id)}});
    }
  }
  return {};
}

// Routes an inline by field state. Inside an open field it is dropped until the result part
// begins, then goes to the field; with no field open it joins the current inlines.
void InlineWalker::push(mi::Inline inline_) {
  if (fields_.open()) {
    if (fields_.in_result()) (void)fields_.add(std::move(inline_));
    return;
  }
  current_.push_back(std::move(inline_));
}

// Cuts the inline piece here so that text, box, text stays in order as three pieces. An empty list
// returns first, so it does not split the text.
void InlineWalker::push_blocks(Blocks blocks) {
  if (blocks.empty()) return;
  if (!current_.empty()) pieces_.push_back(Piece{std::move(current_)});
  // A moved-from vector has unspecified content, so it is cleared before reuse.
  current_.clear();
  pieces_.push_back(Piece{std::move(blocks)});
}

void InlineWalker::push_field_result(std::string_view instruction, Inlines inlines) {
  for (auto& i : shared::fields::field_result(instruction, std::move(inlines))) push(std::move(i));
}

// Callable only on an rvalue, since it moves the pieces out and leaves the walker spent. Fields
// that never met their end mark hand over what they hold here, or their content would be lost.
std::vector<Piece> InlineWalker::finish() && {
  for (auto& i : fields_.close_unfinished()) current_.push_back(std::move(i));
  if (!current_.empty()) pieces_.push_back(Piece{std::move(current_)});
  return std::move(pieces_);
}

// Keeps the order within inlines and within blocks, but gives up how the two were interleaved.
std::pair<Inlines, Blocks> split_pieces(std::vector<Piece> pieces) {
  std::pair<Inlines, Blocks> out;
  for (auto& p : pieces) {
    if (auto* in = std::get_if<Inlines>(&p.v)) {
      for (auto& i : *in) out.first.push_back(std::move(i));
    } else {
      for (auto& b : std::get<Blocks>(p.v)) out.second.push_back(std::move(b));
    }
  }
  return out;
}

// Finds text box contents below `element` in document order. It does not look inside a box it has
// found, so boxes nested in one are not listed separately.
void collect_text_boxes(const xml::Element& element, std::vector<const xml::Element*>& out) {
  // Explicit stack: drawings can be deeply nested groups.
  std::vector<const xml::Element*> stack;
  auto push_children = [&](const xml::Element& e) {
    auto kids = e.child_elems();
    // Pushed in reverse so that the first child is popped first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  };
  push_children(element);
  while (!stack.empty()) {
    const xml::Element* e = stack.back();
    stack.pop_back();
    // Fallback usually repeats the drawing of its sibling Choice in older markup, so visiting both
    // would list the same box twice.
    if (e->is(shared::mc::kMcNs, "Fallback")) continue;
    if (e->is(kW, "txbxContent")) {
      out.push_back(e);
      continue;
    }
    push_children(*e);
  }
}

}  // namespace dozavu::formats::docx::content
