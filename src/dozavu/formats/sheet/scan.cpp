/*
 * Reads XML in one forward pass, with a single position shared by the two Scanner methods. next()
 * moves that position past one tag and fills a Tag whose name and attribute text are views into
 * the input, so the input must outlive them. text_until_close() goes on from the same position and
 * itself calls next() to follow nesting. attr() later picks one value out of a Tag's attribute
 * text, and decode_entities() serves both it and the text collector.
 */
#include "dozavu/formats/sheet/scan.hpp"

#include "core/unicode.hpp"
#include <charconv>
#include <cstdint>

namespace dozavu::formats::sheet::scan {

namespace {
void put_utf8(std::string& out, uint32_t cp) { core::text::append_utf8(out, static_cast<char32_t>(cp)); }
// Cuts at the first colon: "x:row" gives "row", and "row" stays as it is.
std::string_view local_of(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// Decodes in one pass, so "&amp;lt;" gives "&lt;" and not "<". A reference that is unknown,
// malformed or without a near semicolon keeps its '&', and the loop then copies the rest as plain
// text: "&nbsp;" comes out unchanged.
std::string decode_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    const size_t semi = raw.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view ent = raw.substr(i + 1, semi - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) {
        out += '&';
        continue;
      }
      put_utf8(out, cp);
    } else {
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

bool Scanner::next(Tag& tag) {
  while (true) {
    const size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) {
      i_ = s_.size();
      return false;
    }
    std::string_view rest = s_.substr(lt);
    auto skip_to = [&](std::string_view end) {
      const size_t e = s_.find(end, lt);
      i_ = e == std::string_view::npos ? s_.size() : e + end.size();
    };
    // Comments and CDATA must be tested before the general "<!" case, which ends at the first '>'
    // and would stop inside a comment that holds one.
    if (rest.starts_with("<!--")) {
      skip_to("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      skip_to("]]>");
      continue;
    }
    if (rest.starts_with("<?") || rest.starts_with("<!")) {
      skip_to(">");
      continue;
    }
    size_t j = lt + 1;
    tag.closing = j < s_.size() && s_[j] == '/';
    if (tag.closing) ++j;
    const size_t name_start = j;
    while (j < s_.size() && !is_space(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    tag.local = local_of(s_.substr(name_start, j - name_start));
    // The end of the tag, with '>' inside quoted attribute values passed over.
    char quote = 0;
    size_t k = j;
    for (; k < s_.size(); ++k) {
      const char c = s_[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // Input that ends inside a tag counts as the end; the Tag may be partly filled by then, so use
    // it only after a true result.
    if (k >= s_.size()) {
      i_ = s_.size();
      return false;
    }
    // In "<a/>" the name stops at the slash, so j is on '/' and k on '>': the tag is self-closing
    // and its attribute text is empty.
    tag.self_closing = k > j && s_[k - 1] == '/';
    tag.attrs = s_.substr(j, k - j - (tag.self_closing ? 1 : 0));
    i_ = k + 1;
    return true;
  }
}

// Call it right after next() has returned an opening tag that is not self-closing; otherwise it
// reads on to the end tag of the parent. depth counts the elements opened below that one, so an
// end tag at depth 0 is the one looked for.
std::string Scanner::text_until_close(std::string_view only_in, std::string_view skip) {
  std::string out;
  int depth = 0, skipping = 0, inside = 0;
  auto keeping = [&] { return !skipping && (only_in.empty() || inside); };
  while (i_ < s_.size()) {
    const size_t lt = s_.find('<', i_);
    const size_t end = lt == std::string_view::npos ? s_.size() : lt;
    if (keeping()) out += decode_entities(s_.substr(i_, end - i_));
    i_ = end;
    if (lt == std::string_view::npos) break;
    // CDATA is taken here, without entity decoding, because next() would pass over it.
    if (s_.substr(lt).starts_with("<![CDATA[")) {
      const size_t e = s_.find("]]>", lt);
      const size_t stop = e == std::string_view::npos ? s_.size() : e;
      if (keeping()) out += s_.substr(lt + 9, stop - std::min(stop, lt + 9));
      i_ = e == std::string_view::npos ? s_.size() : e + 3;
      continue;
    }
    Tag t;
    if (!next(t)) break;
    if (t.closing) {
      if (depth == 0) break;
      // skipping and inside hold the depth at which the outermost matching element opened, 0
      // meaning none, so a nested element of the same name does not end the state early.
      if (skipping == depth) skipping = 0;
      if (inside == depth) inside = 0;
      --depth;
    } else if (!t.self_closing) {
      ++depth;
      if (!skipping && !skip.empty() && t.local == skip) skipping = depth;
      if (!inside && !only_in.empty() && t.local == only_in) inside = depth;
    }
  }
  return out;
}

// The first match wins, and an attribute with an empty value gives an empty string, not nullopt.
// Without the xmlns test, a lookup of "r" would match the declaration xmlns:r.
std::optional<std::string> attr(std::string_view attrs, std::string_view local) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    const size_t name_start = i;
    while (i < attrs.size() && attrs[i] != '=' && !is_space(attrs[i])) ++i;
    std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i >= attrs.size() || attrs[i] != '=') {
      if (name.empty()) ++i;
      continue;
    }
    ++i;
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i >= attrs.size()) break;
    const char q = attrs[i];
    // The position is already past '=', so an unquoted value is read as the next name and the loop
    // still moves on.
    if (q != '"' && q != '\'') continue;
    const size_t close = attrs.find(q, i + 1);
    if (close == std::string_view::npos) break;
    std::string_view value = attrs.substr(i + 1, close - i - 1);
    i = close + 1;
    // Namespace declarations are not attributes of the element.
    if (name.starts_with("xmlns")) continue;
    if (local_of(name) == local) return decode_entities(value);
  }
  return std::nullopt;
}

}  // namespace dozavu::formats::sheet::scan
