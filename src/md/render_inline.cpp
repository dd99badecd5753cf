// Inline content: nodes to styled spans, spans to wrapped lines that each carry their own
// styles and resets.
#include "core/unicode.hpp"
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

}  // namespace

void emit_inline(const ast::Inline& n, const std::string& e, const Style& st, Spans& out) {
  switch (n.kind) {
    case K::Text:
      out.push_back({clean_text(n.text), e});
      break;
    case K::Strong:
      emit_children(n.children, combine(e, st.sgr({"1"})), st, out);
      break;
    case K::Emph:
      emit_children(n.children, combine(e, st.sgr({"3"})), st, out);
      break;
    case K::Strike:
      emit_children(n.children, combine(e, st.sgr({"9"}, st.muted)), st, out);
      break;
    case K::Underline:
      emit_children(n.children, combine(e, st.sgr({"4"})), st, out);
      break;
    case K::Code:
      // Code spans keep their inner line feeds; the wrapper turns them into line ends.
      out.push_back({clean_text(n.text, true), st.sgr({}, st.code)});
      break;
    case K::Image:
      out.push_back({image_label(n.text), st.sgr({}, st.accent)});
      if (!n.url.empty()) out.push_back({" (" + clean_text(n.url) + ")", st.sgr({"2"}, st.muted)});
      break;
    case K::Break:
      out.push_back({"\n", ""});
      break;
    case K::Kbd:
      if (st.color) out.push_back({" " + clean_text(inline_plain(n.children)) + " ", st.sgr({"7"})});
      else out.push_back({"[" + clean_text(inline_plain(n.children)) + "]", ""});
      break;
    case K::Sub:
      out.push_back({clean_text(map_script(inline_plain(n.children), kSubscript, "_")), e});
      break;
    case K::Sup:
      out.push_back({clean_text(map_script(inline_plain(n.children), kSuperscript, "^")), e});
      break;
    case K::FootnoteRef:
      out.push_back({clean_text(map_script(n.text, kSuperscript, "^")), st.sgr({}, st.accent)});
      break;
    case K::Math:
      out.push_back({clean_text(n.text), combine(e, st.sgr({"3"}, st.code))});
      break;
    case K::Link: {
      std::string url = clean_text(n.url);
      bool hyper = st.color && !url.empty();
      if (hyper) out.push_back({"", "\x1b]8;;" + url + "\x1b\\"});
      std::string l = combine(e, st.sgr({"4"}, st.link));
      bool single_image = n.children.size() == 1 && n.children[0].kind == K::Image;
      if (single_image) out.push_back({image_label(n.children[0].text), l});
      else emit_children(n.children, l, st, out);
      if (hyper) out.push_back({"", "\x1b]8;;\x1b\\"});
      if (!url.empty() && (single_image || inline_plain(n.children) != n.url))
        out.push_back({" (" + url + ")", st.sgr({"2"}, st.muted)});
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

std::vector<std::string> wrap(const Spans& spans, size_t width) {
  // A place in the spans: a span and a byte offset in its text. Each line is a range of
  // places; the characters are walked once and never copied until the lines are built.
  struct Pos {
    size_t span, off;
  };
  std::vector<std::pair<Pos, Pos>> lines;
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
      size_t at = i;
      unsigned char b0 = static_cast<unsigned char>(t[i]);
      char32_t c = b0 < 0x80 ? (++i, static_cast<char32_t>(b0)) : core::text::next_code_point(t, i);
      if (c == '\n') {
        lines.push_back({start, {si, at}});
        start = {si, i};
        s = count = 0;
        space = false;
        continue;
      }
      unsigned k = (c >= 0x20 && c < 0x7f) ? 1u : unicode::char_width(c);
      if (s + k > width && count > 0) {
        if (space) {
          lines.push_back({start, space_at});
          start = {space_at.span, space_at.off + 1};
          s = after_w;
          count = after_n;
        } else {
          lines.push_back({start, {si, at}});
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
  if (!any) return {std::string()};
  lines.push_back({start, {spans.size() - 1, spans.back().text.size()}});
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto [from, to] : lines) {
    // Trailing spaces go.
    while (true) {
      while (to.off == 0 && to.span > from.span) {
        --to.span;
        to.off = spans[to.span].text.size();
      }
      if (to.span == from.span && to.off <= from.off) break;
      if (to.off == 0 || spans[to.span].text[to.off - 1] != ' ') break;
      --to.off;
    }
    std::string str;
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
    out.push_back(std::move(str));
  }
  return out;
}

}  // namespace md::render
