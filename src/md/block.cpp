// The block loop: one pass over the lines per nesting level, each construct's lines collected
// and handed to the recursive call once.
#include <algorithm>

#include "core/unicode.hpp"
#include "md/text.hpp"
#include "md/html.hpp"
#include "md/parse.hpp"

namespace md::parse {
namespace {

using md::text::is_blank;
using md::text::trim;
using md::text::trim_start;
using ast::Block;

// Bounds the recursion through quotes, lists and HTML: text nested deeper than this becomes one
// paragraph instead of using more stack.
constexpr uint32_t kMaxDepth = 32;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Joins the lines from `from` up to but not including `to`, with no line feed at the end.
std::string join_lines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) {
    if (i > from) s.push_back('\n');
    s += lines[i];
  }
  return s;
}

void strip_trailing_newlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Returns the heading level, 1 for "=" and 2 for "-", or 0. At least two characters are needed, so
// a lone "-" under a paragraph is not an underline.
int setext_underline(std::string_view line) {
  std::string_view t = trim(line);
  if (t.size() < 2) return 0;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c == '='; })) return 1;
  if (std::all_of(t.begin(), t.end(), [](char c) { return c == '-'; })) return 2;
  return 0;
}

// Table starts and indented lines are not in this list, so neither interrupts a paragraph: a line
// indented by four columns after text simply continues it.
bool stops_para(std::string_view line) {
  return is_blank(line) || fence_marker(line) || is_rule(line) || heading(line) ||
         starts_with(trim_start(line), ">") || list_marker(line) || html::starts_block(line);
}

// Fenced code (test 1). Returns the index after the block.
size_t fenced(const std::vector<std::string>& lines, size_t i, Fence f, ast::Document& out) {
  std::string_view first = lines[i];
  size_t open_indent = indent_width(first);
  std::string_view rest = trim_start(first);
  // Everything after the opening run is the info text: "```cpp" gives "cpp", which becomes the
  // block's language.
  std::string info(trim(rest.substr(f.len)));
  std::string content;
  size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    auto m = fence_marker(lines[j]);
    // The closing run must use the same character and be at least as long, so a block opened with
    // four backticks can show a line of three. Without a closing line the block runs to the end of
    // the lines.
    if (m && m->ch == f.ch && m->len >= f.len) {
      ++j;
      break;
    }
    // The opening fence's own indentation is taken off each line; a line indented less is kept as
    // it stands.
    if (indent_width(lines[j]) >= open_indent) content += remove_columns(lines[j], open_indent);
    else content += lines[j];
    content.push_back('\n');
  }
  strip_trailing_newlines(content);
  Block& b = out.emplace_back();
  // A fence marked "math", in any ASCII case, gives the same kind of block as a "$$" pair.
  if (core::text::iequals_ascii(info, "math")) {
    b.kind = Block::Kind::Math;
    b.text = std::move(content);
  } else {
    b.kind = Block::Kind::Code;
    b.lang = std::move(info);
    b.text = std::move(content);
  }
  return j;
}

// Line `i` is the opening "$$" and is skipped. As with fences, a missing closing line makes the
// block reach the end.
size_t display_math(const std::vector<std::string>& lines, size_t i, ast::Document& out) {
  std::string content;
  size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    if (trim(lines[j]) == "$$") {
      ++j;
      break;
    }
    content += lines[j];
    content.push_back('\n');
  }
  strip_trailing_newlines(content);
  Block b = Block::of(Block::Kind::Math);
  b.text = std::move(content);
  out.push_back(std::move(b));
  return j;
}

size_t quote(const std::vector<std::string>& lines, size_t i, uint32_t depth, const Ctx& ctx,
             ast::Document& out) {
  std::vector<std::string> q;
  size_t j = i;
  for (; j < lines.size(); ++j) {
    std::string_view l = lines[j];
    // Only a blank line ends the quote; a line without ">" still belongs to it, whatever it holds.
    if (is_blank(l)) break;
    std::string_view t = trim_start(l);
    if (starts_with(t, ">")) {
      t.remove_prefix(1);
      // One space after ">" belongs to the marker. Further spaces stay, so indented code and
      // nested lists inside the quote keep their layout.
      if (starts_with(t, " ")) t.remove_prefix(1);
      q.emplace_back(t);
    } else {
      q.emplace_back(l);  // lazy continuation
    }
  }
  // `q` has at least one line, because the caller comes here only when line `i` starts with ">".
  std::string_view marker = trim(q.front());
  if (marker.size() >= 3 && starts_with(marker, "[!") && marker.back() == ']') {
    // For "[!NOTE]", 7 characters long, this takes 4 characters from position 2: "NOTE". An
    // unknown word falls through to a plain quote that keeps the marker line.
    if (auto kind = ast::alert_kind_from_word(marker.substr(2, marker.size() - 3))) {
      Block b = Block::of(Block::Kind::Alert);
      b.alert = *kind;
      std::vector<std::string> body(q.begin() + 1, q.end());
      b.blocks = parse_blocks(body, depth + 1, ctx);
      out.push_back(std::move(b));
      return j;
    }
  }
  Block& b = out.emplace_back();
  b.kind = Block::Kind::Quote;
  // The reference `b` stays valid because the recursive call fills a document of its own and never
  // adds to `out`.
  b.blocks = parse_blocks(q, depth + 1, ctx);
  return j;
}

// Gives one alignment per cell, or nothing if some cell is not dashes with optional colons at its
// ends.
std::optional<std::vector<ast::Align>> delimiter_row(std::string_view line) {
  auto cells = split_row(line);
  if (cells.empty()) return std::nullopt;
  std::vector<ast::Align> align;
  for (const auto& c : cells) {
    std::string_view t = trim(c);
    if (t.empty()) return std::nullopt;
    bool left = t.front() == ':', right = t.back() == ':';
    // For ":--:" the first and last non-colon positions are 1 and 2, the middle is "--" and the
    // result is Center. A cell of colons alone has no such position and is refused.
    size_t a = t.find_first_not_of(':');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = t.find_last_not_of(':');
    std::string_view mid = t.substr(a, b - a + 1);
    if (mid.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    align.push_back(left && right ? ast::Align::Center
                    : left        ? ast::Align::Left
                    : right       ? ast::Align::Right
                                  : ast::Align::None);
  }
  return align;
}

ast::Row table_row(std::string_view line, const Ctx& ctx) {
  auto cells = split_row(line);
  ast::Row row;
  row.reserve(cells.size());
  // A row keeps as many cells as it has itself; nothing here pads or cuts it to the header's
  // width.
  for (const auto& c : cells) row.push_back(parse_inline_depth(trim(c), 0, ctx));
  return row;
}

// On false, `i` and `out` are unchanged, so the caller can go on to try other constructs on the
// same line.
bool try_table(const std::vector<std::string>& lines, size_t& i, const Ctx& ctx,
               ast::Document& out) {
  if (lines[i].find('|') == std::string::npos || i + 1 >= lines.size()) return false;
  std::string_view next = trim(lines[i + 1]);
  // Requiring a pipe as well as a dash keeps a plain "---" below a line with a pipe from making a
  // table.
  if (next.find('-') == std::string_view::npos || next.find('|') == std::string_view::npos)
    return false;
  auto align = delimiter_row(lines[i + 1]);
  if (!align) return false;
  Block b = Block::of(Block::Kind::Table);
  b.align = std::move(*align);
  b.header = table_row(lines[i], ctx);
  size_t j = i + 2;
  // The body goes on while lines contain a pipe; the first line without one, blank or not, ends
  // the table and is left for the caller.
  for (; j < lines.size() && lines[j].find('|') != std::string::npos; ++j)
    b.rows.push_back(table_row(lines[j], ctx));
  out.push_back(std::move(b));
  i = j;
  return true;
}

size_t list(const std::vector<std::string>& lines, size_t i, ListMarker first, uint32_t depth,
            const Ctx& ctx, ast::Document& out) {
  Block& b = out.emplace_back();  // made in its place; the items below never touch `out`
  b.kind = Block::Kind::List;
  b.ordered = first.ordered;
  b.start = first.ordered ? first.start : 0;
  size_t j = i;
  std::optional<ListMarker> m = first;
  // Only ordered or unordered has to match, so "-" and "*" items share a list, while a change
  // between bullets and numbers ends it. Numbers after the first are not used.
  while (m && m->ordered == first.ordered) {
    std::vector<std::string> item_lines;
    std::string_view text = std::string_view(lines[j]).substr(m->text_at);
    // `task` is set only when the text begins with a three-character box, so cutting 3 characters
    // after trimming is within bounds.
    if (m->task) {
      text = trim_start(text).substr(3);
      text = trim_start(text);
    }
    item_lines.emplace_back(text);
    ++j;
    while (j < lines.size()) {
      const std::string& l = lines[j];
      if (is_blank(l)) {
        // Looks past the blank lines: they belong to the item only if the next text is indented to
        // its content. Otherwise the item ends at the blank line, and the list with it, since a
        // blank line has no marker.
        size_t k = j + 1;
        while (k < lines.size() && is_blank(lines[k])) ++k;
        if (k < lines.size() && indent_width(lines[k]) >= m->content_col) {
          for (; j < k; ++j) item_lines.emplace_back();
          continue;
        }
        break;
      }
      // Less indented text is not pulled into the item, unlike the lazy lines of a quote.
      if (indent_width(l) < m->content_col) break;
      // Removing the item's columns lets the recursive call see nested content at the margin: "  -
      // b" under "- a" becomes "- b" and parses as an inner list.
      item_lines.push_back(remove_columns(l, m->content_col));
      ++j;
    }
    ast::Item& item = b.items.emplace_back();
    item.task = m->task;
    item.blocks = parse_blocks(item_lines, depth + 1, ctx);
    if (j >= lines.size()) break;
    m = list_marker(lines[j]);
  }
  return j;
}

size_t indented_code(const std::vector<std::string>& lines, size_t i, ast::Document& out) {
  std::string content;
  size_t j = i;
  for (; j < lines.size(); ++j) {
    // Blank lines stay inside the code whatever their indentation; those at its end are consumed
    // but stripped below.
    if (!is_blank(lines[j]) && indent_width(lines[j]) < 4) break;
    content += remove_columns(lines[j], 4);
    content.push_back('\n');
  }
  strip_trailing_newlines(content);
  Block b = Block::of(Block::Kind::Code);
  b.text = std::move(content);
  out.push_back(std::move(b));
  return j;
}

size_t paragraph(const std::vector<std::string>& lines, size_t i, const Ctx& ctx,
                 ast::Document& out) {
  // The first line is taken without any test, so the block loop moves forward even on a line that
  // no other construct accepted.
  size_t j = i + 1;
  int level = 0;
  for (; j < lines.size(); ++j) {
    // Must be tested before `stops_para`, where "---" counts as a rule; under text it makes a
    // level 2 heading instead.
    if (int l = setext_underline(lines[j])) {
      level = l;
      break;
    }
    if (stops_para(lines[j])) break;
  }
  std::string text = join_lines(lines, i, j);
  auto inl = parse_inline_depth(trim(text), 0, ctx);
  if (level) {
    Block b = Block::of(Block::Kind::Heading);
    b.level = static_cast<uint8_t>(level);
    b.inlines = std::move(inl);
    out.push_back(std::move(b));
    // Steps over the underline as well, which is not part of the text.
    return j + 1;
  }
  out.emplace_back().inlines = std::move(inl);  // a paragraph, made in its place
  return j;
}

}  // namespace

int setext_level(std::string_view line) { return setext_underline(line); }
bool stops_paragraph(std::string_view line) { return stops_para(line); }

// Makes the same checks as `try_table` without building anything; the two must change together, or
// callers would disagree with the parser on where a table starts.
bool starts_table(std::string_view line, std::string_view next) {
  if (line.find('|') == std::string_view::npos) return false;
  std::string_view t = trim(next);
  if (t.find('-') == std::string_view::npos || t.find('|') == std::string_view::npos) return false;
  return delimiter_row(next).has_value();
}

// A tab counts as 4 columns wherever it stands, so a space and a tab give 5. `remove_columns` must
// count the same way.
size_t indent_width(std::string_view line) {
  size_t w = 0;
  for (char c : line) {
    if (c == ' ') w += 1;
    else if (c == '\t') w += 4;
    else break;
  }
  return w;
}

// Removes white space only, and a tab as a whole: "\tx" with `n` 2 gives "x". It stops early at
// the first other character.
std::string remove_columns(std::string_view line, size_t n) {
  size_t w = 0, i = 0;
  while (i < line.size() && is_space_or_tab(line[i]) && w < n) {
    w += line[i] == '\t' ? 4 : 1;
    ++i;
  }
  return std::string(line.substr(i));
}

// Any indentation is accepted. The length is returned too, because the closing run is compared
// with it.
std::optional<Fence> fence_marker(std::string_view line) {
  std::string_view s = trim_start(line);
  size_t n = 0;
  while (n < s.size() && s[n] == '`') ++n;
  if (n >= 3) return Fence{'`', n};
  n = 0;
  while (n < s.size() && s[n] == '~') ++n;
  if (n >= 3) return Fence{'~', n};
  return std::nullopt;
}

std::optional<std::pair<uint8_t, std::string>> heading(std::string_view line) {
  std::string_view s = trim_start(line);
  size_t n = 0;
  while (n < s.size() && s[n] == '#') ++n;
  // Seven or more "#" are ordinary text, as is "#tag", which lacks the space; "#" alone is an
  // empty heading.
  if (n == 0 || n > 6) return std::nullopt;
  if (n < s.size() && s[n] != ' ') return std::nullopt;
  // Closing marks are dropped with the spaces around them: "## Title ##" gives level 2 and
  // "Title".
  std::string_view t = trim_start(s.substr(n));
  while (!t.empty() && (t.back() == '#' || t.back() == ' ')) t.remove_suffix(1);
  return std::make_pair(static_cast<uint8_t>(n), std::string(t));
}

bool is_rule(std::string_view line) {
  std::string_view t = trim(line);
  if (t.size() < 3 || (t[0] != '*' && t[0] != '-' && t[0] != '_')) return false;
  // Three or more of the same marker character, with only white space between them.
  const char mark = t[0];
  size_t marks = 0, i = 0;
  while (i < t.size()) {
    if (t[i] == mark) {
      ++marks;
      ++i;
    } else if (!md::text::is_space(md::text::next_char(t, i))) {
      return false;
    }
  }
  return marks >= 3;
}

// `content_col` is a column, compared with later lines' indentation, while `text_at` is a byte
// offset into this line. They differ after a tab: "\t- a" has 6 and 3.
std::optional<ListMarker> list_marker(std::string_view line) {
  ListMarker m;
  size_t indent = indent_width(line);
  size_t p = 0;
  while (p < line.size() && is_space_or_tab(line[p])) ++p;
  if (p >= line.size()) return std::nullopt;
  char c = line[p];
  if (c == '-' || c == '*' || c == '+') {
    if (p + 1 >= line.size() || line[p + 1] != ' ') return std::nullopt;
    m.content_col = indent + 2;
    m.text_at = p + 2;
  } else {
    size_t d = p;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    size_t digits = d - p;
    // At most nine digits also keeps the conversion below from overflowing.
    if (digits == 0 || digits > 9) return std::nullopt;
    if (d >= line.size() || (line[d] != '.' && line[d] != ')')) return std::nullopt;
    if (d + 1 >= line.size() || line[d + 1] != ' ') return std::nullopt;
    m.ordered = true;
    m.start = std::stoull(std::string(line.substr(p, digits)));
    // The 2 covers the delimiter and one space: "12. x" puts its content at column 4.
    m.content_col = indent + digits + 2;
    m.text_at = d + 2;
  }
  std::string_view rest = trim_start(line.substr(m.text_at));
  // A space or the line's end must follow the box, so a link such as "[x](url)" is not a task. Any
  // other character inside leaves `task` unset.
  if (rest.size() >= 3 && rest[0] == '[' && rest[2] == ']' && (rest.size() == 3 || rest[3] == ' ')) {
    if (rest[1] == ' ') m.task = false;
    else if (rest[1] == 'x' || rest[1] == 'X') m.task = true;
  }
  return m;
}

std::vector<std::string> split_row(std::string_view line) {
  std::string_view t = trim(line);
  if (!t.empty() && t.front() == '|') t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  // Counts escaped pipes too, so this is an upper bound that avoids reallocation.
  cells.reserve(static_cast<size_t>(std::count(t.begin(), t.end(), '|')) + 1);
  cells.emplace_back();
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 1 < t.size()) {
      // Only "\|" loses its backslash, as the escape matters just for splitting; others stay for
      // the inline parser. "a \| b | c" gives the cells "a | b " and " c".
      if (t[i + 1] != '|') cells.back().push_back('\\');
      cells.back().push_back(t[i + 1]);
      ++i;
    } else if (c == '|') {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  return cells;
}

ast::Document parse_blocks(const std::vector<std::string>& lines, uint32_t depth,
                           const Ctx& ctx) {
  ast::Document out;
  // Roughly one block per four lines at the top level, so a long text's blocks are not moved
  // over and over while the list grows (nested levels stay small).
  if (depth == 0) out.reserve(lines.size() / 4 + 1);
  // The remaining lines still show up, as inline text in a single paragraph, and no further block
  // recursion starts from here.
  if (depth > kMaxDepth) {
    std::string text = join_lines(lines, 0, lines.size());
    std::string_view t = trim(text);
    if (!t.empty()) out.push_back(Block::paragraph(parse_inline_depth(t, 0, ctx)));
    return out;
  }
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (is_blank(line)) {
      ++i;
      continue;
    }
    // The order of these tests decides between constructs that look alike. Each branch must leave
    // `i` further on, or the loop would not end.
    if (auto f = fence_marker(line)) {
      i = fenced(lines, i, *f, out);
      continue;
    }
    if (trim(line) == "$$") {
      i = display_math(lines, i, out);
      continue;
    }
    if (html::starts_block(line)) {
      auto [blocks, taken] = html::block(lines, i, depth, ctx);
      // Zero lines taken means the HTML parser declined, and the line goes on to the tests below.
      if (taken > 0) {
        for (auto& b : blocks) out.push_back(std::move(b));
        i += taken;
        continue;
      }
    }
    // Before lists, because "- - -" and "* * *" would also pass as bullet items.
    if (is_rule(line)) {
      out.push_back(Block::of(Block::Kind::Rule));
      ++i;
      continue;
    }
    if (auto h = heading(line)) {
      Block& b = out.emplace_back();
      b.kind = Block::Kind::Heading;
      b.level = h->first;
      b.inlines = parse_inline_depth(h->second, 0, ctx);
      ++i;
      continue;
    }
    if (starts_with(trim_start(line), ">")) {
      i = quote(lines, i, depth, ctx, out);
      continue;
    }
    // Before lists, so a header row that begins with "- " still starts a table.
    if (try_table(lines, i, ctx, out)) continue;
    if (auto m = list_marker(line)) {
      i = list(lines, i, *m, depth, ctx, out);
      continue;
    }
    // After lists, so an indented marker opens a list rather than code.
    if (indent_width(line) >= 4) {
      i = indented_code(lines, i, out);
      continue;
    }
    i = paragraph(lines, i, ctx, out);
  }
  return out;
}

// Returns the offset just past the closing dashes, or 0 if there is no front matter: "---\na:
// 1\n---\n" gives 12.
size_t front_matter_end(std::string_view text) {
  if (text.substr(0, 3) != "---") return 0;
  size_t end = text.find("---", 3);
  return end == std::string_view::npos ? 0 : end + 3;
}

std::vector<std::string> document_lines(std::string_view text, FrontMatter fm) {
  if (fm == FrontMatter::Strip) text.remove_prefix(front_matter_end(text));
  std::vector<std::string> lines;
  lines.reserve(text.size() / 32 + 1);
  size_t i = 0;
  // Line feeds and carriage returns are searched separately (each with one quick search
  // that is repeated only once passed); most texts have no carriage return at all.
  size_t next_lf = 0, next_cr = 0;
  bool lf_stale = true, cr_stale = true;
  while (true) {
    if (lf_stale || (next_lf != std::string_view::npos && next_lf < i)) {
      next_lf = text.find('\n', i);
      lf_stale = false;
    }
    if (cr_stale || (next_cr != std::string_view::npos && next_cr < i)) {
      next_cr = text.find('\r', i);
      cr_stale = false;
    }
    // "Not found" is the largest value, so the smaller offset is the nearest line end, or "not
    // found" when neither remains.
    size_t end = std::min(next_lf, next_cr);
    if (end == std::string_view::npos) {
      // Also runs when the text ends in a line break or is empty, adding a last empty line, so the
      // result has at least one.
      lines.emplace_back(text.substr(i));
      return lines;
    }
    lines.emplace_back(text.substr(i, end - i));
    i = end + 1;
    // Treats CRLF as one break: in "a\r\nb" the break is at 1 and the next line starts at 3.
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

ast::Document parse(std::string_view text) { return parse_with(text, Defs{}); }

ast::Document parse_with(std::string_view text, const Defs& known, FrontMatter fm) {
  Ctx ctx;
  ctx.links = known.links;
  ctx.footnote_labels = known.footnotes;
  // Runs before any block is parsed, so inline text anywhere in the document is read with the same
  // complete `ctx`.
  auto lines = lift_definitions(document_lines(text, fm), ctx);
  ast::Document doc = parse_blocks(lines, 0, ctx);
  // The footnotes form one block at the end, their bodies parsed at depth 1 as nested content.
  if (!ctx.footnotes.empty()) {
    Block b = Block::of(Block::Kind::Footnotes);
    for (const auto& [label, body] : ctx.footnotes)
      b.footnotes.push_back(ast::Footnote{label, parse_blocks(body, 1, ctx)});
    doc.push_back(std::move(b));
  }
  return doc;
}

// For nested text: the caller's depth is carried on, so going through HTML does not reset the
// nesting limit. Only line feeds split here.
ast::Document blocks_from(std::string_view text, uint32_t depth, const Ctx& ctx) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (true) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(i));
      break;
    }
    lines.emplace_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return parse_blocks(lines, depth, ctx);
}

ast::Inlines inline_from(std::string_view text, const Ctx& ctx, uint32_t depth) {
  return parse_inline_depth(trim(text), depth, ctx);
}

}  // namespace md::parse
