/*
 * Text helpers that work on raw bytes: trimming white space, making a string valid UTF-8, and
 * comparing a prefix without regard to case. None needs valid input or keeps state.
 */
#include "agent_core/text_util.hpp"

#include <cctype>


namespace agent_core::text {

namespace {
// Length of a white-space character at the start (or end) of s, 0 when there is none.
size_t ws_prefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Entries are two or three bytes long; a longer one would also need its length added in
  // ws_suffix.
  static constexpr std::string_view kMulti[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto m : kMulti)
    if (s.substr(0, m.size()) == m) return m.size();
  return 0;
}
size_t ws_suffix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // The last n bytes must be one white-space character of exactly n bytes. For a string ending in
  // " x" the prefix test gives 1, not 2, so the x stays.
  for (size_t n : {2u, 3u})
    if (s.size() >= n && ws_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}
}  // namespace

// Returns a view into the caller's bytes, which must outlive it.
std::string_view trim(std::string_view s) {
  while (size_t n = ws_prefix(s)) s.remove_prefix(n);
  while (size_t n = ws_suffix(s)) s.remove_suffix(n);
  return s;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length; 0 marks a byte that cannot start a character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok && len > 1) {
      uint32_t cp = c & (0xff >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
      // Refuses overlong forms, surrogates and values above the Unicode range. The bytes C0 80
      // decode to 0 in two bytes, so each is replaced.
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Skips a single byte, so a valid character right after a broken one is kept.
      ++i;
    }
  }
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace agent_core::text
