// Link and footnote definitions are lifted out of the lines before block parsing, so that a
// reference resolves whether its definition stands before or after it.
#include "core/unicode.hpp"
#include "md/text.hpp"
#include "md/parse.hpp"

namespace md::parse {
namespace {

using md::text::is_blank;
using md::text::trim;
using md::text::trim_start;

// One set serves both ends of a title, so it holds opening and closing brackets alike.
bool is_title_quote(char c) { return c == '"' || c == '\'' || c == '(' || c == ')'; }

// Returns the index of the first line after the footnote definition at lines[i], or i when
// the line is not one.
size_t footnote_def(const std::vector<std::string>& lines, size_t i, Ctx& ctx) {
  // The caller has checked for "[^", so the label starts at offset 2. In "[^Note]: text" close is
  // 6, the label becomes "note" and the body starts with "text".
  std::string_view s = trim_start(lines[i]);
  size_t close = s.find("]:", 2);
  if (close == std::string_view::npos) return i;
  std::string label = core::text::ascii_lower(trim(s.substr(2, close - 2)));
  if (label.empty()) return i;
  std::vector<std::string> body;
  body.emplace_back(trim_start(s.substr(close + 2)));
  size_t j = i + 1;
  for (; j < lines.size(); ++j) {
    const std::string& l = lines[j];
    if (!is_blank(l)) {
      if (indent_width(l) < 2) break;
      body.emplace_back(trim_start(l));
      continue;
    }
    // A blank line stays in the note only if an indented line comes right after it; two empty
    // lines in a row end the note.
    if (j + 1 < lines.size() && !lines[j + 1].empty() && indent_width(lines[j + 1]) >= 2) {
      body.emplace_back();
      continue;
    }
    break;
  }
  // The label is copied into the set before the next line moves it away.
  ctx.footnote_labels.insert(label);
  ctx.footnotes.emplace_back(std::move(label), std::move(body));
  return j;
}

bool link_def(std::string_view line, Ctx& ctx) {
  std::string_view s = trim_start(line);
  size_t close = s.find("]:", 1);
  if (close == std::string_view::npos) return false;
  std::string label = core::text::ascii_lower(trim(s.substr(1, close - 1)));
  std::string_view rest = trim(s.substr(close + 2));
  // Checked before ctx is touched, so a false result leaves it unchanged.
  if (label.empty() || rest.empty()) return false;
  size_t ws = 0;
  std::string_view url = rest, title;
  while (ws < rest.size()) {
    // Remembers where the character begins, since next_char moves ws behind it. With page.html
    // "Home" as rest, the space is at 9: the URL is the first 9 bytes and the title becomes Home.
    size_t at = ws;
    char32_t c = md::text::next_char(rest, ws);
    if (md::text::is_space(c)) {
      url = rest.substr(0, at);
      title = trim(rest.substr(ws));
      while (!title.empty() && is_title_quote(title.front())) title.remove_prefix(1);
      while (!title.empty() && is_title_quote(title.back())) title.remove_suffix(1);
      break;
    }
  }
  // A later definition with the same label replaces the earlier one.
  ctx.links[label] = {std::string(url), std::string(title)};
  return true;
}

}  // namespace

// For a link label found in both, the entry from other wins.
void Defs::merge(const Defs& other) {
  for (const auto& [k, v] : other.links) links[k] = v;
  footnotes.insert(other.footnotes.begin(), other.footnotes.end());
}

std::vector<std::string> lift_definitions(std::vector<std::string> lines, Ctx& ctx) {
  // The kept lines are moved down over the lifted ones, in place.
  size_t kept = 0;
  auto keep = [&](size_t i) {
    // Until something is lifted, kept equals i, and moving a string onto itself could lose its
    // text.
    if (kept != i) lines[kept] = std::move(lines[i]);
    ++kept;
  };
  std::optional<Fence> open;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    auto f = fence_marker(line);
    if (open) {
      // Only a fence of the same character and at least the same length closes the block. Until
      // then lines are kept untouched, even if they look like definitions.
      if (f && f->ch == open->ch && f->len >= open->len) open.reset();
      keep(i);
      ++i;
      continue;
    }
    if (f) {
      open = f;
      keep(i);
      ++i;
      continue;
    }
    std::string_view s = trim_start(line);
    if (s.substr(0, 2) == "[^") {
      size_t next = footnote_def(lines, i, ctx);
      // An unchanged index means no footnote; the line must be kept and stepped over here, or the
      // loop would never end.
      if (next == i) {
        keep(i);
        ++i;
      } else {
        i = next;
      }
      continue;
    }
    if (s.substr(0, 1) == "[" && link_def(line, ctx)) {
      ++i;
      continue;
    }
    keep(i);
    ++i;
  }
  lines.resize(kept);
  return lines;
}

bool is_link_definition(std::string_view line) {
  if (trim_start(line).substr(0, 1) != "[" || trim_start(line).substr(0, 2) == "[^") return false;
  // Runs the same parser as lifting does, on a context that is thrown away, so both agree on what
  // a definition is.
  Ctx scratch;
  return link_def(line, scratch);
}

Defs scan_defs(std::string_view text, FrontMatter fm) {
  Ctx ctx;
  // Only what is collected in ctx matters here; the remaining lines are dropped.
  lift_definitions(document_lines(text, fm), ctx);
  return Defs{std::move(ctx.links), std::move(ctx.footnote_labels)};
}

}  // namespace md::parse
