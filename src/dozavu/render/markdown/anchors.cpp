// Heading slugs as a GitHub-style viewer forms them, and the map from bookmark names to the
// slug an internal link must use.
#include <utf8proc.h>

#include <functional>

#include "core/unicode.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu::render::markdown::anchors {

namespace {
namespace m = dozavu::model;

// Decides for characters outside ASCII; gfm_slug tests ASCII itself. Letters and numbers pass by
// category, while combining marks and connector punctuation pass only if they fall in the fixed
// ranges below.
bool keeps(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: break;
  }
  auto in = [c](char32_t a, char32_t b) { return c >= a && c <= b; };
  return in(0x300, 0x36F) || in(0x483, 0x489) || in(0x900, 0x903) || in(0x93A, 0x94F) || in(0x951, 0x957) ||
         in(0x962, 0x963) || in(0x1AB0, 0x1AFF) || in(0x1DC0, 0x1DFF) || in(0x20D0, 0x20FF) || in(0xFE20, 0xFE2F) ||
         c == '_' || c == 0x203F || c == 0x2040 || c == 0x2054 || c == 0xFE33 || c == 0xFE34 ||
         in(0xFE4D, 0xFE4F) || c == 0xFF3F;
}

using BlockFn = std::function<void(const std::vector<m::inline_::Inline>&, bool heading, const m::block::Block&)>;

// Depth-first walk of the inlines of every heading and paragraph.
void walk(const std::vector<m::block::Block>& blocks, const BlockFn& fn) {
  // Containers are entered where they stand, so fn sees headings and paragraphs in document order.
  // Table slots that hold no Cell, and other kinds of block, are passed over.
  for (const auto& b : blocks) {
    if (auto* h = std::get_if<m::block::Heading>(&b.v)) fn(h->inlines, true, b);
    else if (auto* p = std::get_if<m::block::Paragraph>(&b.v)) fn(p->inlines, false, b);
    else if (auto* l = std::get_if<m::list::List>(&b.v)) {
      for (const auto& item : l->items) walk(item.blocks, fn);
    } else if (auto* t = std::get_if<m::table::Table>(&b.v)) {
      for (const auto& row : t->rows)
        for (const auto& slot : row)
          if (auto* c = std::get_if<m::table::Cell>(&slot)) walk(c->blocks, fn);
    } else if (auto* q = std::get_if<m::block::Quote>(&b.v)) {
      walk(q->blocks, fn);
    }
  }
}

void for_each_link_target(const std::vector<m::inline_::Inline>& inlines, std::unordered_set<std::string>& out) {
  for (const auto& in : inlines)
    if (auto* l = std::get_if<m::inline_::Link>(&in.v)) {
      if (l->target.kind == m::inline_::LinkTarget::Kind::Internal) out.insert(l->target.value);
      for_each_link_target(l->children, out);
    }
}

void for_each_anchor(const std::vector<m::inline_::Inline>& inlines, const std::function<void(const std::string&)>& fn) {
  for (const auto& in : inlines) {
    if (auto* a = std::get_if<m::inline_::Anchor>(&in.v)) fn(a->id);
    else if (auto* l = std::get_if<m::inline_::Link>(&in.v)) for_each_anchor(l->children, fn);
  }
}
}  // namespace

std::string UsedSlugs::unique(const std::string& slug) {
  if (used_.insert(slug).second) return slug;
  // The counter is kept per slug so that numbering resumes where it stopped, and candidates are
  // recorded as used too. The slugs "a", "a", "a-1" come out as "a", "a-1", "a-1-1".
  uint64_t& n = next_[slug];
  while (true) {
    ++n;
    std::string candidate = slug + "-" + std::to_string(n);
    if (used_.insert(candidate).second) return candidate;
  }
}

std::string gfm_slug(std::string_view text) {
  std::string out;
  auto put = [&out](char32_t c) {
    // Hyphens are not collapsed: in "A & B" both spaces become one and '&' vanishes, giving
    // "a--b".
    if (c == ' ' || c == '-') out += '-';
    else if (c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') : keeps(c))
      core::text::append_utf8(out, c);
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    // The full lower-case mapping differs from the one-to-one mapping only for the dotted
    // capital I, which lowers to "i" and a combining dot above.
    if (c == 0x130) {
      put(U'i');
      put(0x307);
    } else {
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

std::string anchor_slug(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x80 && c < 0xC0) continue;  // continuation bytes: the character was counted once
    char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool keep = (lc >= 'a' && lc <= 'z') || (lc >= '0' && lc <= '9') || lc == '_';
    if (keep) out += lc;
    else if (out.empty() || out.back() != '-') out += '-';
  }
  size_t b = out.find_first_not_of('-');
  // Reached when the name is empty or holds no character that is kept.
  if (b == std::string::npos) return "anchor";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

AnchorMap resolve_anchors(const model::Document& doc) {
  // Link targets are gathered from the body and the notes before anything is assigned, since a
  // link may precede its anchor. Headings then claim their slugs ahead of the other anchors, so a
  // bookmark cannot take a slug that a heading needs.
  std::unordered_set<std::string> targets;
  auto collect = [&](const std::vector<m::inline_::Inline>& in, bool, const m::block::Block&) {
    for_each_link_target(in, targets);
  };
  walk(doc.blocks, collect);
  for (const auto& note : doc.notes) walk(note.blocks, collect);

  AnchorMap map;
  UsedSlugs used;
  walk(doc.blocks, [&](const std::vector<m::inline_::Inline>& in, bool heading, const m::block::Block& b) {
    if (!heading) return;
    std::string text(core::text::trim(m::inline_::inlines_to_plain_text(in)));
    std::string slug = gfm_slug(text);
    if (slug.empty()) slug = "section";
    // Runs for headings without an anchor too, because each one uses up a slug; leaving it out
    // would shift the numbers of later headings with the same text.
    slug = used.unique(slug);
    const auto& h = std::get<m::block::Heading>(b.v);
    if (h.anchor) map.try_emplace(*h.anchor, AnchorEntry{slug, false});
    // try_emplace keeps the first entry, so an id that occurs again under a later heading still
    // leads to the earlier one.
    for_each_anchor(in, [&](const std::string& id) { map.try_emplace(id, AnchorEntry{slug, false}); });
  });
  auto others = [&](const std::vector<m::inline_::Inline>& in, bool, const m::block::Block&) {
    for_each_anchor(in, [&](const std::string& id) {
      // Anchors that no internal link names get no entry, and an id already tied to a heading or
      // seen earlier keeps its slug.
      if (!targets.count(id) || map.count(id)) return;
      // The flag is true only for entries made here, whose slug is built from the bookmark name
      // and not from a heading.
      map.emplace(id, AnchorEntry{used.unique(anchor_slug(id)), true});
    });
  };
  walk(doc.blocks, others);
  for (const auto& note : doc.notes) walk(note.blocks, others);
  return map;
}

}  // namespace dozavu::render::markdown::anchors
