// Document level: numbers the notes, builds the anchor map, writes the blocks and appends the
// footnote definitions.
#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu::render::markdown {

namespace {
namespace m = dozavu::model;
using m::block::Block;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool note_is_empty(const m::Note& n) {
  for (const auto& b : n.blocks) {
    auto* p = std::get_if<m::block::Paragraph>(&b.v);
    if (!p || !m::inline_::inlines_are_empty(p->inlines)) return false;
  }
  return true;
}

// Note ids in reading order. A note's own references are numbered right after it; the walk
// keeps its own stack, so a chain of notes citing each other cannot exhaust the call stack.
std::vector<std::string> collect_note_refs(const std::vector<Block>& blocks,
                                           const std::unordered_map<std::string, const m::Note*>& by_id) {
  // Exactly one of the two pointers is set. They point into the document and its notes, which must
  // stay unchanged during the walk.
  struct Item {
    const Block* block = nullptr;
    const m::inline_::Inline* in = nullptr;
  };
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  std::vector<Item> stack;
  // Pushed backwards so that the first element is popped first and the walk keeps reading order.
  auto push_blocks = [&](const std::vector<Block>& bs) {
    for (auto it = bs.rbegin(); it != bs.rend(); ++it) stack.push_back({&*it, nullptr});
  };
  auto push_inlines = [&](const std::vector<m::inline_::Inline>& ins) {
    for (auto it = ins.rbegin(); it != ins.rend(); ++it) stack.push_back({nullptr, &*it});
  };
  push_blocks(blocks);
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.in) {
      if (auto* l = std::get_if<m::inline_::Link>(&item.in->v)) push_inlines(l->children);
      else if (auto* r = std::get_if<m::inline_::NoteRef>(&item.in->v)) {
        auto it = by_id.find(r->id);
        // Ids missing from by_id get no place in the order. The seen set also ends cycles: if A
        // cites B and B cites A, the order is A, B and the second reference to A pushes nothing.
        if (it != by_id.end() && seen.insert(r->id).second) {
          order.push_back(r->id);
          // The note's blocks land on top of what is left of the citing text, so they are walked
          // next. With a text citing A then B, and A citing C, the order is A, C, B.
          push_blocks(it->second->blocks);
        }
      }
      continue;
    }
    const Block& b = *item.block;
    if (auto* h = std::get_if<m::block::Heading>(&b.v)) push_inlines(h->inlines);
    else if (auto* p = std::get_if<m::block::Paragraph>(&b.v)) push_inlines(p->inlines);
    else if (auto* l = std::get_if<m::list::List>(&b.v)) {
      for (auto it = l->items.rbegin(); it != l->items.rend(); ++it) push_blocks(it->blocks);
    } else if (auto* t = std::get_if<m::table::Table>(&b.v)) {
      for (auto r = t->rows.rbegin(); r != t->rows.rend(); ++r)
        for (auto s = r->rbegin(); s != r->rend(); ++s)
          if (auto* c = std::get_if<m::table::Cell>(&*s)) push_blocks(c->blocks);
    } else if (auto* q = std::get_if<m::block::Quote>(&b.v)) {
      push_blocks(q->blocks);
    }
  }
  return order;
}

// Renders each item through render_blocks, then puts the marker before its first line and indents
// the others under it. One loose item makes the whole list loose.
std::string render_list(const m::list::List& l, const Ctx& ctx) {
  std::vector<std::string> items;
  bool loose = false;
  for (size_t k = 0; k < l.items.size(); ++k) {
    const auto& item = l.items[k];
    std::string marker;
    if (item.label) marker = "- " + escape_marker_label(*item.label, Mode::Running) + " ";
    else if (l.kind == m::list::MarkerKind::Bullet) marker = "- ";
    else {
      // If start + k wraps round, the sum is smaller than start and the number is held at
      // UINT64_MAX.
      uint64_t n = l.start + k < l.start ? UINT64_MAX : l.start + k;
      if (l.kind == m::list::MarkerKind::Decimal) marker = std::to_string(n) + ". ";
      else marker = "- " + m::list::label(l.kind, n) + " ";
    }
    std::string check = !item.checked ? "" : *item.checked ? "[x] " : "[ ] ";
    std::string content = render_blocks(item.blocks, ctx);
    auto lines = split_lines(content);
    // Continuation lines must reach the column where the item's content starts: 3 spaces after "1.
    // ", 4 after "10. ". The check box belongs to the content, so it does not widen the indent.
    std::string indent(core::text::char_count(marker), ' ');
    std::string text = marker + check;
    if (!lines.empty()) text += lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      text += '\n';
      if (!lines[i].empty()) {
        text += indent;
        text += lines[i];
      } else {
        loose = true;
      }
    }
    if (item.blocks.size() >= 2) loose = true;
    items.push_back(std::move(text));
  }
  return join(items, loose ? "\n\n" : "\n");
}
}  // namespace

// The views point into `s`, so its buffer must outlive them. "a\r\n\nb" gives "a", "" and "b".
// Empty input gives no lines, so check before taking lines[0].
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && s[end - 1] == '\r') --end;
    out.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

// Escaped backslashes come in pairs, so an odd run at the end leaves one that escapes the line
// break: one backslash is a break, two are a literal backslash, three are both.
bool ends_with_hard_break(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::optional<std::string> trim_paragraph(std::string_view text) {
  std::vector<std::string> lines;
  for (auto raw : split_lines(text)) {
    std::string_view line = core::text::trim_start(raw);
    if (!ends_with_hard_break(line)) line = core::text::trim_end(line);
    std::string_view core_text = line;
    while (!core_text.empty() && core_text.back() == '\\') core_text.remove_suffix(1);
    if (core::text::is_blank(core_text)) line = {};
    lines.emplace_back(line);
  }
  size_t b = 0, e = lines.size();
  while (b < e && lines[b].empty()) ++b;
  while (e > b && lines[e - 1].empty()) --e;
  if (b == e) return std::nullopt;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    if (i > b) out += '\n';
    out += lines[i];
  }
  // A hard break with no line after it would show as a backslash, so it is removed together with
  // the blanks before it. Just one backslash goes: of three, the escaped pair stays.
  if (ends_with_hard_break(out)) {
    out.pop_back();
    out.resize(core::text::trim_end(out).size());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// nullopt means the block has nothing to print. Callers then skip it instead of joining an empty
// part, which would leave extra blank lines.
std::optional<std::string> render_block(const Block& b, const Ctx& ctx) {
  if (auto* h = std::get_if<m::block::Heading>(&b.v)) {
    std::string text(core::text::trim(inline_::render_inlines_mode(h->inlines, Mode::Heading, false, ctx)));
    if (text.empty()) return std::nullopt;
    int level = std::clamp<int>(h->level, 1, 6);
    return std::string(level, '#') + " " + text;
  }
  if (auto* p = std::get_if<m::block::Paragraph>(&b.v))
    return trim_paragraph(inline_::render_inlines_mode(p->inlines, Mode::Running, false, ctx));
  if (auto* l = std::get_if<m::list::List>(&b.v)) {
    if (l->items.empty()) return std::nullopt;
    return render_list(*l, ctx);
  }
  if (auto* t = std::get_if<m::table::Table>(&b.v)) return table::render_table(*t, ctx);
  if (auto* q = std::get_if<m::block::Quote>(&b.v)) {
    std::string inner = render_blocks(q->blocks, ctx);
    if (inner.empty()) return std::nullopt;
    std::vector<std::string> lines;
    // A blank line still needs its ">", since a bare one would end the quote and split it in two.
    for (auto line : split_lines(inner)) lines.push_back(line.empty() ? ">" : "> " + std::string(line));
    return join(lines, "\n");
  }
  if (auto* c = std::get_if<m::block::CodeBlock>(&b.v)) {
    // Code that itself holds three backticks in a row gets a fence of four, so it cannot close its
    // own block.
    std::string fence = escape::backtick_fence(c->text, 3);
    std::string_view code = c->text;
    while (!code.empty() && code.back() == '\n') code.remove_suffix(1);
    return fence + c->language.value_or("") + "\n" + std::string(code) + "\n" + fence;
  }
  // Each alternative not tested above ends here, so a new block type prints as a rule until it
  // gets its own branch.
  return std::string("---");
}

std::string render_blocks(const std::vector<Block>& blocks, const Ctx& ctx) {
  std::vector<std::string> parts;
  for (const auto& b : blocks)
    if (auto s = render_block(b, ctx)) parts.push_back(std::move(*s));
  return join(parts, "\n\n");
}

// The order of steps matters: note numbers and anchors must be in ctx before the first block is
// rendered, because references and internal links look them up while they are written.
std::string document_to_markdown(const model::Document& doc) {
  std::unordered_map<std::string, const m::Note*> by_id;
  for (const auto& n : doc.notes)
    if (!note_is_empty(n)) by_id.try_emplace(n.id, &n);
  std::vector<std::string> order = collect_note_refs(doc.blocks, by_id);
  std::unordered_set<std::string> in_order(order.begin(), order.end());
  // Notes that no text cites are numbered after the cited ones, in document order.
  for (const auto& n : doc.notes)
    if (by_id.count(n.id) && in_order.insert(n.id).second) order.push_back(n.id);

  Ctx ctx;
  for (size_t i = 0; i < order.size(); ++i) ctx.note_numbers.emplace(order[i], i + 1);
  ctx.anchors = anchors::resolve_anchors(doc);

  std::vector<std::string> pieces;
  for (const auto& b : doc.blocks)
    if (auto s = render_block(b, ctx)) pieces.push_back(std::move(*s));

  std::vector<std::pair<uint64_t, const m::Note*>> numbered;
  for (const auto& n : doc.notes) {
    auto it = ctx.note_numbers.find(n.id);
    if (it != ctx.note_numbers.end()) numbered.push_back({it->second, &n});
  }
  // Stable, so notes that share an id, and thus a number, keep document order and the later ones
  // are dropped below.
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_set<uint64_t> written;
  for (const auto& [number, note] : numbered) {
    if (!written.insert(number).second) {
      core::log::debug("dozavu::render::markdown",
                       "duplicate note id " + core::text::debug_quoted(note->id) + " dropped from output");
      continue;
    }
    std::string body = render_blocks(note->blocks, ctx);
    // A note that passed note_is_empty can still render to nothing, for instance one holding an
    // empty list. lines[0] below needs a non-empty body.
    if (body.empty()) continue;
    auto lines = split_lines(body);
    std::string def = "[^" + std::to_string(number) + "]: " + std::string(lines[0]);
    // Four spaces keep the later lines inside the definition; blank lines are left bare.
    for (size_t i = 1; i < lines.size(); ++i) {
      def += '\n';
      if (!lines[i].empty()) def += "    " + std::string(lines[i]);
    }
    pieces.push_back(std::move(def));
  }
  std::string out = join(pieces, "\n\n");
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace dozavu::render::markdown
