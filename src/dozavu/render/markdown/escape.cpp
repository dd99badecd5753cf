// Backslash escaping of document text: a character gets a backslash only where its position
// could give it a Markdown meaning, so ordinary prose stays readable.
#include <utf8proc.h>

#include "core/unicode.hpp"
#include "dozavu/render/markdown/markdown.hpp"

namespace dozavu::render::markdown {

namespace {
bool is_alnum(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when everything from `i` to the next line feed (or the end) is `mark`, space or tab.
bool rest_of_line_is(std::string_view s, size_t i, char mark) {
  for (; i < s.size() && s[i] != '\n'; ++i)
    if (s[i] != mark && s[i] != ' ' && s[i] != '\t') return false;
  return true;
}
}  // namespace

namespace escape {

std::string escape_text(std::string_view s, Mode mode, Flags flags) {
  size_t last_close = std::string_view::npos, last_under = last_close, last_tick = last_close,
         last_tilde = last_close, last_star = last_close;
  // A delimiter can matter as an opener when another follows it, so one pass first records where
  // each delimiter occurs last. That spares the main loop a search ahead at each one.
  for (size_t i = 0; i < s.size(); ++i) switch (s[i]) {
      case ']': last_close = i; break;
      case '_': last_under = i; break;
      case '`': last_tick = i; break;
      case '~': last_tilde = i; break;
      case '*': last_star = i; break;
      default: break;
    }
  // npos is the largest size_t and would pass as later than any index, hence the first test.
  auto later = [](size_t last, size_t i) { return last != std::string_view::npos && last > i; };

  std::string out;
  out.reserve(s.size() + s.size() / 8);
  const bool running = mode == Mode::Running;
  bool line_start = running && flags.at_line_start;
  char32_t prev = 0;
  bool has_prev = false;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    char32_t c = core::text::next_code_point(s, i);
    size_t after = i;
    char32_t next = 0;
    bool has_next = after < s.size();
    if (has_next) {
      size_t j = after;
      next = core::text::next_code_point(s, j);
    }
    // At the end of the text, markup about to follow counts as a non-blank neighbour; otherwise
    // the end counts as blank.
    const bool next_blank = has_next ? core::text::is_white_space(next) : !flags.before_markup;
    bool esc = false;
    // List number: "1. a" becomes "1\. a", while "3.14" stays, as no white space follows the dot.
    // The backslash goes before the delimiter because one before a digit escapes nothing.
    if (line_start && c >= '0' && c <= '9') {
      size_t j = at;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      if (j < s.size() && (s[j] == '.' || s[j] == ')')) {
        size_t k = j + 1;
        bool ends = k >= s.size();
        if (!ends) {
          size_t kk = k;
          ends = core::text::is_white_space(core::text::next_code_point(s, kk));
        }
        if (ends) {
          out.append(s.substr(at, j - at));
          out += '\\';
          out += s[j];
          i = j + 1;
          line_start = false;
          prev = static_cast<unsigned char>(s[j]);
          has_prev = true;
          continue;
        }
      }
    }
    switch (c) {
      case '\\': esc = true; break;
      // A final "!" right before a link would turn the link into an image.
      case '!': esc = !has_next && flags.before_markup; break;
      case '#':
        if (line_start) {
          size_t j = at;
          while (j < s.size() && s[j] == '#') ++j;
          size_t jj = j;
          esc = j >= s.size() || core::text::is_white_space(core::text::next_code_point(s, jj));
        }
        break;
      case '*':
        // "2 * 3" stays as it is. In "a*b*c" the first star is escaped because another follows;
        // the second then has no partner and needs no backslash.
        esc = flags.in_emphasis || line_start || (!next_blank && (flags.before_markup || later(last_star, at)));
        break;
      case '+': esc = line_start && next_blank; break;
      // A bullet needs a blank after it, and a line of dashes alone is a rule or a heading
      // underline; "-5" is neither.
      case '-': esc = line_start && (next_blank || rest_of_line_is(s, at, '-')); break;
      case '>': esc = line_start; break;
      case '=': esc = line_start && rest_of_line_is(s, at, '='); break;
      case '<':
        // Tags, comments and autolinks begin this way; "a < b" and "<3" stay. The 0x80 test comes
        // before the cast, which would cut U+0161 down to 'a'.
        esc = has_next && next < 0x80 && (ascii_alpha(static_cast<char>(next)) || next == '!' || next == '/' || next == '?');
        break;
      case '[': esc = flags.in_link_text || flags.before_markup || later(last_close, at); break;
      case ']': esc = flags.in_link_text; break;
      case '_':
        // Between two letters or digits an underscore cannot open emphasis, so snake_case stays
        // readable, while "_a_" becomes "\_a_".
        if (flags.in_emphasis) esc = true;
        else if ((has_prev && is_alnum(prev) && has_next && is_alnum(next)) || next_blank) esc = false;
        else esc = flags.before_markup || later(last_under, at);
        break;
      case '`': esc = flags.in_emphasis || flags.before_markup || later(last_tick, at); break;
      case '|': esc = mode == Mode::TableCell; break;
      case '~':
        esc = flags.in_emphasis || (!next_blank && (flags.before_markup || later(last_tilde, at)));
        break;
      case '&': {
        // A reader would decode "&#" with digits or "&name;" as a character, so "&copy;" is
        // written "&amp;copy;". "R&D" stays.
        size_t j = after;
        bool entity = false;
        if (j < s.size() && s[j] == '#') entity = true;
        else {
          while (j < s.size() && ascii_alnum(s[j])) ++j;
          entity = j > after && j < s.size() && s[j] == ';';
        }
        if (entity) {
          out += "&amp;";
          line_start = false;
          prev = c;
          has_prev = true;
          continue;
        }
        break;
      }
      default: break;
    }
    if (esc) out += '\\';
    out.append(s.substr(at, after - at));
    // Leading blanks leave line_start set, since a slightly indented "# a" can still be a heading.
    if (c == '\n') line_start = running;
    else if (!core::text::is_white_space(c)) line_start = false;
    prev = c;
    has_prev = true;
  }
  return out;
}

// White space or brackets could end a bare destination too early, so such a URL goes between angle
// brackets: "a (b)" becomes "<a (b)>".
std::string format_url(std::string_view url) {
  bool wrap = false;
  size_t i = 0;
  while (i < url.size() && !wrap) {
    char32_t c = core::text::next_code_point(url, i);
    wrap = core::text::is_white_space(c) || c == '(' || c == ')' || c == '<' || c == '>';
  }
  if (!wrap) return std::string(url);
  std::string out = "<";
  for (char c : url) {
    if (c == '\n' || c == '\r') continue;
    if (c == '<') out += "%3C";
    else if (c == '>') out += "%3E";
    else out += c;
  }
  out += '>';
  return out;
}

// Serves as the text of a link without visible children. Square brackets could end that text
// early, so "a[1]" becomes "a\[1\]".
std::string escape_url_as_text(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == '\\') out += "\\\\";
    else if (c == '[') out += "\\[";
    else if (c == ']') out += "\\]";
    else out += c;
  }
  return out;
}

// One more than the longest run, but at least `minimum`: "a``b" gives 3 backticks for a minimum of
// 1.
std::string backtick_fence(std::string_view text, size_t minimum) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max(longest + 1, minimum), '`');
}

}  // namespace escape

// Control characters, line feeds included, become spaces so that the label stays on one line. Item
// content follows the label, so its end is treated as standing before markup. In running text the
// label opens the item, where a bare "1." would start a nested list; it becomes "1\.".
std::string escape_marker_label(std::string_view label, Mode mode) {
  std::string clean;
  size_t i = 0;
  while (i < label.size()) {
    char32_t c = core::text::next_code_point(label, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) clean += ' ';
    else core::text::append_utf8(clean, c);
  }
  escape::Flags f;
  f.before_markup = true;
  f.at_line_start = mode == Mode::Running;
  return escape::escape_text(clean, mode, f);
}

}  // namespace dozavu::render::markdown
