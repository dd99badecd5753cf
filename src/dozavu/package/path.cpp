/*
 * Resolves a reference against the part that contains it and gives a normalized part name. The
 * fragment and query are cut off first, the base's directory supplies the starting segments, and
 * each reference segment is then applied in order. Decoding comes after splitting, so an encoded
 * character can never act as path syntax.
 */
#include "dozavu/package/path.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace dozavu::package::path {

namespace {
// Keeps empty segments, as in "a//b", for the caller to skip. The views point into s.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string percent_decode(std::string_view seg) {
  std::string out;
  for (size_t k = 0; k < seg.size(); ++k) {
    // An escape without two hex digits stays as written. "%41" gives 4 * 16 + 1 = 65, 'A'. Output
    // is not decoded again, so "%2541" ends as "%41".
    if (seg[k] == '%' && k + 2 < seg.size()) {
      int hi = core::text::hex_digit_value(seg[k + 1]), lo = core::text::hex_digit_value(seg[k + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
        continue;
      }
    }
    out.push_back(seg[k]);
  }
  return core::text::is_valid_utf8(out) ? out : core::text::repair_utf8(out);
}
}  // namespace

Result<Target> resolve(std::string_view base, std::string_view reference) {
  Target t;
  std::string_view ref = reference;
  // The fragment goes first so that a '?' inside it is not taken for a query. It is kept without
  // decoding.
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) {
    t.fragment = std::string(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  if (size_t q = ref.find('?'); q != std::string_view::npos) ref = ref.substr(0, q);
  // A reference with only a fragment or query, or nothing at all, points at the base part itself.
  if (ref.empty()) {
    t.path = std::string(base);
    return t;
  }
  std::vector<std::string> segs;
  if (!ref.starts_with('/')) {
    // Drops the base's file name: from "word/document.xml", "../media/a.png" starts at "word" and
    // ends as "media/a.png".
    size_t last = base.rfind('/');
    if (last != std::string_view::npos)
      for (auto s : split(base.substr(0, last)))
        if (!s.empty()) segs.emplace_back(s);
  }
  for (auto s : split(ref)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // At the root there is nothing to remove, so a surplus ".." is ignored.
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    std::string d = percent_decode(s);
    if (d.find('/') != std::string::npos || d.find('\\') != std::string::npos)
      return ConvertError::malformed("percent-encoded separator in package reference segment " +
                                     core::text::debug_quoted(d));
    // Plain dot segments were handled above, so one found here was written with escapes, such as
    // "%2e%2e".
    if (d == "." || d == "..")
      return ConvertError::malformed("percent-encoded traversal in package reference segment " +
                                     core::text::debug_quoted(d));
    segs.push_back(std::move(d));
  }
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k) t.path += '/';
    t.path += segs[k];
  }
  return t;
}

}  // namespace dozavu::package::path
