/*
 * Turns a Style into terminal escape sequences and keeps foreign text from bringing in its own.
 * Single sequences are built first, then a full set of them is cached per thread and reused until
 * the style's bytes change; two sequences can also be merged into one. Colours come from the
 * Style, which environment variables may override for a terminal. The remaining functions treat
 * text byte by byte or character by character: mapping it through a table, measuring it without
 * its sequences, and stripping control characters.
 */
#include <cstdlib>
#include <cstring>

#include "core/unicode.hpp"
#include "md/looks.hpp"
#include "md/render.hpp"
#include "md/width.hpp"

namespace md::render {

namespace {

// The decimal digits of 0..255.
void append_byte(std::string& out, unsigned v) {
  if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
  // The test is on the whole value, so 205 keeps its middle zero and gives '2', '0', '5', while 7
  // gets past both tests and gives one digit.
  if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// Gives an empty string when colour is off or nothing is asked for, so the result can be appended
// without a check. For code "1" and the colour 1, 2, 3 the result is ESC[1;38;2;1;2;3m.
std::string Style::sgr(std::initializer_list<std::string_view> codes, std::optional<Rgb> colour) const {
  if (!color || (codes.size() == 0 && !colour)) return {};
  std::string out;
  out.reserve(32);
  out += "\x1b[";
  for (auto c : codes) {
    // A length of 2 means that just the introducer is there, so a semicolon goes between
    // parameters and never before the first; an empty code adds nothing.
    if (out.size() > 2 && !c.empty()) out.push_back(';');
    out.append(c);
  }
  if (colour) {
    if (out.size() > 2) out.push_back(';');
    out += "38;2;";
    append_byte(out, colour->r);
    out.push_back(';');
    append_byte(out, colour->g);
    out.push_back(';');
    append_byte(out, colour->b);
  } else if (out.size() == 2) {
    // All codes were empty strings. ESC[m would be read as a reset of all attributes, so no
    // sequence is given at all.
    return {};
  }
  out.push_back('m');
  return out;
}

namespace {

// A style is plain bytes (a flag and eight colours, no padding), so equal bytes are equal styles.
static_assert(sizeof(Style) == 1 + 8 * sizeof(Rgb) && sizeof(Rgb) == 3);
bool same_style(const Style& a, const Style& b) { return std::memcmp(&a, &b, sizeof(Style)) == 0; }

// With st.color off all these fields become empty strings, because sgr() returns nothing then.
void make_looks(const Style& st, Looks& l) {
  l.bold = st.sgr({"1"});
  l.italic = st.sgr({"3"});
  l.underline = st.sgr({"4"});
  l.reverse = st.sgr({"7"});
  l.strike = st.sgr({"9"}, st.muted);
  l.code = st.sgr({}, st.code);
  l.accent = st.sgr({}, st.accent);
  l.muted = st.sgr({}, st.muted);
  l.success = st.sgr({}, st.success);
  l.warn = st.sgr({}, st.warn);
  l.link = st.sgr({}, st.link);
  l.error = st.sgr({}, st.error);
  l.dim_muted = st.sgr({"2"}, st.muted);
  l.bold_accent = st.sgr({"1"}, st.accent);
  l.underline_link = st.sgr({"4"}, st.link);
  l.italic_code = st.sgr({"3"}, st.code);
  l.bold_heading = st.sgr({"1"}, st.heading);
}

}  // namespace

// The reference points into this thread's cache: a later call on the same thread with a different
// style overwrites what it refers to, and it must not outlive the thread. Copy the strings when
// two styles are needed side by side.
const Looks& looks(const Style& style) {
  struct Cache {
    // Tells an unfilled cache from one whose default key happens to equal the style asked for.
    bool made = false;
    Style key;
    Looks looks;
  };
  thread_local Cache cache;
  if (!cache.made || !same_style(cache.key, style)) {
    cache.key = style;
    make_looks(style, cache.looks);
    cache.made = true;
  }
  return cache.looks;
}

// Wants three numbers of 0..255 between semicolons, with white space around them allowed. A part
// that is no such number is passed over, not counted: "1;x;2;3" gives 1, 2, 3, while "1;2" and
// "1;2;300" give nothing.
std::optional<Rgb> parse_rgb(std::string_view value) {
  std::vector<int> nums;
  size_t i = 0;
  // The last part ends at value.size(), which puts i one past it and ends the loop; an empty value
  // makes one round with an empty part.
  while (i <= value.size()) {
    size_t semi = value.find(';', i);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view part = core::text::trim(value.substr(i, semi - i));
    bool ok = !part.empty() && part.size() <= 3;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') ok = false;
      else v = v * 10 + (c - '0');
    }
    if (ok && v <= 255) nums.push_back(v);
    i = semi + 1;
  }
  if (nums.size() != 3) return std::nullopt;
  return Rgb{static_cast<uint8_t>(nums[0]), static_cast<uint8_t>(nums[1]),
             static_cast<uint8_t>(nums[2])};
}

Style terminal_style_from_env() {
  Style s;
  s.color = true;
  // An unset variable and an unreadable value look the same to the caller, and both leave the
  // style's default in place.
  auto env = [](const char* name) -> std::optional<Rgb> {
    const char* v = std::getenv(name);
    return v ? parse_rgb(v) : std::nullopt;
  };
  // The accent variable also sets headings and links, so these three always change together here.
  if (auto c = env("TOLVANE_ACCENT_RGB")) s.heading = s.accent = s.link = *c;
  if (auto c = env("TOLVANE_MUTED_RGB")) s.muted = *c;
  if (auto c = env("TOLVANE_SUCCESS_RGB")) s.success = *c;
  if (auto c = env("TOLVANE_WARN_RGB")) s.warn = *c;
  if (auto c = env("TOLVANE_ERROR_RGB")) s.error = *c;
  return s;
}

namespace {
// Strips the frame of a sequence down to its parameters: ESC[1m becomes "1".
std::string_view params_of(std::string_view s) {
  while (s.substr(0, 2) == "\x1b[") s.remove_prefix(2);
  while (!s.empty() && s.back() == 'm') s.remove_suffix(1);
  return s;
}
}  // namespace

// One sequence in place of two: ESC[1m and ESC[3m give ESC[1;3m. Terminals apply parameters from
// left to right, so where both set a colour the inner one wins.
std::string combine(std::string_view outer, std::string_view inner) {
  if (outer.empty()) return std::string(inner);
  if (inner.empty()) return std::string(outer);
  std::string out = "\x1b[";
  out.append(params_of(outer));
  out.push_back(';');
  out.append(params_of(inner));
  out.push_back('m');
  return out;
}

// The nth key is replaced by the nth character of the table, so '+' takes the character at index
// 10. It is all or nothing: one character without a mapping returns the whole text unchanged
// behind the marker, never a half-mapped mixture.
std::string map_script(std::string_view text, std::string_view table, std::string_view marker) {
  if (text.empty()) return {};
  static constexpr std::string_view kKeys = "0123456789+-=()ni";
  // The table's characters, split once.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < table.size();) {
    size_t at = i;
    core::text::next_code_point(table, i);
    chars.push_back(table.substr(at, i - at));
  }
  std::string out;
  for (char c : text) {
    size_t pos = kKeys.find(c);
    // A table may be shorter than the keys: with 15 characters, 'n' and 'i' (indexes 15 and 16)
    // have no mapping.
    if (pos == std::string_view::npos || pos >= chars.size()) {
      return std::string(marker) + std::string(text);
    }
    out.append(chars[pos]);
  }
  return out;
}

size_t marker_display_width(std::string_view s) {
  std::string visible;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      size_t m = s.find('m', i);
      // A sequence without its closing 'm' hides the rest of the text, so measuring stops here.
      if (m == std::string_view::npos) break;
      i = m + 1;
      continue;
    }
    visible.push_back(s[i++]);
  }
  return unicode::str_width(visible);
}

bool is_clean(std::string_view s) {
  // Most text holds nothing to remove: no control byte, no DEL, no C1 control (C2 80..C2 9F).
  for (char ch : s) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f || b == 0xc2) return false;
  }
  return true;
}

std::string clean_text(std::string_view s, bool keep_newlines) {
  if (is_clean(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b) {  // escape sequence: drop it whole
      ++i;
      if (i >= s.size()) break;
      char k = s[i++];
      if (k == '[') {  // CSI: parameters and intermediates up to a final byte
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
        // Steps over the final byte too; a sequence cut off by the end of the text has none.
        if (i < s.size()) ++i;
      } else if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X') {
        // string sequences end at BEL or ESC "\"
        while (i < s.size()) {
          if (s[i] == '\x07') {
            ++i;
            break;
          }
          if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
            i += 2;
            break;
          }
          // An ESC without a backslash after it is swallowed like other content, and an
          // unterminated string sequence drops everything up to the end of the text.
          ++i;
        }
      }
      continue;
    }
    if (b < 0x80) {
      // Tabs, and line feeds that are not kept, become spaces so that the words around them stay
      // apart; other control bytes vanish.
      if (b == '\n' && keep_newlines) out.push_back('\n');
      else if (b == '\t' || b == '\n') out.push_back(' ');
      else if (b >= 0x20 && b != 0x7f) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t at = i;
    char32_t c = core::text::next_code_point(s, i);
    if (c >= 0x80 && c <= 0x9f) continue;  // C1 controls (CSI, OSC ... as single characters)
    // One byte consumed means an invalid byte, which is replaced by an encoded U+FFFD. A genuine
    // U+FFFD takes three bytes and is copied below.
    if (c == 0xFFFD && i - at == 1) {
      out.append("\xEF\xBF\xBD");
      continue;
    }
    out.append(s.substr(at, i - at));
  }
  return out;
}

}  // namespace md::render
