/*
 * Maps UTF-8 text to upper or lower case one code point at a time, trying three routes in order:
 * ASCII by arithmetic, code points in the special table by writing out their whole replacement
 * sequence, and the rest through the simple mapping in core::text. to_upper and to_lower share
 * this loop and differ only in the direction flag and the fallback they pass in.
 */
#include "executor/casing.hpp"

#include <algorithm>
#include <vector>

#include "core/unicode.hpp"

namespace executor::casing {

namespace {

struct Special {
  char32_t code;
  const char32_t* lower;
  const char32_t* upper;
};

constexpr Special kSpecial[] = {
#include "executor/special_casing.inc"
};

// The table is sorted once, on first use, so its entries may be listed in any order. The returned
// pointer stays valid because the sorted vector is static.
const Special* find_special(char32_t c) {
  static const auto sorted = [] {
    std::vector<Special> v(std::begin(kSpecial), std::end(kSpecial));
    std::sort(v.begin(), v.end(), [](const Special& a, const Special& b) { return a.code < b.code; });
    return v;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), c, [](const Special& s, char32_t v) { return s.code < v; });
  return it != sorted.end() && it->code == c ? &*it : nullptr;
}

template <class Simple>
std::string map(std::string_view s, bool upper, Simple simple) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(s, i);
    if (c < 0x80) {
      char a = static_cast<char>(c);
      if (upper && a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (!upper && a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
      out += a;
      continue;
    }
    if (const Special* sp = find_special(c)) {
      for (const char32_t* p = upper ? sp->upper : sp->lower; *p; ++p) core::text::append_utf8(out, *p);
      continue;
    }
    out += simple(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) {
  return map(s, true, [](std::string_view ch) { return core::text::to_upper(ch); });
}

std::string to_lower(std::string_view s) {
  return map(s, false, [](std::string_view ch) { return core::text::to_lower(ch); });
}

}  // namespace executor::casing
