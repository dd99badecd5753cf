/*
 * Keeps a repaintable tail below Markdown that is already final. push and flush share one
 * sequence: read the terminal size, erase the painted rows, write the chunks the renderer has
 * completed; push then paints what is still pending. The steps are tied together by painted_,
 * painted_text_ and cols_: erase relies on the row count of the last paint, and refresh_size
 * corrects that count first if the terminal was resized. The free functions do the row counting
 * and cutting and keep no state.
 */
#include "cli/live.hpp"

#include <algorithm>

#include "cli/media.hpp"
#include "cli/style.hpp"
#include "core/unicode.hpp"
#include "md/parse.hpp"
#include "md/width.hpp"

namespace cli::live {

// The placeholder test in media::is_open_diagram_fence compares with its own "mermaid", so a
// language added here needs a change there as well.
const std::vector<std::string> DIAGRAM_LANGS = {"mermaid"};

size_t region_width(size_t cols) {
  // Without the test, one column minus two would wrap around to a huge number and be clamped to
  // 400. As it is, 80 columns give 78, and 1 gives 0, raised to 24.
  size_t w = cols >= 2 ? cols - 2 : 0;
  return std::clamp<size_t>(w, 24, 400);
}

size_t region_height(size_t rows) { return rows >= 3 ? rows - 2 : 40; }

namespace {

// The columns the terminal lays rows out at: its own width when it tells it, else the width
// the front end renders for.
size_t screen_cols() {
  size_t cols = style::tty_size().first;
  return cols > 0 ? cols : style::term_cols();
}

}  // namespace

LiveMarkdown::LiveMarkdown()
    : renderer_(DIAGRAM_LANGS, region_width(style::term_cols()), style::md_style()),
      width_(region_width(style::term_cols())),
      cols_(screen_cols()),
      height_(region_height(style::term_rows())),
      style_(style::md_style()) {}

// Has to run before erase, which uses the count corrected here. A line of 100 cells painted at 120
// columns took one row; at 50 columns it takes two, and erasing one would leave the other behind.
void LiveMarkdown::refresh_size() {
  size_t w = region_width(style::term_cols());
  size_t rows = style::term_rows();
  // Unknown height (0) keeps the earlier value. A known height of one or two rows gives 1 here,
  // where region_height would give 40.
  if (rows != 0) height_ = rows >= 3 ? rows - 2 : 1;
  size_t cols = screen_cols();
  if (cols != cols_) {
    // The terminal changed width and reflowed what was painted: each painted line now takes
    // the rows it takes at the new width. Those rows go; the next paint draws the tail again.
    size_t now = 0;
    // Nothing painted must stay 0: the loop would count the empty text as one row.
    if (painted_ > 0) {
      size_t start = 0;
      for (;;) {
        size_t nl = painted_text_.find('\n', start);
        now += physical_rows(std::string_view(painted_text_).substr(start, nl == std::string::npos ? nl : nl - start), cols);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    painted_ = now;
    cols_ = cols;
  }
  if (w != width_) {
    // Pending text is rendered again at the new width; what was committed stays as it is.
    width_ = w;
    renderer_.width = w;
  }
}

void LiveMarkdown::erase(Writer& out) {
  out.write(erase_seq(painted_));
  painted_ = 0;
  painted_text_.clear();
}

void LiveMarkdown::push(Writer& out, std::string_view delta) {
  refresh_size();
  erase(out);
  renderer_.push(delta);
  // Committed text starts where the erased tail began, so the order is erase, write, paint.
  for (auto& chunk : renderer_.drain(false)) media::write_chunk(out, std::move(chunk));
  paint(out);
  out.flush();
}

void LiveMarkdown::flush(Writer& out) {
  refresh_size();
  erase(out);
  for (auto& chunk : renderer_.drain(true)) media::write_chunk(out, std::move(chunk));
  out.flush();
}

// Expects the old tail to be erased already, as it replaces the count without removing rows. A
// blank tail paints nothing.
void LiveMarkdown::paint(Writer& out) {
  std::string_view tail = renderer_.pending();
  while (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
  if (core::text::trim(tail).empty()) {
    painted_ = 0;
    return;
  }
  std::string text;
  if (media::is_open_diagram_fence(tail)) {
    text = style::muted() + "◈ drawing diagram…" + style::reset();
  } else {
    // Rendered as the renderer will commit it: same definitions, front matter only at the
    // start of the reply.
    text = renderer_.render_pending();
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  if (text.empty()) {
    painted_ = 0;
    return;
  }
  // A tail taller than the region shows only its last rows, because the cursor cannot move up to
  // rows that have scrolled off the screen.
  auto [rows, n] = clamp_rows(text, height_, cols_);
  out.write(rows);
  painted_ = n;
  painted_text_ = std::move(rows);
}

std::string erase_seq(size_t n) {
  if (n == 0) return {};
  // One row needs its own case: terminals take a count of 0 in "move up" as 1, which would erase a
  // row too many. For 3 rows the cursor moves up 2.
  if (n == 1) return "\r\x1b[0J";
  return "\r\x1b[" + std::to_string(n - 1) + "A\x1b[0J";
}

// Counts text lines and ignores wrapping, unlike clamp_rows. "a\nb\n" with limit 2 gives "b\n" and
// 2.
std::pair<std::string, size_t> clamp_tail(std::string_view text, size_t limit) {
  std::vector<std::string_view> rows;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      rows.push_back(text.substr(start));
      break;
    }
    rows.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t first = (limit != 0 && limit < rows.size()) ? rows.size() - limit : 0;
  std::string out;
  for (size_t i = first; i < rows.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(rows[i]);
  }
  return {out, rows.size() - first};
}

size_t physical_rows(std::string_view line, size_t cols) {
  if (cols == 0) return 1;
  size_t rows = 1, col = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size()) {
      char kind = line[i + 1];
      i += 2;
      if (kind == '[') {  // CSI: parameters up to a final byte 0x40..0x7e
        while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
        if (i < line.size()) ++i;
      } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
        // OSC and other strings: up to BEL or ESC "\"
        while (i < line.size() && line[i] != '\a' && !(line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\'))
          ++i;
        if (i < line.size()) i += line[i] == '\a' ? 1 : 2;
      }
      continue;
    }
    size_t w = unicode::char_width(core::text::next_code_point(line, i));
    if (w == 0) continue;
    // A new row is counted only when a character no longer fits, so 80 cells on 80 columns are one
    // row. With 4 columns, "abc" and a wide character take two.
    if (col + w > cols) {
      ++rows;
      col = 0;
    }
    col += w;
  }
  return rows;
}

std::pair<std::string, size_t> clamp_rows(std::string_view text, size_t limit, size_t cols) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t first = lines.size(), rows = 0;
  while (first > 0) {
    size_t r = physical_rows(lines[first - 1], cols);
    // Whole lines are kept or dropped. For lines of 1, 3 and 2 rows and limit 4, the last takes 2,
    // the middle one would make 5, so the result is the last line and 2.
    if (limit != 0 && rows + r > limit && first < lines.size()) break;
    rows += r;
    --first;
  }
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return {out, rows};
}

std::string clip_to(std::string_view text, size_t limit) {
  if (limit == 0 || unicode::str_width(text) <= limit) return std::string(text);
  std::string out;
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = core::text::next_code_point(text, i);
    size_t w = unicode::char_width(cp);
    // One column is reserved for the "…": at limit 60, a longer text of narrow characters keeps
    // 59. Limit 0 has returned above, so the subtraction cannot wrap.
    if (used + w > limit - 1) break;
    used += w;
    out.append(text.substr(at, i - at));
  }
  out += "…";
  return out;
}

}  // namespace cli::live
