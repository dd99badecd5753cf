/*
 * Small independent helpers for text, emphasis and addresses. Two of them rebuild a string code
 * point by code point to normalise its white space, one of these also dropping control characters;
 * the others settle unset style flags, clear emphasis in an inline tree and recognise absolute
 * URIs.
 */
#include "dozavu/shared/text.hpp"

#include "core/unicode.hpp"

namespace dozavu::shared::text {

std::string clean_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = core::text::next_code_point(s, i);
    // Tab and line breaks are handled before the control-character test below, which would
    // otherwise drop them.
    if (c == U'\t') out += '\t';
    else if (c == U'\n') out += ' ';
    else if (c == U'\r') {
      out += ' ';
      // Makes a CR LF pair one space, not two.
      if (i < s.size() && s[i] == '\n') ++i;
    } else if (c == 0xA0) out += ' ';
    else if (c == 0xAD || c == 0x200B || c == 0xFEFF) continue;
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    else core::text::append_utf8(out, c);
  }
  return out;
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool in_ws = false;
  while (i < s.size()) {
    char32_t c = core::text::next_code_point(s, i);
    if (core::text::is_white_space(c)) {
      // Runs at the ends shrink but are not trimmed: two spaces, "a", two spaces becomes " a ".
      if (!in_ws) out += ' ';
      in_ws = true;
    } else {
      in_ws = false;
      core::text::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace dozavu::shared::text

namespace dozavu::shared::delta {

model::inline_::TextStyle StyleDelta::resolve() const {
  return {bold.value_or(false), italic.value_or(false), strike.value_or(false), code.value_or(false)};
}

// Clears the flags set in the mask, also inside links at any depth. The code flag is left alone
// even when the mask has it.
void rebase_emphasis(std::vector<model::inline_::Inline>& inlines, const model::inline_::TextStyle& mask) {
  for (auto& in : inlines) {
    if (auto* t = std::get_if<model::inline_::Text>(&in.v)) {
      if (mask.bold) t->style.bold = false;
      if (mask.italic) t->style.italic = false;
      if (mask.strike) t->style.strike = false;
    } else if (auto* l = std::get_if<model::inline_::Link>(&in.v)) {
      rebase_emphasis(l->children, mask);
    }
  }
}

}  // namespace dozavu::shared::delta

namespace dozavu::shared::uri {

bool is_absolute_uri(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // A single letter followed by a colon and a slash is a drive path: "C:/a" is refused although
  // "C" is a well-formed scheme.
  if (colon == 1 && s.size() >= 3 && (s[2] == '/' || s[2] == '\\')) return false;
  return true;
}

}  // namespace dozavu::shared::uri
