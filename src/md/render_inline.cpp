// Inline content: nodes to styled spans, spans to wrapped lines that each carry their own
// styles and resets.
#include "core/unicode.hpp"
#include "md/looks.hpp"
#include "md/render.hpp"
#include "md/width.hpp"

namespace md::render {
namespace {

using K = ast::Inline::Kind;

std::string image_label(const std::string& alt) {
  return "▣ " + (alt.empty() ? std::string("image") : clean_text(alt));
}

void emit_children(const ast::Inlines& nodes, const std::string& e, const Style& st, Spans& out) {
  for (const auto& n : nodes) emit_inline(n, e, st, out);
}

// Children inside `inner` laid over the enclosing style; with no enclosing style the shared
// sequence is used as it is.
void emit_within(const ast::Inlines& nodes, const std::string& e, const std::string& inner,
                 const Style& st, Spans& out) {
  if (e.empty() || inner.empty()) emit_children(nodes, e.empty() ? inner : e, st, out);
  else emit_children(nodes, combine(e, inner), st, out);
}

// Whether the plain text of the nodes is `s`; a lone text node is compared as it is.
bool plain_is(const ast::Inlines& nodes, const std::string& s) {
  if (nodes.size() == 1 && nodes[0].kind == K::Text) return nodes[0].text == s;
  return inline_plain(nodes) == s;
}

}  // namespace

void emit_inline(const ast::Inline& n, const std::string& e, const Style& st, Spans& out) {
  const Looks& lk = looks(st);
  switch (n.kind) {
    case K::Text:
      out.emplace_back(clean_text(n.text), e);
      break;
    case K::Strong:
      emit_within(n.children, e, lk.bold, st, out);
      break;
    case K::Emph:
      emit_within(n.children, e, lk.italic, st, out);
      break;
    case K::Strike:
      emit_within(n.children, e, lk.strike, st, out);
      break;
    case K::Underline:
      emit_within(n.children, e, lk.underline, st, out);
      break;
    case K::Code:
      // Code spans keep their inner line feeds; the wrapper turns them into line ends.
      out.push_back({clean_text(n.text, true), lk.code});
      break;
    case K::Image:
      out.push_back({image_label(n.text), lk.accent});
      if (!n.url.empty()) out.push_back({" (" + clean_text(n.url) + ")", lk.dim_muted});
      break;
    case K::Break:
      out.push_back({"\n", ""});
      break;
    case K::Kbd:
      if (st.color) out.push_back({" " + clean_text(inline_plain(n.children)) + " ", lk.reverse});
      else out.push_back({"[" + clean_text(inline_plain(n.children)) + "]", ""});
      break;
    case K::Sub:
      out.push_back({clean_text(map_script(inline_plain(n.children), kSubscript, "_")), e});
      break;
    case K::Sup:
      out.push_back({clean_text(map_script(inline_plain(n.children), kSuperscript, "^")), e});
      break;
    case K::FootnoteRef:
      out.push_back({clean_text(map_script(n.text, kSuperscript, "^")), lk.accent});
      break;
    case K::Math:
      out.push_back({clean_text(n.text), combine(e, lk.italic_code)});
      break;
    case K::Link: {
      std::string url = clean_text(n.url);
      bool hyper = st.color && !url.empty();
      if (hyper) out.push_back({"", "\x1b]8;;" + url + "\x1b\\"});
      std::string combined;
      const std::string& l = e.empty() ? lk.underline_link : (combined = combine(e, lk.underline_link));
      bool single_image = n.children.size() == 1 && n.children[0].kind == K::Image;
      if (single_image) out.push_back({image_label(n.children[0].text), l});
      else emit_children(n.children, l, st, out);
      if (hyper) out.push_back({"", "\x1b]8;;\x1b\\"});
      if (!url.empty() && (single_image || !plain_is(n.children, n.url)))
        out.push_back({" (" + url + ")", lk.dim_muted});
      break;
    }
  }
}

std::string inline_plain(const ast::Inlines& nodes) {
  std::string s;
  for (const auto& n : nodes) {
    switch (n.kind) {
      case K::Text:
      case K::Code:
      case K::Math:
        s += n.text;
        break;
      case K::Strong:
      case K::Emph:
      case K::Strike:
      case K::Underline:
      case K::Link:
        s += inline_plain(n.children);
        break;
      case K::Image:
        s += "▣ " + n.text;
        break;
      case K::Break:
        s += ' ';
        break;
      case K::Kbd:
        s += "[" + inline_plain(n.children) + "]";
        break;
      case K::Sub:
        s += map_script(inline_plain(n.children), kSubscript, "_");
        break;
      case K::Sup:
        s += map_script(inline_plain(n.children), kSuperscript, "^");
        break;
      case K::FootnoteRef:
        s += map_script(n.text, kSuperscript, "^");
        break;
    }
  }
  return s;
}

std::string inline_styled(const ast::Inlines& nodes, const Style& style) {
  Spans spans;
  for (const auto& n : nodes) emit_inline(n, "", style, spans);
  std::string out;
  for (const auto& sp : spans) {
    if (sp.style.empty()) {
      out += sp.text;
    } else {
      out += sp.style;
      out += sp.text;
      out += style.reset();
    }
  }
  return out;
}

namespace {

// A place in the spans: a span and a byte offset in its text.
struct Pos {
  size_t span, off;
};

// Walks the characters once and hands each finished line, as a range of places, to `emit`
// as soon as it is known; nothing is copied here.
template <typename Emit>
void wrap_ranges(const Spans& spans, size_t width, Emit&& emit) {
  Pos start{0, 0};
  size_t s = 0;        // width of the current line
  size_t count = 0;    // characters on it
  bool space = false;  // a space on it, at `space_at`
  Pos space_at{0, 0};
  size_t after_w = 0, after_n = 0;  // width and count of the characters after that space
  bool any = false;
  for (size_t si = 0; si < spans.size(); ++si) {
    const std::string& t = spans[si].text;
    size_t i = 0;
    while (i < t.size()) {
      any = true;
      // Visible ASCII other than space, as much as fits on the line, is taken whole: each of
      // those characters is one cell wide and breaks nothing.
      size_t room = width > s ? width - s : 0;
      size_t j = i;
      while (j < t.size() && j - i < room && t[j] > 0x20 && t[j] < 0x7f) ++j;
      if (j > i) {
        size_t n = j - i;
        s += n;
        count += n;
        after_w += n;
        after_n += n;
        i = j;
        if (i >= t.size()) break;
      }
      size_t at = i;
      unsigned char b0 = static_cast<unsigned char>(t[i]);
      char32_t c = b0 < 0x80 ? (++i, static_cast<char32_t>(b0)) : core::text::next_code_point(t, i);
      if (c == '\n') {
        emit(start, Pos{si, at});
        start = {si, i};
        s = count = 0;
        space = false;
        continue;
      }
      unsigned k = (c >= 0x20 && c < 0x7f) ? 1u : unicode::char_width(c);
      if (s + k > width && count > 0) {
        if (space) {
          emit(start, space_at);
          start = {space_at.span, space_at.off + 1};
          s = after_w;
          count = after_n;
        } else {
          emit(start, Pos{si, at});
          start = {si, at};
          s = count = 0;
        }
        space = false;
      }
      s += k;
      ++count;
      if (c == ' ') {
        space = true;
        space_at = {si, at};
        after_w = after_n = 0;
      } else {
        after_w += k;
        ++after_n;
      }
    }
  }
  if (!any) {
    emit(Pos{0, 0}, Pos{0, 0});  // one empty line
    return;
  }
  emit(start, Pos{spans.size() - 1, spans.back().text.size()});
}

// Appends the characters of a line range, each span's part inside its style and a reset,
// with trailing spaces dropped.
void append_range(const Spans& spans, Pos from, Pos to, std::string& str) {
  if (spans.empty()) return;
  while (true) {
    while (to.off == 0 && to.span > from.span) {
      --to.span;
      to.off = spans[to.span].text.size();
    }
    if (to.span == from.span && to.off <= from.off) break;
    if (to.off == 0 || spans[to.span].text[to.off - 1] != ' ') break;
    --to.off;
  }
  for (size_t sp = from.span; sp <= to.span && sp < spans.size(); ++sp) {
    const std::string& t = spans[sp].text;
    size_t b = sp == from.span ? from.off : 0;
    size_t e = sp == to.span ? to.off : t.size();
    if (b >= e) continue;
    const std::string& style = spans[sp].style;
    if (!style.empty()) str += style;
    str.append(t, b, e - b);
    if (!style.empty()) str += "\x1b[0m";
  }
}

}  // namespace

std::vector<std::string> wrap(const Spans& spans, size_t width) {
  std::vector<std::string> out;
  wrap_ranges(spans, width, [&](Pos from, Pos to) {
    append_range(spans, from, to, out.emplace_back());
  });
  return out;
}

void wrap_into(const Spans& spans, size_t width, std::string& out) {
  wrap_ranges(spans, width, [&](Pos from, Pos to) {
    append_range(spans, from, to, out);
    out.push_back('\n');
  });
}

}  // namespace md::render
