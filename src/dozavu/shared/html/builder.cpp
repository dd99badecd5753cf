/*
 * Turns an HTML element tree into document blocks by a recursive walk. Inline content gathers in
 * the builder's inlines until a block boundary calls flush_paragraph, which moves it into blocks.
 * Content that needs its own block list, such as list items, table cells and quotes, is walked by
 * a nested Builder sharing the context and stylesheet. Links, headings and paragraphs use the same
 * route, but flatten the nested blocks back into inlines. A failed Status or Result stops the walk
 * and is passed up to the caller of to_blocks.
 */
#include "dozavu/shared/html/builder.hpp"

#include <algorithm>
#include <limits>

#include "core/unicode.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/header.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::shared::html {
namespace {

using package::xml::Element;
using namespace model::inline_;
using model::block::Block;

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_bold_tag(std::string_view n) { return in_list(n, {"b", "strong"}); }
bool is_italic_tag(std::string_view n) { return in_list(n, {"i", "em", "cite", "dfn", "var"}); }
bool is_strike_tag(std::string_view n) { return in_list(n, {"s", "strike", "del"}); }
bool is_code_tag(std::string_view n) { return in_list(n, {"tt", "code", "kbd", "samp"}); }
bool is_skipped_tag(std::string_view n) { return in_list(n, {"head", "style", "script", "template", "noscript"}); }

bool is_block_level(std::string_view n) {
  return in_list(n, {"p", "ul", "ol", "hr", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "table", "blockquote"}) ||
         is_container_tag(n);
}

std::optional<uint8_t> heading_level(std::string_view n) {
  if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return static_cast<uint8_t>(n[1] - '0');
  return std::nullopt;
}

// The bytes stand for bold, italic, strike and code in that order; any value other than 1, unset
// included, means off.
TextStyle to_text_style(const InheritedStyle& s) { return TextStyle{s[0] == 1, s[1] == 1, s[2] == 1, s[3] == 1}; }

bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (!core::text::is_white_space(core::text::next_code_point(s, i))) return false;
  return true;
}

// The last code point of valid UTF-8 text.
char32_t last_code_point(std::string_view s) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. The text must not be
  // empty; the caller skips empty texts.
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return core::text::next_code_point(s, i);
}

// Decisive answer of a backwards scan, or nothing when the inlines hold nothing decisive.
std::optional<bool> space_boundary_scan(const std::vector<Inline>& inlines) {
  // Empty texts, anchors and empty links show nothing, so the scan looks past them. A line break
  // counts as a space.
  for (size_t k = inlines.size(); k-- > 0;) {
    const auto& v = inlines[k].v;
    if (auto* t = std::get_if<Text>(&v)) {
      if (t->text.empty()) continue;
      return core::text::is_white_space(last_code_point(t->text));
    }
    if (std::holds_alternative<Anchor>(v)) continue;
    if (auto* l = std::get_if<Link>(&v)) {
      if (inlines_are_empty(l->children)) continue;
      // A link that has content settles the question here, even if the scan inside it finds
      // nothing decisive; the answer is then false.
      return space_boundary_scan(l->children).value_or(false);
    }
    if (std::holds_alternative<LineBreak>(v)) return true;
    return false;  // Image, NoteRef
  }
  return std::nullopt;
}

// A signed 64-bit decimal with an optional leading sign.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the magnitude
  // 9223372036854775808 is accepted only after a minus sign.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never passes the limit. For a positive number, v =
    // 922337203685477580 with d = 8 fails, because (limit - 8) / 10 is 922337203685477579.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The largest negative magnitude does not fit in int64_t, so it is mapped directly instead of
  // being cast and negated.
  if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // v is at most UINT32_MAX before this step, so the 64-bit product cannot overflow.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The returned views point into the attribute's text and are valid only as long as it is.
std::vector<std::string_view> split_classes(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The hidden flag and the style bytes CSS sets on one element.
StyleProps element_props(const Element& el, const Stylesheet& sheet) {
  std::vector<std::string_view> classes;
  if (auto c = el.attr_any("class")) classes = split_classes(*c);
  auto pairs = sheet.matching_rules(el.name, classes);
  if (auto style = el.attr_any("style")) {
    auto [normal, important] = parse_declarations(*style);
    // Inline declarations join the sheet's rules with fixed sort keys; the important ones get the
    // larger key and so override the normal ones.
    pairs.emplace_back(100'000u, normal);
    pairs.emplace_back(1'100'000u, important);
  }
  // Rules are applied in ascending order and later ones win. The sort must be stable, so that
  // rules with equal keys keep the order in which they were added.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  StyleProps out;
  // An unset property leaves the value of an earlier rule in place.
  auto fold = [](uint8_t& into, uint8_t v) {
    if (v != StyleProps::kUnset) into = v;
  };
  for (const auto& [spec, p] : pairs) {
    fold(out.bold, p.bold);
    fold(out.italic, p.italic);
    fold(out.strike, p.strike);
    fold(out.code, p.code);
    fold(out.hidden, p.hidden);
  }
  return out;
}

// Looks only at the top level, not inside links. Callers use it to keep a paragraph that shows
// nothing but still holds a link target.
bool has_anchor(const std::vector<Inline>& ins) {
  return std::any_of(ins.begin(), ins.end(), [](const Inline& i) { return std::holds_alternative<Anchor>(i.v); });
}

// The caller owns the flag, so the separating space is also added between the blocks of successive
// calls, such as those for neighbouring list items.
void join_texts(const std::vector<Block>& blocks, std::string& out, bool& first) {
  for (const auto& b : blocks) {
    if (!first) out += ' ';
    first = false;
    out += block_text(b);
  }
}

}  // namespace

bool is_container_tag(std::string_view n) {
  return in_list(n, {"li", "dl", "dt", "dd", "div", "nav", "main", "body", "aside", "header", "footer", "figure",
                     "center", "section", "article", "details", "summary", "figcaption"});
}

// The default applies only when the inlines hold nothing decisive, for example when they are empty
// or hold only anchors.
bool at_space_boundary(const std::vector<Inline>& inlines, bool default_) {
  return space_boundary_scan(inlines).value_or(default_);
}

// Flattens a block to plain text, with spaces between nested blocks and between cells. Covered
// table slots are skipped, and block kinds without a branch give an empty string.
std::string block_text(const Block& block) {
  std::string out;
  bool first = true;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, model::block::Heading> || std::is_same_v<B, model::block::Paragraph>) {
          collect_plain_text(b.inlines, out);
        } else if constexpr (std::is_same_v<B, model::list::List>) {
          for (const auto& item : b.items) join_texts(item.blocks, out, first);
        } else if constexpr (std::is_same_v<B, model::table::Table>) {
          for (const auto& row : b.rows)
            for (const auto& slot : row)
              if (auto* c = std::get_if<model::table::Cell>(&slot)) {
                if (!first) out += ' ';
                first = false;
                // The space before the cell is already written, so the cell's blocks start with a
                // fresh flag; otherwise its first block would add a second one.
                bool inner_first = true;
                join_texts(c->blocks, out, inner_first);
              }
        } else if constexpr (std::is_same_v<B, model::block::Quote>) {
          join_texts(b.blocks, out, first);
        } else if constexpr (std::is_same_v<B, model::block::CodeBlock>) {
          out = b.text;
        }
      },
      block.v);
  return out;
}

// Ends the current paragraph. Inlines that show nothing are dropped unless an anchor is among
// them. The block-start flag is set even when nothing was pending, so the next text loses its
// leading space.
void Builder::flush_paragraph() {
  if (!inlines.empty()) {
    std::vector<Inline> taken = std::move(inlines);
    inlines.clear();
    if (!inlines_are_empty(taken) || has_anchor(taken)) blocks.push_back(model::block::paragraph(std::move(taken)));
  }
  at_block_start = true;
}

// An "a" element with both an id and a name yields two anchors. Empty values are ignored.
void Builder::push_anchor(const Element& el) {
  if (auto id = el.attr_any("id"); id && !id->empty()) inlines.push_back({Anchor{ctx.anchor_id(*id)}});
  if (el.name == "a")
    if (auto name = el.attr_any("name"); name && !name->empty()) inlines.push_back({Anchor{ctx.anchor_id(*name)}});
}

// Walks the children in a fresh Builder, so the outer builder's pending inlines stay untouched.
// The start flag tells the nested builder whether leading white space is to be dropped.
Result<std::vector<Block>> Builder::sub_blocks_at(const Element& el, const InheritedStyle& style, bool start) {
  Builder sub(ctx, stylesheet, start);
  if (Status s = sub.walk_children(el, style); !s) return std::move(s).error();
  // Trailing inline content is still pending after the walk and would be lost without this.
  sub.flush_paragraph();
  return std::move(sub.blocks);
}

// Reduces an element's content to inlines. A lone paragraph is handed over as it is; several
// blocks are joined by line breaks, so a link around two paragraphs becomes text, break, text.
// Blocks other than paragraphs and headings survive only as unstyled plain text.
Result<std::vector<Inline>> Builder::inline_children_at(const Element& el, const InheritedStyle& style, bool start) {
  auto blocks_r = sub_blocks_at(el, style, start);
  if (!blocks_r) return std::move(blocks_r).error();
  auto& bs = *blocks_r;
  if (bs.size() == 1)
    if (auto* p = std::get_if<model::block::Paragraph>(&bs[0].v)) return std::move(p->inlines);
  std::vector<Inline> out;
  for (size_t k = 0; k < bs.size(); ++k) {
    if (k > 0) out.push_back({LineBreak{}});
    auto& v = bs[k].v;
    if (auto* p = std::get_if<model::block::Paragraph>(&v)) {
      std::move(p->inlines.begin(), p->inlines.end(), std::back_inserter(out));
    } else if (auto* h = std::get_if<model::block::Heading>(&v)) {
      std::move(h->inlines.begin(), h->inlines.end(), std::back_inserter(out));
    } else {
      out.push_back(model::inline_::text(text::collapse_ws(block_text(bs[k]))));
    }
  }
  return out;
}

void Builder::add_text(std::string_view raw, const InheritedStyle& style) {
  std::string t = text::collapse_ws(text::clean_text(raw));
  if (t.empty()) return;
  // Collapses white space across node borders: after "a ", the text " b" is added as "b", and text
  // consisting only of white space is dropped. After "a", the leading space stays.
  if (at_space_boundary(inlines, at_block_start)) {
    size_t lead = t.find_first_not_of(' ');
    if (lead == std::string::npos) return;
    t.erase(0, lead);
  }
  inlines.push_back(model::inline_::text(std::move(t), to_text_style(style)));
}

Status Builder::walk_children(const Element& el, const InheritedStyle& style) {
  for (const auto& child : el.children) {
    if (auto* t = child.text()) {
      add_text(*t, style);
    } else if (auto* e = child.element()) {
      if (Status s = walk_elem(*e, style); !s) return s;
    }
  }
  return {};
}

// Handles one element: resolves its style, then picks a branch by tag. Block tags flush the
// pending paragraph first, so blocks keep document order. Tags without a branch of their own are
// transparent: only their style and anchors take effect.
Status Builder::walk_elem(const Element& el, const InheritedStyle& inherited) {
  StyleProps css = element_props(el, stylesheet);
  // A hidden element is skipped with its whole subtree, anchors included.
  if (css.hidden == 1) return {};
  const std::string& tag = el.name;
  InheritedStyle style = inherited;
  if (is_bold_tag(tag)) style[0] = 1;
  if (is_italic_tag(tag)) style[1] = 1;
  if (is_strike_tag(tag)) style[2] = 1;
  if (is_code_tag(tag)) style[3] = 1;
  const uint8_t set[4] = {css.bold, css.italic, css.strike, css.code};
  // CSS comes after the tag defaults and can therefore switch off what the tag switched on, such
  // as bold in a "b" element.
  for (size_t k = 0; k < 4; ++k)
    if (set[k] != StyleProps::kUnset) style[k] = set[k];

  if (tag == "p") {
    flush_paragraph();
    push_anchor(el);
    // The paragraph's own anchors were just pushed to the empty inlines; they are taken out here
    // to stand in front of its content.
    std::vector<Inline> ins = std::move(inlines);
    inlines.clear();
    // Blocks nested in the paragraph are flattened, so a "p" element yields at most one paragraph.
    auto content = inline_children_at(el, style, true);
    if (!content) return std::move(content).error();
    std::move(content->begin(), content->end(), std::back_inserter(ins));
    if (!inlines_are_empty(ins) || has_anchor(ins)) blocks.push_back(model::block::paragraph(std::move(ins)));
    return {};
  }
  if (auto level = heading_level(tag)) return heading(el, style, *level);
  if (tag == "ul" || tag == "ol") {
    flush_paragraph();
    return parse_list(el, style);
  }
  if (tag == "hr") {
    flush_paragraph();
    blocks.push_back({model::block::Rule{}});
    return {};
  }
  if (tag == "pre") {
    flush_paragraph();
    // The text is taken without collapsing white space; nested markup and styles are not kept.
    std::string t = el.text();
    if (!is_blank(t)) blocks.push_back({model::block::CodeBlock{std::move(t), std::nullopt}});
    return {};
  }
  if (tag == "table") {
    flush_paragraph();
    return table(el, style);
  }
  if (tag == "blockquote") {
    flush_paragraph();
    auto bs = sub_blocks_at(el, style, true);
    if (!bs) return std::move(bs).error();
    if (!bs->empty()) blocks.push_back({model::block::Quote{std::move(*bs)}});
    return {};
  }
  if (is_container_tag(tag)) {
    // The anchor is pushed before any flush, so it ends the paragraph pending at that point or, if
    // none is pending, becomes a paragraph of its own.
    push_anchor(el);
    // Only direct children are examined. Without a block child, nothing is flushed and the content
    // joins the current paragraph.
    bool has_block = std::any_of(el.children.begin(), el.children.end(), [](const package::xml::Node& n) {
      auto* e = n.element();
      return e && is_block_level(e->name);
    });
    if (!has_block) return walk_children(el, style);
    flush_paragraph();
    if (Status s = walk_children(el, style); !s) return s;
    // Keeps inline content after the last block child apart from whatever follows the container.
    flush_paragraph();
    return {};
  }
  if (is_skipped_tag(tag)) return {};

  push_anchor(el);
  if (tag == "a") {
    std::optional<LinkTarget> target;
    if (auto href = el.attr_any("href")) target = ctx.link_target(*href);
    // The nested builder cannot see the text before the link, so the space state is passed in:
    // after "see ", a link text " here" starts without its space.
    auto content = inline_children_at(el, style, at_space_boundary(inlines, at_block_start));
    if (!content) return std::move(content).error();
    // Without an href the content is added unlinked.
    if (target) inlines.push_back({Link{std::move(*target), std::move(*content)}});
    else std::move(content->begin(), content->end(), std::back_inserter(inlines));
    return {};
  }
  if (tag == "br") {
    inlines.push_back({LineBreak{}});
    return {};
  }
  if (tag == "img" || tag == "image") return image(el);
  return walk_children(el, style);
}

Status Builder::heading(const Element& el, const InheritedStyle& style, uint8_t level) {
  flush_paragraph();
  auto content = inline_children_at(el, style, true);
  if (!content) return std::move(content).error();
  std::vector<Inline> ins = std::move(*content);
  // The heading's own emphasis is passed as the base for its inlines. Code is passed as false, so
  // it is not part of that base.
  delta::rebase_emphasis(ins, TextStyle{style[0] == 1, style[1] == 1, style[2] == 1, false});
  std::optional<std::string> anchor;
  if (auto id = el.attr_any("id")) anchor = ctx.anchor_id(*id);
  if (!inlines_are_empty(ins)) {
    blocks.push_back({model::block::Heading{std::move(ins), std::move(anchor), level}});
    return {};
  }
  // A heading that shows nothing gives no Heading block, but its anchors are kept in a paragraph
  // so that links to them still have a target.
  std::vector<Inline> anchors;
  if (anchor) anchors.push_back({Anchor{std::move(*anchor)}});
  for (auto& i : ins)
    if (std::holds_alternative<Anchor>(i.v)) anchors.push_back(std::move(i));
  if (!anchors.empty()) blocks.push_back(model::block::paragraph(std::move(anchors)));
  return {};
}

// Only direct "li" children count; other content is ignored, and a list without items adds
// nothing. An ordered list can yield several List blocks, because a List stores only its first
// number.
Status Builder::parse_list(const Element& el, const InheritedStyle& style) {
  using model::list::MarkerKind;
  std::vector<const Element*> lis;
  for (const auto& c : el.children)
    if (auto* e = c.element(); e && e->name == "li") lis.push_back(e);
  if (lis.empty()) return {};

  std::vector<model::list::ListItem> items;
  items.reserve(lis.size());
  for (const Element* li : lis) {
    auto bs = sub_blocks_at(*li, style, true);
    if (!bs) return std::move(bs).error();
    items.push_back({std::move(*bs), std::nullopt, std::nullopt});
  }
  if (el.name == "ul") {
    blocks.push_back({model::list::List{std::move(items), 1, MarkerKind::Bullet}});
    return {};
  }

  MarkerKind kind = MarkerKind::Decimal;
  if (auto type = el.attr_any("type"); type && type->size() == 1) {
    switch ((*type)[0]) {
      case 'A': kind = MarkerKind::UpperAlpha; break;
      case 'a': kind = MarkerKind::LowerAlpha; break;
      case 'I': kind = MarkerKind::UpperRoman; break;
      case 'i': kind = MarkerKind::LowerRoman; break;
      default: break;
    }
  }
  const bool reversed = el.attr_any("reversed").has_value();
  std::optional<int64_t> start;
  if (auto s = el.attr_any("start")) start = parse_i64(*s);
  // A reversed list without a usable start counts down from its item count: three items get 3, 2,
  // 1.
  int64_t counter = start ? *start : (reversed ? static_cast<int64_t>(items.size()) : 1);
  std::vector<int64_t> numbers;
  numbers.reserve(items.size());
  for (const Element* li : lis) {
    // A valid value attribute renumbers this item, and the following items count on from it.
    if (auto v = li->attr_any("value"))
      if (auto n = parse_i64(*v)) counter = *n;
    numbers.push_back(counter);
    // The counter stays at the 64-bit limit instead of stepping past it, as signed overflow is
    // undefined.
    if (reversed) counter = counter == std::numeric_limits<int64_t>::min() ? counter : counter - 1;
    else counter = counter == std::numeric_limits<int64_t>::max() ? counter : counter + 1;
  }

  // Splits the items into runs of consecutive numbers: 1, 2, 5, 6 gives one list starting at 1 and
  // one at 5. A reversed list 3, 2, 1 gives three lists of one item each.
  if (std::all_of(numbers.begin(), numbers.end(), [](int64_t n) { return n >= 1; })) {
    size_t k = 0;
    while (k < items.size()) {
      model::list::List run{{}, static_cast<uint64_t>(numbers[k]), kind};
      run.items.push_back(std::move(items[k]));
      ++k;
      // The check for the maximum must come first, because adding 1 to it in the next condition
      // would overflow.
      while (k < items.size() && numbers[k - 1] != std::numeric_limits<int64_t>::max() &&
             numbers[k] == numbers[k - 1] + 1) {
        run.items.push_back(std::move(items[k]));
        ++k;
      }
      blocks.push_back({std::move(run)});
    }
    return {};
  }
  // Reached when any number is below 1. The items then stay in one list and carry their numbers as
  // literal labels, such as "0." and "1." for two items starting at 0.
  for (size_t k = 0; k < items.size(); ++k) items[k].label = std::to_string(numbers[k]) + ".";
  blocks.push_back({model::list::List{std::move(items), 1, kind}});
  return {};
}

// Adds the first caption as a paragraph, collects the rows, then places their cells on a grid.
// Only direct children and the rows of direct sections are read, so rows of a table nested in a
// cell are left to that cell's own builder.
Status Builder::table(const Element& el, const InheritedStyle& style) {
  for (const auto& c : el.children)
    if (auto* e = c.element(); e && e->name == "caption") {
      auto cap = inline_children_at(*e, style, true);
      if (!cap) return std::move(cap).error();
      if (!inlines_are_empty(*cap) || has_anchor(*cap)) blocks.push_back(model::block::paragraph(std::move(*cap)));
      break;
    }

  struct Row {
    const Element* tr;
    // Rows of one group limit how far a rowspan of 0 reaches.
    size_t group;
    bool header_section;
  };
  std::vector<Row> rows;
  std::vector<size_t> group_last;  // index of each group's last row
  size_t group = 0;
  // Neighbouring rows placed directly in the table share one group until a section element ends
  // it.
  bool direct_group_open = false;
  auto note_row = [&](const Element* tr, size_t g, bool head) {
    rows.push_back({tr, g, head});
    if (group_last.size() <= g) group_last.resize(g + 1, 0);
    group_last[g] = rows.size() - 1;
  };
  for (const auto& c : el.children) {
    auto* e = c.element();
    if (!e) continue;
    if (e->name == "tr") {
      if (!direct_group_open) {
        group = group_last.size();
        group_last.resize(group + 1, 0);
        direct_group_open = true;
      }
      note_row(e, group, false);
    } else if (e->name == "thead" || e->name == "tbody" || e->name == "tfoot") {
      direct_group_open = false;
      size_t g = group_last.size();
      // Claims the group number even if the section has no rows, so that the next group gets a
      // different one.
      group_last.resize(g + 1, 0);
      for (const auto& rc : e->children)
        if (auto* tr = rc.element(); tr && tr->name == "tr") note_row(tr, g, e->name == "thead");
    }
  }
  if (rows.empty()) return {};

  model::table::GridBuilder grid;
  uint64_t header_count = 0;
  // Only the unbroken run of header rows at the top counts; once a row fails the test, later ones
  // are ignored.
  bool counting = true;
  for (size_t r = 0; r < rows.size(); ++r) {
    grid.next_row();
    size_t cells = 0, th_cells = 0;
    for (const auto& c : rows[r].tr->children) {
      auto* cell = c.element();
      if (!cell || (cell->name != "td" && cell->name != "th")) continue;
      ++cells;
      if (cell->name == "th") ++th_cells;
      uint32_t col_span = 1, row_span = 1;
      // A missing or unreadable span stays 1; 0 becomes 1, and values above 1000 become 1000.
      if (auto v = cell->attr_any("colspan"))
        if (auto n = parse_u32(*v)) col_span = std::clamp<uint32_t>(*n, 1, 1000);
      if (auto v = cell->attr_any("rowspan"))
        if (auto n = parse_u32(*v)) {
          if (*n == 0) {
            // A rowspan of 0 reaches to the end of the row's group: in row 2 of a group whose last
            // row is 4, the span is 3.
            size_t last = group_last[rows[r].group];
            row_span = static_cast<uint32_t>(std::max<size_t>(last >= r ? last - r + 1 : 1, 1));
          } else {
            row_span = std::min<uint32_t>(*n, 65534);
          }
        }
      auto content = sub_blocks_at(*cell, style, true);
      if (!content) return std::move(content).error();
      if (Status s = grid.place(model::table::Cell{std::move(*content), row_span, col_span}); !s) return s;
    }
    // A row qualifies by standing in "thead" or by having only "th" cells; an empty row outside
    // "thead" ends the run.
    if (counting && (rows[r].header_section || (cells > 0 && cells == th_cells))) ++header_count;
    else counting = false;
  }
  auto t = grid.finish();
  if (!t) return std::move(t).error();
  // With a count of 0, the header is guessed from the cell contents.
  t->header_rows = header::resolve_header_rows(t->rows, header_count);
  blocks.push_back({std::move(*t)});
  return {};
}

Status Builder::image(const Element& el) {
  std::string alt;
  if (auto a = el.attr_any("alt")) alt = text::clean_text(*a);
  std::string_view address;
  // A present src wins even if it is empty; href is read only when src is missing.
  if (auto s = el.attr_any("src")) address = *s;
  else if (auto h = el.attr_any("href")) address = *h;
  auto src = ctx.image_source(address);
  if (!src) return std::move(src).error();
  // An image without a source is kept if it has alternative text, so that the text is not lost.
  if (!*src && is_blank(alt)) return {};
  inlines.push_back({Image{std::move(alt), std::move(*src)}});
  return {};
}

// Only the children of the content element are walked; its own tag, style and id have no effect.
// The last flush emits inline content that no block followed.
Result<std::vector<Block>> to_blocks(const Element& content, const Stylesheet& stylesheet, HtmlCtx& ctx) {
  Builder b(ctx, stylesheet, true);
  if (Status s = b.walk_children(content, kUnsetStyle); !s) return std::move(s).error();
  b.flush_paragraph();
  return std::move(b.blocks);
}

}  // namespace dozavu::shared::html
