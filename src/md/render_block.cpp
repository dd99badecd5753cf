// Block layout: headings, paragraphs, quotes, alerts, lists, disclosures, aligned blocks,
// rules, footnotes, tables and framed code. Nested blocks are rendered into a fresh string and
// re-emitted line by line with their prefix.
#include <algorithm>

#include "core/unicode.hpp"
#include "md/code.hpp"
#include "md/looks.hpp"
#include "md/render.hpp"
#include "md/width.hpp"

namespace md::render {
namespace {

using B = ast::Block::Kind;

const std::string kNone;

// Widths are unsigned; stopping at 0 keeps a narrow terminal or deep nesting from wrapping round
// to a huge width.
size_t sub(size_t a, size_t b) { return a > b ? a - b : 0; }

void append_repeat(std::string& out, std::string_view s, size_t n) {
  for (size_t i = 0; i < n; ++i) out.append(s);
}

// Calls `fn` with each line of a rendered body (trailing line feeds dropped; an empty body
// is one empty line).
template <typename Fn>
void for_each_piece(std::string_view body, Fn&& fn) {
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  size_t i = 0;
  while (true) {
    size_t nl = body.find('\n', i);
    if (nl == std::string_view::npos) {
      fn(body.substr(i));
      return;
    }
    fn(body.substr(i, nl - i));
    i = nl + 1;
  }
}

// An empty body still yields one line with the prefix, so an empty quote shows its bar.
void reemit(std::string_view body, std::string_view prefix, std::string& out) {
  for_each_piece(body, [&](std::string_view p) {
    out.append(prefix);
    out.append(p);
    out.push_back('\n');
  });
}

// Child blocks at a width, one extra line feed between consecutive children.
std::string render_children(const ast::Document& blocks, const Style& st, size_t w) {
  std::string body;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) body.push_back('\n');
    render_block(blocks[i], st, w, body);
  }
  return body;
}

void wrapped(const ast::Inlines& inl, const std::string& enclosing, const Style& st, size_t w,
             std::string& out) {
  Spans spans;
  spans.reserve(inl.size() * 2 + 2);
  for (const auto& n : inl) emit_inline(n, enclosing, st, spans);
  wrap_into(spans, w, out);
}

void rule(const Style& st, size_t w, std::string& out) {
  out += looks(st).muted;
  append_repeat(out, "─", std::min<size_t>(w, 60));
  out += st.reset();
  out.push_back('\n');
}

struct AlertLook {
  std::string_view icon, label;
  // A pointer to the Style member, resolved later with st.*, so alert_look can choose a colour
  // without having a Style.
  Rgb Style::*colour;
};

AlertLook alert_look(ast::AlertKind k) {
  switch (k) {
    case ast::AlertKind::Note: return {"ⓘ", "NOTE", &Style::link};
    case ast::AlertKind::Tip: return {"💡", "TIP", &Style::success};
    case ast::AlertKind::Important: return {"❗", "IMPORTANT", &Style::accent};
    case ast::AlertKind::Warning: return {"⚠", "WARNING", &Style::warn};
    case ast::AlertKind::Caution: return {"🛑", "CAUTION", &Style::error};
  }
  return {"ⓘ", "NOTE", &Style::link};
}

}  // namespace

std::string render(const ast::Document& doc, const Style& style, size_t width) {
  size_t w = std::max<size_t>(width, 4);
  std::string out;
  for (size_t i = 0; i < doc.size(); ++i) {
    if (i > 0) out.push_back('\n');
    render_block(doc[i], style, w, out);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out.push_back('\n');
  return out;
}

// Appends the block to `out`. Containers with a prefix render their children into a separate
// string at a width reduced to make room for it, then write that string out line by line, so the
// recursive calls know nothing of outer prefixes.
void render_block(const ast::Block& b, const Style& st, size_t w, std::string& out) {
  switch (b.kind) {
    case B::Heading:
      wrapped(b.inlines, looks(st).bold_heading, st, w, out);
      break;
    case B::Paragraph:
      wrapped(b.inlines, "", st, w, out);
      break;
    case B::Code:
      render_code(b.lang, b.text, st, w, out);
      break;
    case B::Math:
      render_code("math", b.text, st, w, out);
      break;
    case B::List:
      render_list(b, st, w, 0, out);
      break;
    case B::Quote: {
      // The bar and its space take 2 cells, the same 2 that are taken off the width for the
      // children.
      std::string bar = looks(st).accent + "│" + std::string(st.reset()) + " ";
      reemit(render_children(b.blocks, st, sub(w, 2)), bar, out);
      break;
    }
    case B::Alert: {
      AlertLook look = alert_look(b.alert);
      Rgb colour = st.*look.colour;
      std::string bar = st.sgr({}, colour) + "┃" + std::string(st.reset()) + " ";
      out += bar + st.sgr({"1"}, colour);
      out.append(look.icon);
      out.push_back(' ');
      out.append(look.label);
      out.append(st.reset());
      out.push_back('\n');
      reemit(render_children(b.blocks, st, sub(w, 2)), bar, out);
      break;
    }
    case B::Details: {
      out += st.sgr({}, st.accent);
      // b.open changes the marker alone; the body is written in both cases.
      out += b.open ? "▾" : "▸";
      out += " ";
      out += st.sgr({"1"});
      out += inline_styled(b.inlines, st);
      out.append(st.reset());
      out.push_back('\n');
      reemit(render_children(b.blocks, st, sub(w, 2)), "  ", out);
      break;
    }
    case B::Aligned: {
      std::string body = render_children(b.blocks, st, w);
      for_each_piece(body, [&](std::string_view p) {
        // The width leaves SGR sequences out. With w = 20 and a line of 5 cells, e is 15: right
        // alignment pads 15, centring 7. A line of width 0 gets no padding, so blank lines carry
        // no trailing spaces.
        size_t v = marker_display_width(p);
        size_t e = sub(w, v);
        size_t pad = 0;
        if (v > 0) {
          if (b.alignment == ast::Align::Right) pad = e;
          else if (b.alignment == ast::Align::Center) pad = e / 2;
        }
        out.append(pad, ' ');
        out.append(p);
        out.push_back('\n');
      });
      break;
    }
    case B::Rule:
      rule(st, w, out);
      break;
    case B::Footnotes: {
      rule(st, w, out);
      for (const auto& f : b.footnotes) {
        // "12" becomes "¹²", while "note" holds letters outside the table and becomes "^note". The
        // label comes from the document, so it passes through clean_text.
        std::string mark = st.sgr({}, st.accent) +
                           clean_text(map_script(f.label, kSuperscript, "^")) +
                           std::string(st.reset()) + " ";
        std::string body = render_children(f.blocks, st, sub(w, 4));
        bool first = true;
        for_each_piece(body, [&](std::string_view p) {
          out += first ? std::string_view(mark) : std::string_view("   ");
          first = false;
          out.append(p);
          out.push_back('\n');
        });
      }
      break;
    }
    case B::Table:
      render_table(b, st, w, out);
      break;
  }
}

// `indent` is the column where the markers start. w stays the full width at each level and the
// indent is taken off inside, so a nested list must not be handed a reduced width.
void render_list(const ast::Block& list, const Style& st, size_t w, size_t indent,
                 std::string& out) {
  const Looks& lk = looks(st);
  std::string ind(indent, ' ');
  std::string marker, body;
  for (size_t k = 0; k < list.items.size(); ++k) {
    const ast::Item& item = list.items[k];
    marker.clear();
    // task has three states: absent gives a number or bullet, true a ticked box, false an empty
    // one.
    if (!item.task) {
      marker += lk.accent;
      if (list.ordered) {
        marker += std::to_string(list.start + k);
        marker.push_back('.');
      } else {
        marker += "•";
      }
      marker += st.reset();
      marker.push_back(' ');
    } else if (*item.task) {
      marker += lk.accent;
      marker += "☑";
      marker += st.reset();
      marker.push_back(' ');
    } else {
      marker = "☐ ";
    }
    // The column of the item text: "10. " at indent 2 gives 4 + 2 = 6, and later lines are padded
    // to it. The inner width has a floor of 10, so deeply nested items may run beyond w.
    size_t m = marker_display_width(marker) + indent;
    size_t inner = std::max<size_t>(sub(w, m), 10);
    // Set once the marker has been written; until then the next line takes the marker, afterwards
    // `pad`.
    bool marked = false;
    std::string pad(m, ' ');
    for (const auto& blk : item.blocks) {
      if (blk.kind == B::List) {
        // A nested list as the item's first content: the marker takes a line of its own.
        if (!marked) {
          out += ind;
          out += marker;
          while (!out.empty() && out.back() == ' ') out.pop_back();
          out.push_back('\n');
          marked = true;
        }
        render_list(blk, st, w, m, out);
        continue;
      }
      body.clear();
      render_block(blk, st, inner, body);
      for_each_piece(body, [&](std::string_view p) {
        if (marked) {
          out += pad;
        } else {
          out += ind;
          out += marker;
        }
        marked = true;
        out.append(p);
        out.push_back('\n');
      });
    }
    // No block wrote a line, as in an empty item, yet the marker must still show.
    if (!marked) {
      out += ind;
      out += marker;
      out.push_back('\n');
    }
  }
}

void render_table(const ast::Block& t, const Style& st, size_t w, std::string& out) {
  // The widest row, header included, sets the column count, so short rows get empty cells and no
  // cell is dropped.
  size_t c = t.header.size();
  for (const auto& r : t.rows) c = std::max(c, r.size());
  if (c == 0) return;
  std::vector<size_t> widths(c, 0);
  auto measure = [&](const ast::Row& r) {
    for (size_t j = 0; j < r.size(); ++j)
      widths[j] = std::max(widths[j], unicode::str_width(clean_text(inline_plain(r[j]))));
  };
  measure(t.header);
  for (const auto& r : t.rows) measure(r);
  // Each column costs a bar and two spaces, and one more bar closes the row: w = 40 with 3 columns
  // leaves 30.
  size_t room = sub(w, 3 * c + 1);
  size_t sum = 0;
  for (auto x : widths) sum += x;
  if (sum > room) {
    // Widths shrink in proportion: 30, 20, 10 with room for 30 become 15, 10, 5. The floor of 1
    // keeps narrow columns but can push the sum over the room again.
    for (auto& x : widths) x = std::max<size_t>(x * room / sum, 1);
    // Takes single cells from the widest column until the sum fits: 1, 1, 98 with room for 10
    // scale to 1, 1, 9 and end as 1, 1, 8. Once all columns are down to 1 it stops, and the table
    // may be wider than w.
    while (true) {
      sum = 0;
      for (auto x : widths) sum += x;
      if (sum <= room) break;
      size_t widest = 0;
      for (size_t j = 0; j < c; ++j)
        if (widths[j] >= widths[widest]) widest = j;
      if (widths[widest] < 2) break;
      --widths[widest];
    }
  }
  const Looks& lk = looks(st);
  const std::string& muted = lk.muted;
  std::string reset(st.reset());
  auto border = [&](std::string_view l, std::string_view mid, std::string_view r) {
    out += muted;
    out.append(l);
    for (size_t j = 0; j < c; ++j) {
      // The 2 extra strokes match the spaces that row writes around each cell; without them the
      // corners would not meet the bars.
      append_repeat(out, "─", widths[j] + 2);
      out.append(j + 1 == c ? r : mid);
    }
    out += reset;
    out.push_back('\n');
  };
  auto row = [&](const ast::Row& r, bool header) {
    std::vector<std::vector<std::string>> cells(c);
    size_t height = 1;
    const std::string& enclosing = header ? lk.bold : kNone;
    // Cells are wrapped before anything is printed, because the row is written line by line and
    // needs the height of its tallest cell.
    for (size_t j = 0; j < c; ++j) {
      if (j < r.size()) {
        Spans spans;
        spans.reserve(r[j].size() * 2 + 2);
        for (const auto& n : r[j]) emit_inline(n, enclosing, st, spans);
        cells[j] = wrap(spans, widths[j]);
      } else {
        cells[j] = {std::string()};
      }
      height = std::max(height, cells[j].size());
    }
    for (size_t h = 0; h < height; ++h) {
      out += muted;
      out += "│";
      out += reset;
      for (size_t j = 0; j < c; ++j) {
        // A cell that has run out of lines is filled with blanks, which keeps the bars aligned.
        std::string_view line = h < cells[j].size() ? std::string_view(cells[j][h]) : "";
        size_t e = sub(widths[j], marker_display_width(line));
        ast::Align a = j < t.align.size() ? t.align[j] : ast::Align::None;
        // Centring rounds down: e = 5 puts 2 spaces before and 3 after. A column without an
        // alignment entry is set left.
        size_t left = a == ast::Align::Right ? e : a == ast::Align::Center ? e / 2 : 0;
        out.push_back(' ');
        out.append(left, ' ');
        out.append(line);
        out.append(e - left, ' ');
        out.push_back(' ');
        out += muted;
        out += "│";
        out += reset;
      }
      out.push_back('\n');
    }
  };
  border("╭", "┬", "╮");
  row(t.header, true);
  border("├", "┼", "┤");
  for (const auto& r : t.rows) row(r, false);
  border("╰", "┴", "╯");
}

void render_code(std::string_view lang, std::string_view text, const Style& st, size_t w,
                 std::string& out) {
  // Two bars and two spaces take 4 cells. With the floor of 8 the frame is at least 12 cells wide,
  // even when w is less.
  size_t inner = std::max<size_t>(sub(w, 4), 8);
  std::string label_lang = clean_text(lang);
  std::string label = label_lang.empty() ? std::string() : " " + label_lang + " ";
  const Looks& lk = looks(st);
  const std::string& muted = lk.muted;
  std::string reset(st.reset());
  out += muted;
  out += "╭";
  out += label;
  // The label replaces part of the rule: w = 80 gives inner 76, and " cpp " takes 5 of the 78
  // cells, leaving 73 strokes. A label wider than that span leaves none.
  append_repeat(out, "─", sub(inner + 2, unicode::str_width(label)));
  out += "╮";
  out += reset;
  out += "\n";
  code::Highlighter hl(lang);
  // Without colour, or with a language the highlighter is not active for, each line is written
  // whole in the plain code style.
  bool colour = st.color && hl.active();
  // The style of each token kind, made once per block.
  auto style_of = [&](code::Kind kind) -> const std::string& {
    switch (kind) {
      case code::Kind::Plain: return lk.code;
      case code::Kind::Comment: return lk.dim_muted;
      case code::Kind::String: return lk.success;
      case code::Kind::Number: return lk.warn;
      case code::Kind::Keyword: return lk.bold_accent;
      case code::Kind::Type: return lk.link;
      case code::Kind::Added: return lk.success;
      case code::Kind::Removed: return lk.error;
    }
    return lk.code;
  };
  std::string expanded, cleaned;
  std::vector<code::TokenView> tokens;
  size_t i = 0;
  // Empty text still gives one empty row, since the loop ends only after writing the piece that
  // has no line feed behind it.
  while (true) {
    size_t nl = text.find('\n', i);
    std::string_view raw = text.substr(i, nl == std::string_view::npos ? std::string_view::npos
                                                                         : nl - i);
    // Tabs become spaces to the next multiple of 4; other controls and escapes are removed.
    // Most lines have neither and are used as they are.
    std::string_view line = raw;
    if (raw.find('\t') != std::string_view::npos || !is_clean(raw)) {
      expanded.clear();
      for (char ch : raw) {
        // A tab after 2 cells adds 2 spaces, after 4 cells it adds 4. This has to come before
        // clean_text, which would turn tabs into spaces itself.
        if (ch == '\t') expanded.append(4 - (unicode::str_width(expanded) % 4), ' ');
        else expanded.push_back(ch);
      }
      cleaned = clean_text(expanded);
      line = cleaned;
    }
    size_t used = 0, cut = 0;
    // Long lines are cut, not wrapped. Reading a character moves `cut` on, so `at` keeps its
    // start: a two-cell character met at used = 7 of 8 is taken back whole, and the padding fills
    // the free cell.
    while (cut < line.size()) {
      size_t at = cut;
      unsigned char b0 = static_cast<unsigned char>(line[cut]);
      char32_t c = b0 < 0x80 ? (++cut, static_cast<char32_t>(b0)) : core::text::next_code_point(line, cut);
      unsigned k = (c >= 0x20 && c < 0x7f) ? 1u : unicode::char_width(c);
      if (used + k > inner) {
        cut = at;
        break;
      }
      used += k;
    }
    std::string_view kept = line.substr(0, cut);
    out += muted;
    out += "│";
    out += reset;
    out += ' ';
    if (colour) {
      hl.line_views(kept, tokens);
      for (auto& [kind, tok] : tokens) {
        out += style_of(kind);
        out += tok;
        out += reset;
      }
    } else {
      out += lk.code;
      out += kept;
      out += reset;
    }
    // The loop above keeps `used` at or below `inner`, so this subtraction cannot wrap round.
    out.append(inner - used, ' ');
    out += ' ';
    out += muted;
    out += "│";
    out += reset;
    out += '\n';
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  out += muted;
  out += "╰";
  append_repeat(out, "─", inner + 2);
  out += "╯";
  out += reset;
  out += "\n";
}

}  // namespace md::render
