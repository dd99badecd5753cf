#include "browser/text.hpp"

#include <re2/re2.h>

#include "core/unicode.hpp"

namespace browser {

namespace {

// The patterns are fixed; each is compiled once per process. RE2 matches in linear time and
// treats `.*?` as the shortest match, as the reduction needs.
const RE2& dropped_blocks() {
  static const RE2 re(
      "(?is)<(script|style|noscript|iframe|object|embed|head|template|svg)[^>]*>.*?"
      "</(script|style|noscript|iframe|object|embed|head|template|svg)>");
  return re;
}
const RE2& comments() {
  static const RE2 re("(?s)<!--.*?-->");
  return re;
}
const RE2& block_ends() {
  static const RE2 re(
      "(?i)</(p|div|h1|h2|h3|h4|h5|h6|li|tr|section|article|aside|footer|header|table|ul|ol|blockquote|pre|br)>");
  return re;
}
const RE2& any_tag() {
  static const RE2 re("(?s)<[^>]+>");
  return re;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string s(text);
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"&amp;", "&"},  {"&lt;", "<"},     {"&gt;", ">"},     {"&quot;", "\""}, {"&#39;", "'"},
      {"&#x27;", "'"}, {"&nbsp;", " "},   {"&ndash;", "-"},  {"&mdash;", "-"}, {"&#47;", "/"}};
  for (const auto& [from, to] : kForms) replace_all(s, from, to);
  return s;
}

std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  size_t i = 0;
  while (i < text.size()) {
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

std::string strip_tags(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, any_tag(), " ");
  return unescape(s);
}

std::string html_to_text(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, dropped_blocks(), " ");
  RE2::GlobalReplace(&s, comments(), " ");
  RE2::GlobalReplace(&s, block_ends(), "\n");
  RE2::GlobalReplace(&s, any_tag(), " ");
  return collapse(unescape(s));
}

}  // namespace browser
