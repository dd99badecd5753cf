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
  struct Ch {
    uint32_t span;
    uint32_t begin, len;  // bytes in the span's text
    unsigned w;
  };
  // All kept characters in order; each line is a range of them.
  std::vector<Ch> chars;
  std::vector<std::pair<size_t, size_t>> lines;
  size_t start = 0;  // first character of the current line
  size_t s = 0;      // its width
  size_t last_space = SIZE_MAX;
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
        lines.emplace_back(start, chars.size());
        start = chars.size();
        s = 0;
        last_space = SIZE_MAX;
        continue;
      }
      unsigned k = unicode::char_width(c);
      if (s + k > width && chars.size() > start) {
        if (last_space != SIZE_MAX) {
          lines.emplace_back(start, last_space);
          start = last_space + 1;
          s = 0;
          for (size_t j = start; j < chars.size(); ++j) s += chars[j].w;
        } else {
          lines.emplace_back(start, chars.size());
          start = chars.size();
          s = 0;
        }
        last_space = SIZE_MAX;
      }
      chars.push_back({static_cast<uint32_t>(si), static_cast<uint32_t>(at),
                       static_cast<uint32_t>(i - at), k});
      s += k;
      if (c == ' ') last_space = chars.size() - 1;
    }
  }
  if (!any) return {std::string()};
  lines.emplace_back(start, chars.size());
  auto is_space = [&](const Ch& ch) { return ch.len == 1 && spans[ch.span].text[ch.begin] == ' '; };
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto [from, to] : lines) {
    while (to > from && is_space(chars[to - 1])) --to;
    std::string str;
    size_t i = from;
    while (i < to) {
      uint32_t sp = chars[i].span;
      size_t j = i;
      const std::string& style = spans[sp].style;
      if (!style.empty()) str += style;
      while (j < to && chars[j].span == sp) {
        str.append(spans[sp].text, chars[j].begin, chars[j].len);
        ++j;
      }
      if (!style.empty()) str += "\x1b[0m";
      i = j;
    }
    out.push_back(std::move(str));
  }
  return out;
}

}  // namespace md::render
