/*
 * Decodes, checks, measures, cuts and escapes UTF-8 text held in plain byte strings. Decoding
 * rests on one validator that judges the sequence at an offset; next_code_point builds on it, and
 * trimming, cutting by characters, case mapping and debug quoting build on that. Ill-formed input
 * is tolerated rather than refused: a bad byte decodes as U+FFFD and the scan moves on, so the
 * loops still end. Functions returning string_view return a part of their argument, which must
 * outlive the result. The ASCII and percent-encoding helpers work on bytes and need no decoding.
 */
#include "core/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <cstdio>

#include <utf8proc.h>

namespace core::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is ill-formed; `bad`
// receives the length of the maximal invalid subpart in that case (at least 1).
size_t valid_seq_len(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  // Bounds for the second byte only; later bytes always use 0x80 to 0xBF. The first byte narrows
  // them below.
  unsigned lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // The k bytes before this point fitted, so they form the invalid part. For E2 82 at the end of
    // the text, bad is 2.
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned x = b(i + k);
    unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (x < l || x > h) { bad = k; return 0; }
  }
  return len;
}

}  // namespace

// Whether the 8 bytes at p are all ASCII.
static inline bool ascii8(const char* p) {
  uint64_t w;
  // memcpy reads the word without needing alignment. The mask then tests the top bit of each byte,
  // so byte order does not matter.
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    // Skips eight ASCII bytes at a time; the length test keeps the load inside the text.
    if (i + 8 <= s.size() && ascii8(s.data() + i)) { i += 8; continue; }
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    size_t n = valid_seq_len(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = valid_seq_len(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole invalid part, so E2 82 41 becomes one U+FFFD followed by "A".
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  size_t bad;
  size_t n = valid_seq_len(s, i, bad);
  // Moves by one byte, not by the invalid part: E2 82 41 gives U+FFFD twice and then "A", where
  // repair_utf8 writes a single U+FFFD. char_count steps the same way, so the two must change
  // together.
  if (n == 0) { ++i; return 0xFFFD; }
  auto b = [&](size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // The lead byte gives the top 4 bits and each following byte 6 more: E2 82 AC gives 0x2000 +
    // 0x80 + 0x2C = U+20AC.
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so the branches below only see values that have a valid
  // UTF-8 form.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// ASCII bytes are judged without decoding: of them only tab to carriage return and space are
// white space.
namespace {
bool ascii_white(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!ascii_white(b)) break;
      ++i;
      continue;
    }
    size_t j = i;
    // Decodes on a copy of the index, so a character that is not white space stays in the result.
    // An invalid byte decodes as U+FFFD and also ends the trimming.
    if (!is_white_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const unsigned char last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!ascii_white(last)) break;
      --end;
      continue;
    }
    // Looks for the first byte of the last character by stepping back over continuation bytes, to
    // a length of at most four, the longest UTF-8 sequence.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    char32_t cp = next_code_point(s, j);
    // The decoded character must end exactly at `end`. If it stops short, the tail holds stray
    // bytes, which are kept.
    if (j != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

size_t char_count(std::string_view s) {
  // As many as next_code_point steps: a byte that starts no valid sequence counts alone.
  size_t i = 0, n = 0, bad;
  while (i < s.size()) {
    if (i + 8 <= s.size() && ascii8(s.data() + i)) {
      i += 8;
      n += 8;
      continue;
    }
    const size_t len = valid_seq_len(s, i, bad);
    // Advances one byte on invalid input, as next_code_point does, so the count agrees with
    // take_chars.
    i += len ? len : 1;
    ++n;
  }
  return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    next_code_point(s, i);
    --n;
  }
  return s.substr(0, i);
}

std::string truncate(std::string_view s, size_t n) {
  std::string_view head = take_chars(s, n);
  // Equal sizes mean that nothing was cut. Otherwise the mark comes on top of the n characters:
  // "hello" with n = 3 gives "hel…", four characters.
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "\u2026";
}

size_t floor_boundary(std::string_view s, size_t i) {
  // Must come first, since s[i] is read below; the end of the text counts as a boundary. For C3
  // A9, index 1 moves back to 0.
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::string_view cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  return s.substr(0, floor_boundary(s, max_bytes));
}

namespace {
// Maps one code point to one code point. Invalid bytes come out as U+FFFD, and the result may
// differ in length from the input, so the reserve is only a first estimate.
template <class F>
std::string map_code_points(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) append_utf8(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(next_code_point(s, i)))));
  return out;
}
}  // namespace

std::string to_lower(std::string_view s) { return map_code_points(s, utf8proc_tolower); }
std::string to_upper(std::string_view s) { return map_code_points(s, utf8proc_toupper); }

bool is_alphanumeric(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

namespace {
bool needs_debug_escape(char32_t c) {
  // The plain space belongs to category ZS, which is escaped below, so it has to be let through
  // first.
  if (c == U' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return true;
    default: return false;
  }
}
}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  // Works on bytes: those of multi-byte characters are 0x80 or above, match no case and are copied
  // as they are.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      // `continue` acts on the while loop, so the general handling after the switch is skipped.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    char buf[24];
    // U+FFFD is also a real character, three bytes long in UTF-8. Only an advance of one byte
    // marks a decoding failure, and then the raw byte is shown.
    if (c == 0xFFFD && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buf;
    } else if (needs_debug_escape(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Encodes byte by byte, so a two-byte character such as é becomes %C3%A9.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  // The size test comes first so that a text shorter than the prefix fails at once.
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Searches the untouched original and resumes after each hit: replacing "aa" by "b" in "aaa"
  // gives "ba".
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace core::text
