/*
 * Tests inline trees for content, flattens them to plain text, and turns list numbers into marker
 * text. Both tree walks descend through link children by recursion, so deeper link nesting means
 * deeper calls. label() builds on ordinal(), which hands the number to alpha() or roman() and
 * raises the case afterwards.
 */
#include "dozavu/model/document.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/unicode.hpp"

namespace dozavu::model {

namespace inline_ {

Inline text(std::string s, TextStyle style) { return Inline{Text{std::move(s), style}}; }

namespace {
bool inline_is_empty(const Inline& in) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // A link is empty only if it has neither a target nor content in its children, so a
        // textless link with a target still counts. Images and note references count even with no
        // alt text or id.
        if constexpr (std::is_same_v<T, Text>) return core::text::is_blank(x.text);
        else if constexpr (std::is_same_v<T, Link>) return x.target.value.empty() && inlines_are_empty(x.children);
        else if constexpr (std::is_same_v<T, Image> || std::is_same_v<T, NoteRef>) return false;
        else return true;  // Anchor, LineBreak
      },
      in.v);
}
}  // namespace

bool inlines_are_empty(const std::vector<Inline>& inlines) {
  return std::all_of(inlines.begin(), inlines.end(), inline_is_empty);
}

// Appends to what out already holds, which lets the recursion share one buffer. Anchors and note
// references add nothing.
void collect_plain_text(const std::vector<Inline>& inlines, std::string& out) {
  for (const auto& in : inlines) {
    if (auto* t = std::get_if<Text>(&in.v)) out += t->text;
    else if (auto* i = std::get_if<Image>(&in.v)) out += i->alt;
    else if (auto* l = std::get_if<Link>(&in.v)) collect_plain_text(l->children, out);
    else if (std::holds_alternative<LineBreak>(in.v)) out += '\n';
  }
}

std::string inlines_to_plain_text(const std::vector<Inline>& inlines) {
  std::string out;
  collect_plain_text(inlines, out);
  return out;
}

}  // namespace inline_

namespace list {

// Letters have no zero digit, so 1 comes off before each division. 28 becomes 27, giving 'b' and 1
// left over; that becomes 0, giving 'a'; reversed, the result is "ab".
std::string alpha(uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  do {
    n -= 1;
    out += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// Greedy from the largest value, which works because the pairs descend and include the subtractive
// forms: 1994 gives m, cm, xc, iv. Numbers outside 1 to 3999 fall back to decimal digits.
std::string roman(uint64_t n) {
  if (n == 0 || n > 3999) return std::to_string(n);
  static constexpr std::array<std::pair<uint64_t, const char*>, 13> kPairs = {{
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"}, {10, "x"}, {9, "ix"}, {5, "v"}, {4, "iv"}, {1, "i"}}};
  std::string out;
  for (auto [value, letters] : kPairs)
    while (n >= value) {
      out += letters;
      n -= value;
    }
  return out;
}

namespace {
std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
}  // namespace

std::string ordinal(MarkerKind kind, uint64_t number) {
  switch (kind) {
    case MarkerKind::Decimal: return std::to_string(number);
    case MarkerKind::LowerAlpha: return alpha(number);
    case MarkerKind::UpperAlpha: return upper_ascii(alpha(number));
    case MarkerKind::LowerRoman: return roman(number);
    case MarkerKind::UpperRoman: return upper_ascii(roman(number));
    case MarkerKind::Bullet: break;
  }
  return "-";
}

std::string label(MarkerKind kind, uint64_t number) {
  if (kind == MarkerKind::Bullet) return "-";
  return ordinal(kind, number) + ".";
}

}  // namespace list

namespace block {
Block paragraph(std::vector<inline_::Inline> inlines) { return Block{Paragraph{std::move(inlines)}}; }
}  // namespace block

}  // namespace dozavu::model
