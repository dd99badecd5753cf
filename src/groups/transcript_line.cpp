/*
 * Reads a transcript line of the usual shape into a GroupMessage by hand, and gives nothing for
 * whatever it does not recognise. One Cursor moves along the line: read_string takes the keys and
 * text values, and value_end measures the meta value, which goes to the full JSON parser. A result
 * means the whole line was understood; no result does not by itself mean the line is damaged.
 */
#include "groups/transcript_line.hpp"

#include "core/unicode.hpp"

namespace groups::types {

namespace {

struct Cursor {
  std::string_view s;
  size_t i = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Skips blanks even when the character does not match, so a failed eat can still move the
  // cursor.
  bool eat(char c) {
    space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

// A JSON string at the cursor without escapes other than the simple ones; surrogate escapes
// and anything unusual give nothing (the general reader then decides).
bool read_string(Cursor& c, std::string& out) {
  c.space();
  if (c.i >= c.s.size() || c.s[c.i] != '"') return false;
  ++c.i;
  out.clear();
  // Start of the plain bytes not yet copied; they go out in one piece at each escape or at the
  // closing quote.
  size_t run = c.i;
  while (c.i < c.s.size()) {
    const unsigned char ch = static_cast<unsigned char>(c.s[c.i]);
    if (ch == '"') {
      out.append(c.s, run, c.i - run);
      ++c.i;
      return true;
    }
    if (ch < 0x20) return false;
    if (ch != '\\') {
      ++c.i;
      continue;
    }
    out.append(c.s, run, c.i - run);
    if (++c.i >= c.s.size()) return false;
    switch (c.s[c.i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (c.i + 4 >= c.s.size()) return false;
        unsigned v = 0;
        for (size_t k = 1; k <= 4; ++k) {
          const int d = core::text::hex_digit_value(c.s[c.i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<unsigned>(d);
        }
        if (v >= 0xD800 && v <= 0xDFFF) return false;
        core::text::append_utf8(out, static_cast<char32_t>(v));
        c.i += 4;
        break;
      }
      default:
        return false;
    }
    ++c.i;
    run = c.i;
  }
  return false;
}

// The end of the JSON value at the cursor (strings and nesting balanced), for handing the
// value to the general parser; npos when it runs off the line.
size_t value_end(const Cursor& c) {
  size_t i = c.i;
  int depth = 0;
  bool in_string = false;
  for (; i < c.s.size(); ++i) {
    const char ch = c.s[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      if (!in_string && depth == 0) return i + 1;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '{' || ch == '[') ++depth;
    else if (ch == '}' || ch == ']') {
      // This bracket closes the enclosing object: for the value 5 in "5}" the end is the brace,
      // left for the caller.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && ch == ',') return i;
  }
  return depth == 0 && !in_string ? i : std::string_view::npos;
}

}  // namespace

std::optional<GroupMessage> read_plain_message_line(std::string_view line) {
  if (!core::text::is_valid_utf8(line)) return std::nullopt;
  Cursor c{line};
  if (!c.eat('{')) return std::nullopt;
  GroupMessage m;
  // Same order as the first six of kKeys, since one index serves both.
  std::string* texts[] = {&m.id, &m.group_id, &m.role, &m.author, &m.content, &m.created_at};
  constexpr std::string_view kKeys[] = {"id", "group_id", "role", "author", "content", "created_at", "meta"};
  bool seen[7] = {};
  std::string key;
  if (!c.eat('}')) {
    do {
      if (!read_string(c, key) || !c.eat(':')) return std::nullopt;
      size_t k = 0;
      while (k < 7 && kKeys[k] != key) ++k;
      if (k == 7 || seen[k]) return std::nullopt;  // unknown or repeated keys: the general reader
      seen[k] = true;
      c.space();
      if (k < 6) {
        if (!read_string(c, *texts[k])) return std::nullopt;
        // In a do-while, continue still runs the comma test below.
        continue;
      }
      const size_t end = value_end(c);
      if (end == std::string_view::npos || end == c.i) return std::nullopt;
      auto v = core::json::parse_strict(line.substr(c.i, end - c.i));
      if (!v) return std::nullopt;
      m.meta = std::move(*v);
      c.i = end;
    } while (c.eat(','));
    if (!c.eat('}')) return std::nullopt;
  }
  c.space();
  if (c.i != line.size()) return std::nullopt;
  // Only author and meta may be missing; "{}" gets this far and fails here.
  if (!seen[0] || !seen[1] || !seen[2] || !seen[4] || !seen[5]) return std::nullopt;
  return m;
}

}  // namespace groups::types
