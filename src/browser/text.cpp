#include "browser/text.hpp"

#include "core/unicode.hpp"

namespace browser {

namespace {

// The reduction runs four passes over the page, each a left-to-right scan that replaces every
// match (leftmost first, never overlapping) before the next pass starts:
//   1. a dropped block: "<" + one of kDropped + anything up to the first ">", then everything
//      up to the first "</" + one of kDropped + ">"  -> " "
//   2. a comment: "<!--" up to the first "-->"          -> " "
//   3. a block end: "</" + one of kBlockEnds + ">"      -> "\n"
//   4. any other tag: "<", at least one character, up to the first ">" -> " "
// Tag names compare without regard to ASCII case. Hand-written scans instead of regular
// expressions: a fetched page may be megabytes of markup, and these run at memchr speed.
constexpr std::string_view kDropped[] = {"script", "style", "noscript", "iframe", "object",
                                         "embed",  "head",  "template", "svg"};
constexpr std::string_view kBlockEnds[] = {"p",  "div", "h1",      "h2",      "h3",     "h4",     "h5",
                                           "h6", "li",  "tr",      "section", "article", "aside", "footer",
                                           "header", "table", "ul", "ol", "blockquote", "pre", "br"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Whether `text` starts with `name`, ASCII case ignored.
bool starts_with_name(std::string_view text, std::string_view name) {
  if (text.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(text[i]) != name[i]) return false;
  return true;
}

// The length of the first name from `names` that `text` starts with, or 0. (No name in
// kDropped starts another.)
template <size_t N>
size_t name_at(std::string_view text, const std::string_view (&names)[N]) {
  for (std::string_view name : names)
    if (starts_with_name(text, name)) return name.size();
  return 0;
}

// The end of a "</name>" that starts at `at`, or npos. Every name is tried: "p" and "pre"
// both start "</pre>".
template <size_t N>
size_t closing_tag_end(std::string_view s, size_t at, const std::string_view (&names)[N]) {
  if (s.compare(at, 2, "</") != 0) return std::string_view::npos;
  std::string_view rest = s.substr(at + 2);
  for (std::string_view name : names)
    if (rest.size() > name.size() && rest[name.size()] == '>' && starts_with_name(rest, name))
      return at + 3 + name.size();
  return std::string_view::npos;
}

// Replaces every span that `match(s, lt)` finds starting at a "<" (it answers the span's end,
// or npos for none there) by `with`.
template <class Match>
std::string replace_spans(std::string_view s, std::string_view with, Match match) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    size_t end = match(s, lt);
    if (end == std::string_view::npos) continue;
    out.append(s.substr(copied, lt - copied));
    out.append(with);
    copied = end;
    lt = end - 1;
  }
  out.append(s.substr(copied));
  return out;
}

std::string drop_blocks(std::string_view s) {
  // Once a search for a closing tag has failed from some point, every later search fails.
  size_t no_close_after = std::string_view::npos;
  return replace_spans(s, " ", [&](std::string_view t, size_t lt) -> size_t {
    size_t n = name_at(t.substr(lt + 1), kDropped);
    if (n == 0) return std::string_view::npos;
    size_t gt = t.find('>', lt + 1 + n);
    if (gt == std::string_view::npos || (no_close_after != std::string_view::npos && gt >= no_close_after))
      return std::string_view::npos;
    for (size_t c = t.find("</", gt + 1); c != std::string_view::npos; c = t.find("</", c + 1))
      if (size_t end = closing_tag_end(t, c, kDropped); end != std::string_view::npos) return end;
    no_close_after = gt;
    return std::string_view::npos;
  });
}

std::string drop_comments(std::string_view s) {
  return replace_spans(s, " ", [](std::string_view t, size_t lt) -> size_t {
    if (t.compare(lt, 4, "<!--") != 0) return std::string_view::npos;
    size_t close = t.find("-->", lt + 4);
    return close == std::string_view::npos ? close : close + 3;
  });
}

std::string break_block_ends(std::string_view s) {
  return replace_spans(s, "\n", [](std::string_view t, size_t lt) { return closing_tag_end(t, lt, kBlockEnds); });
}

std::string blank_tags(std::string_view s) {
  return replace_spans(s, " ", [](std::string_view t, size_t lt) -> size_t {
    if (lt + 1 >= t.size() || t[lt + 1] == '>') return std::string_view::npos;
    size_t gt = t.find('>', lt + 1);
    return gt == std::string_view::npos ? gt : gt + 1;
  });
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string s(text);
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"&amp;", "&"},  {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"}, {"&nbsp;", " "},   {"&ndash;", "-"},  {"&mdash;", "-"}, {"&#47;", "/"}};
  for (const auto& [from, to] : kForms) core::text::replace_all(s, from, to);
  return s;
}

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // ASCII: white space is tab to carriage return and the space; a run of other ASCII
      // characters is copied in one piece.
      if ((b >= 0x09 && b <= 0x0D) || b == 0x20) {
        gap = true;
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        if (c >= 0x80 || (c >= 0x09 && c <= 0x0D) || c == 0x20) break;
        ++end;
      }
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    size_t start = i;
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_white_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string truncate(std::string_view text, size_t max_chars) { return core::text::truncate(text, max_chars); }

std::string strip_tags(std::string_view text) { return unescape(blank_tags(text)); }

std::string html_to_text(std::string_view html) {
  std::string s = drop_blocks(html);
  s = drop_comments(s);
  s = break_block_ends(s);
  s = blank_tags(s);
  return collapse(unescape(s));
}

}  // namespace browser
