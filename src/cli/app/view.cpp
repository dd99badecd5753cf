// Drawing of one frame: the home screen with the logo, the chat screen with its transcript,
// input band and sidebar, and the text helpers they share.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "core/unicode.hpp"
#include "llm/modelinfo.hpp"
#include "md/width.hpp"

namespace cli::app {

using term::Buffer;
using term::Style;

namespace {

size_t char_w(char32_t c) {
  // Control characters count as zero cells, which matches Buffer::put dropping them.
  if (c < 32 || (c >= 127 && c < 160)) return 0;
  return unicode::char_width(c);
}

size_t round_half_away(double v) { return size_t(std::llround(v)); }

Style fg(Rgb c) { return Style{c, std::nullopt, false, false}; }
Style bold(Rgb c) { return Style{c, std::nullopt, true, false}; }
Style dim(Rgb c) { return Style{c, std::nullopt, false, true}; }

// Plain 16-bit subtraction would wrap in a narrow window: 3 - 5 gives 0 here and not 65534.
uint16_t sat_sub(uint16_t a, int b) { return uint16_t(std::max(int(a) - b, 0)); }

struct Span {
  std::string text;
  Style style;
};

// A line of spans from (x, y), cut at `max` cells.
void put_spans(Buffer& buf, uint16_t x, uint16_t y, const std::vector<Span>& spans, size_t max) {
  size_t used = 0;
  for (const Span& s : spans) {
    if (used >= max) break;
    // The new offset comes from the column put returns, so spans are joined by cells drawn rather
    // than by bytes, and wide or cut text needs no special case.
    uint16_t end = buf.put(uint16_t(x + used), y, s.text, s.style, max - used);
    used = end - x;
  }
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A box with the plain border set; returns its inner rectangle.
Rect draw_box(Buffer& buf, Rect r, Style border, const std::vector<Span>& bottom_title) {
  // Below two rows or columns there is no room for both borders, and a negative r.w - 2 would
  // become a huge count in repeat. The empty rectangle tells the caller that nothing fits inside.
  if (r.w < 2 || r.h < 2) return {r.x, r.y, 0, 0};
  uint16_t right = uint16_t(r.x + r.w - 1), bottom = uint16_t(r.y + r.h - 1);
  buf.put(r.x, r.y, "┌" + repeat("─", r.w - 2) + "┐", border);
  buf.put(r.x, bottom, "└" + repeat("─", r.w - 2) + "┘", border);
  for (uint16_t y = uint16_t(r.y + 1); y < bottom; ++y) {
    buf.put(r.x, y, "│", border);
    buf.put(right, y, "│", border);
  }
  // Written over the finished border from its second cell and at most r.w - 2 cells long, so both
  // corners remain. A box 10 wide and 5 high at (0, 0) returns {1, 1, 8, 3}.
  if (!bottom_title.empty()) put_spans(buf, uint16_t(r.x + 1), bottom, bottom_title, r.w - 2);
  return {uint16_t(r.x + 1), uint16_t(r.y + 1), uint16_t(r.w - 2), uint16_t(r.h - 2)};
}

std::string time_stamp(const Entry& e, bool on) {
  // The stamp carries its own trailing blank, so callers can put it before a text without testing
  // whether it is empty.
  if (!on || !e.time) return "";
  std::time_t t = std::chrono::system_clock::to_time_t(*e.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%H:%M:%S] ", &tm);
  return buf;
}

// Drawing picks from this list with spin % 10 and from the tips below with tip % 3, so adding an
// entry to either means changing its modulus as well.
const char* const kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
const char* const kTips[] = {"Fix a TODO in the codebase", "What is the tech stack of this project?",
                             "Fix broken tests"};

}  // namespace

// ---- helpers -------------------------------------------------------------------------------

std::string titlecase(std::string_view s) {
  if (s.empty()) return "";
  size_t i = 0;
  // The first character is taken as a code point, so a multi-byte letter is not split; the rest is
  // left as it is, and "build" becomes "Build".
  char32_t c = core::text::next_code_point(s, i);
  return core::text::to_upper(core::text::to_utf8(c)) + std::string(s.substr(i));
}

std::string clip_display(std::string_view s, size_t max) {
  if (unicode::str_width(s) <= max) return std::string(s);
  // One cell is set aside for the ellipsis: "abcdefg" with max 5 becomes "abcd…". With max 0, a
  // text that has any width still comes back as the ellipsis, one cell wide.
  size_t limit = max == 0 ? 0 : max - 1;
  size_t used = 0, i = 0, cut = 0;
  while (i < s.size()) {
    size_t start = i;
    size_t w = char_w(core::text::next_code_point(s, i));
    if (used + w > limit) {
      i = start;
      break;
    }
    used += w;
    // Zero-width characters do not raise `used`, so a mark after the last fitting character moves
    // the cut past itself and stays with it.
    cut = i;
  }
  return std::string(s.substr(0, cut)) + "…";
}

double context_percent(uint64_t tokens, uint64_t limit) {
  if (limit == 0) return 0;
  // 50,000 of 200,000 tokens gives 25, and a full or overrun context shows 99.
  return std::min(double(tokens) / double(limit) * 100.0, 99.0);
}

std::string gauge(double percent) {
  // 25 percent fills 2 of the 8 blocks; the 99 that context_percent can reach gives 7.92, which
  // rounds to all 8.
  size_t k = round_half_away(percent / 100.0 * 8.0);
  std::string out;
  for (size_t j = 1; j <= 8; ++j) out += k >= j ? "■" : "⬝";
  return out;
}

std::pair<size_t, size_t> scrollbar(size_t rows, size_t total, size_t scroll) {
  if (rows == 0 || total <= rows) return {0, 0};
  // The thumb's length is the visible share of the text, at least one row. With 20 rows of 100 it
  // is 4, which leaves 16 positions for the 80 rows that can be scrolled.
  size_t k = std::max<size_t>(round_half_away(double(rows) * double(rows) / double(total)), 1);
  size_t t = rows > k ? rows - k : 0;
  size_t span = total - rows;
  size_t o = round_half_away(double(t) * double(std::min(scroll, span)) / double(span));
  // scroll counts rows up from the end, so the offset is taken from the bottom: in the same
  // example scroll 0 puts the thumb at 16, scroll 40 at 8 and scroll 80 at 0.
  return {t - std::min(o, t), k};
}

std::string elapsed_text(std::optional<uint64_t> ms) {
  if (!ms) return "";
  double s = double(*ms) / 1000.0;
  char buf[64];
  // 1500 ms reads "1.5s" and 95000 ms reads "1m 35s".
  if (s < 60) std::snprintf(buf, sizeof buf, "%.1fs", s);
  else std::snprintf(buf, sizeof buf, "%.0fm %.0fs", std::floor(s / 60.0), std::fmod(s, 60.0));
  return buf;
}

namespace view {

std::vector<std::string> fit_logo(const std::vector<std::string>& rows, size_t mw, size_t mh) {
  mw = std::max<size_t>(mw, 1);
  mh = std::max<size_t>(mh, 1);
  size_t w = 1;
  for (const auto& r : rows) w = std::max(w, unicode::str_width(r));
  size_t r = std::max<size_t>(rows.size(), 1);
  // Rounding up gives the smallest whole factor that fits: 43 columns into 30 gives 2, and the
  // result is 22 wide. Width and height are scaled independently. The lower bounds of 1 above rule
  // out a division by zero.
  size_t cx = (w + mw - 1) / mw, cy = (r + mh - 1) / mh;
  if (cx == 1 && cy == 1) return rows;
  auto hash_at = [&](size_t row, size_t col) {
    // Rows may differ in length, so a column past a row's end reads as blank. Columns are counted
    // in bytes here, which suits rows of plain ASCII.
    return row < rows.size() && col < rows[row].size() && rows[row][col] == '#';
  };
  std::vector<std::string> out;
  for (size_t o = 0; o < r; o += cy) {
    std::string line;
    for (size_t c = 0; c < w; c += cx) {
      // One mark anywhere in the block is enough, so thin lines survive the shrinking.
      bool any = false;
      for (size_t y = o; y < std::min(o + cy, r) && !any; ++y)
        for (size_t x = c; x < std::min(c + cx, w) && !any; ++x) any = hash_at(y, x);
      line.push_back(any ? '#' : ' ');
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A weather vane: an arrow over a crossed mast, 28 rows, widest row 43 columns.
const std::vector<std::string>& logo() {
  // Built on the first call and then kept, so drawing the home screen again does not rebuild it.
  static const std::vector<std::string> rows = [] {
    std::vector<std::string> r;
    auto centred = [](size_t width, char fill = '#') {
      // A width must be odd to sit exactly in the middle of 43, and no larger than 43, or the
      // unsigned subtraction would wrap. Rows get no trailing blanks, so their lengths differ.
      size_t lead = (43 - width) / 2;
      return std::string(lead, ' ') + std::string(width, fill);
    };
    // Arrow head.
    for (size_t i = 0; i < 6; ++i) r.push_back(centred(3 + 4 * i));
    // Shaft with the feathered tail's line.
    r.push_back(std::string(43, '#'));
    r.push_back(std::string(43, '#'));
    for (size_t i = 0; i < 3; ++i) r.push_back(centred(5));
    // Cross arms.
    r.push_back(std::string(4, ' ') + std::string(35, '#'));
    r.push_back(std::string(4, ' ') + std::string(35, '#'));
    for (size_t i = 0; i < 3; ++i) r.push_back(centred(5));
    // The letters' ring around the mast.
    r.push_back(centred(21));
    // The sides line up with the 21-wide rows above and below: those start after 11 blanks and end
    // at 32 cells, as 11 + 5 + 11 + 5 does.
    r.push_back(std::string(11, ' ') + "#####" + std::string(11, ' ') + "#####");
    r.push_back(std::string(11, ' ') + "#####" + std::string(11, ' ') + "#####");
    r.push_back(centred(21));
    for (size_t i = 0; i < 4; ++i) r.push_back(centred(5));
    // Base.
    r.push_back(centred(25));
    r.push_back(centred(33));
    r.push_back(centred(41));
    r.push_back(centred(41));
    return r;
  }();
  return rows;
}

}  // namespace view

// ---- frame ---------------------------------------------------------------------------------

std::string App::shown_input() const {
  if (flow.step != Flow::Step::ConnectKey && flow.step != Flow::Step::ProviderKey) return input;
  // An API key being typed is never drawn.
  return repeat("•", core::text::char_count(input));
}

void App::draw(Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
  std::string masked = shown_input();
  if (masked != input) {
    // draw_base and the methods under it read the `input` member, so the mask takes its place
    // while they run. The real text and cursor go back afterwards, which an early exit added in
    // between would have to do as well.
    std::string real = std::move(input);
    size_t real_cursor = cursor;
    input = masked;
    // cursor is a byte offset and one bullet takes three bytes in UTF-8: with four characters
    // before the real cursor, the masked one is at byte 12.
    cursor = core::text::char_count(std::string_view(real).substr(0, real_cursor)) * 3;
    draw_base(buf, cur);
    input = std::move(real);
    cursor = real_cursor;
  } else {
    draw_base(buf, cur);
  }
  draw_overlays(buf, cur);
}

void App::draw_base(Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
  Rect area = buf.area();
  // Painted before any text, because put keeps the background it finds when the style brings none,
  // as with the styles from fg, bold and dim.
  buf.paint(area, Style{std::nullopt, theme.bg, false, false});
  if (!entries.empty()) {
    draw_session(buf, area, cur);
    return;
  }
  // draw_home relies on this minimum: it computes H - 6 without a check of its own.
  if (area.h >= 10 && area.w >= 40) {
    draw_home(buf, area, cur);
    return;
  }
  std::vector<Span> spans = {{"❯ ", bold(theme.accent)}};
  if (!input.empty()) spans.push_back({clip_display(input, sat_sub(area.w, 4)), fg(theme.text)});
  else spans.push_back({std::string("Ask anything... \"") + kTips[tip % 3] + "\"", fg(theme.muted)});
  put_spans(buf, area.x, area.y, spans, area.w);
  cur = {uint16_t(area.x + 2), area.y};
}

void App::draw_home(Buffer& buf, Rect a, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
  const uint16_t W = a.w, H = a.h;
  // Eleven rows are held back from the picture, and with three or fewer left over it is not drawn.
  // At H = 24, 13 rows remain, so the 28-row logo is shrunk by 3 to 10 rows.
  uint16_t z = sat_sub(H, 11);
  std::vector<std::string> pic;
  if (z > 3) pic = view::fit_logo(view::logo(), std::max<int>(W - 4, 20), std::min<size_t>(z, 28));
  size_t widest = 0;
  for (const auto& r : pic) widest = std::max(widest, r.size());
  uint16_t lx = uint16_t(a.x + (widest < W ? (W - widest) / 2 : 0));
  for (size_t i = 0; i < pic.size(); ++i)
    for (size_t c = 0; c < pic[i].size(); ++c)
      if (pic[i][c] == '#' && lx + c < W && a.y + 1 + i < H) buf.put(uint16_t(lx + c), uint16_t(a.y + 1 + i), "#", fg(theme.accent));

  // Seven tenths of the window, held at 84 cells: a 200-column window would give 140 and gets 84.
  uint16_t w = uint16_t(std::min<size_t>(std::min<size_t>(std::max<size_t>(size_t(0.7 * W), 20), W), 84));
  uint16_t x = uint16_t(a.x + (W - w) / 2);
  // The box leaves two rows free under the picture but starts no lower than H - 6, so its five
  // rows end above the hint line in the last row.
  uint16_t t = uint16_t(std::min<size_t>(a.y + (H - 6), a.y + 1 + pic.size() + 2));
  // Kept for draw_overlays, which runs later in the same frame and places the slash command list
  // above this rectangle.
  input_area = {x, t, w, 5};
  buf.put(x, t, repeat("▀", w), fg(theme.border));
  for (int i = 1; i <= 3; ++i) buf.put(x, uint16_t(t + i), "┃", fg(theme.border));
  if (!input.empty()) {
    buf.put(uint16_t(x + 2), uint16_t(t + 1), clip_display(input, sat_sub(w, 5)), fg(theme.text));
    size_t col = std::min<size_t>(x + w - 1, x + 2 + std::min<size_t>(sat_sub(w, 5), unicode::str_width(input)));
    cur = {uint16_t(col), uint16_t(t + 1)};
  } else {
    put_spans(buf, uint16_t(x + 2), uint16_t(t + 1),
              {{"Ask anything...", fg(theme.label)}, {"  ", fg(theme.text)},
               {std::string("\"") + kTips[tip % 3] + "\"", fg(theme.muted)}},
              sat_sub(w, 2));
    cur = {uint16_t(x + 2), uint16_t(t + 1)};
  }
  put_spans(buf, uint16_t(x + 2), uint16_t(t + 3),
            {{titlecase(mode), bold(theme.warn)}, {" · ", fg(theme.muted)}, {model, fg(theme.accent)},
             {" ", fg(theme.muted)}, {provider, fg(theme.label)}},
            sat_sub(w, 4));
  buf.put(x, uint16_t(t + 4), "╹" + repeat("▀", sat_sub(w, 1)), fg(theme.border));
  put_spans(buf, x, uint16_t(a.y + H - 1),
            {{"tab agents", fg(theme.label)}, {"   ", fg(theme.muted)}, {"ctrl+p commands", fg(theme.label)}}, w);
}

void App::draw_session(Buffer& buf, Rect a, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
  // Below 120 columns the sidebar is left out, so the main part keeps at least 90 columns beside
  // it.
  uint16_t s = (sidebar && a.w >= 120) ? 30 : 0;
  Rect main{a.x, a.y, uint16_t(a.w - s), a.h};
  size_t n = input::wrap_input(input, std::max<int>(int(main.w) - 6, 20) - 2).size();
  // Up to eight input rows plus three for the status line and the two borders: one row gives 4,
  // twelve give 11. Limiting the sum to main.h keeps the transcript's height from going negative.
  uint16_t h = uint16_t(std::min<size_t>(n == 0 ? 4 : std::min<size_t>(n, 8) + 3, main.h));
  Rect transcript{main.x, main.y, main.w, uint16_t(main.h - h)};
  Rect band{main.x, uint16_t(main.y + main.h - h), main.w, h};
  input_area = band;
  draw_transcript(buf, transcript);

  if (band.h >= 3) {
    // Status row.
    std::string text = std::string(busy ? kSpinner[spin % 10] : "▣") + " " + titlecase(mode) + " · " + model +
                       " · " + provider;
    // The one-line status (thinking, interrupting, the last turn's counts, errors) follows
    // the model, so what the keys and the worker report is always on screen.
    size_t avail = std::max<int>(int(band.w) - 2, 20);
    std::string folder = clip_display(cwd, avail / 3);
    std::string note = status.empty() ? "" : "  " + status;
    size_t tw = unicode::str_width(text), fw = unicode::str_width(folder);
    // The note gets what the model text, the folder and one blank leave over: with avail 98, text
    // 30 and folder 20, room is 47. A 10-cell note then needs a pad of 38 to bring the folder to
    // the right end.
    size_t room = avail > tw + fw + 1 ? avail - tw - fw - 1 : 0;
    note = unicode::str_width(note) > room ? clip_display(note, room) : note;
    size_t nw = unicode::str_width(note);
    size_t pad = std::min<size_t>(avail > tw + nw + fw ? avail - tw - nw - fw : 0, 200);
    put_spans(buf, band.x, band.y,
              {{text, fg(theme.text)}, {note, fg(theme.warn)}, {std::string(pad, ' '), fg(theme.muted)},
               {folder, fg(theme.label)}},
              band.w);
    // Input box.
    uint64_t total = tokens_in + tokens_out;
    double pct = context_percent(total, modelinfo::lookup(model).context_limit);
    char usage[128];
    std::snprintf(usage, sizeof usage, "  %.1fK (%.0f%%) · $%.3f", double(total) / 1000.0, pct, cost_total);
    Rect box{band.x, uint16_t(band.y + 1), band.w, uint16_t(band.h - 1)};
    Rect inner = draw_box(buf, box, fg(theme.border),
                          {{"esc interrupt", fg(theme.muted)}, {"  ", fg(theme.muted)},
                           {gauge(pct) + usage, fg(theme.text)}, {"  ", fg(theme.muted)},
                           {"ctrl+p commands • tolvane 1.20.0", fg(theme.label)}});
    size_t q = std::max<int>(int(band.w) - 6, 1);
    auto rows = input::wrap_input(input, q);
    auto [crow, ccol] = input::cursor_pos(input, cursor, q);
    // Beyond eight rows the view follows the cursor: on row 9 the first row shown is 2, which puts
    // the cursor on the eighth line. Up to row 7 the view stays at the top.
    size_t f = rows.size() <= 8 ? 0 : (crow > 7 ? crow - 7 : 0);
    size_t shown = std::min<size_t>(8, inner.h);
    size_t maxw = inner.w > 1 ? inner.w - 1 : 1;
    for (size_t i = f; i < rows.size() && i < f + shown; ++i)
      put_spans(buf, uint16_t(inner.x + 1), uint16_t(inner.y + i - f),
                {{i == 0 ? "❯ " : "  ", bold(theme.accent)}, {rows[i], fg(theme.text)}}, maxw);
    // Text starts three cells into the box, one of margin and two of prompt, hence the 3. The
    // limits keep the cursor within the borders when the box is too small for its rows.
    if (inner.w > 0 && inner.h > 0)
      cur = {uint16_t(std::min<size_t>(inner.x + inner.w - 1, inner.x + 3 + ccol)),
             uint16_t(std::min<size_t>(inner.y + inner.h - 1, inner.y + (crow >= f ? crow - f : 0)))};
  }
  if (s > 0) draw_sidebar(buf, Rect{uint16_t(a.x + a.w - s), a.y, s, a.h});
}

void App::draw_sidebar(Buffer& buf, Rect sb) {
  // The border stands one column left of the rectangle, so sb.x must be at least 1; the 120-column
  // minimum in draw_session sees to that.
  for (uint16_t y = sb.y; y < sb.y + sb.h; ++y) buf.put(uint16_t(sb.x - 1), y, "│", fg(theme.border));
  uint16_t x = uint16_t(sb.x + 1);
  size_t w = sat_sub(sb.w, 2);
  auto row = [&](int dy, std::vector<Span> spans) {
    // Rows past the panel's end are skipped, so a low window loses the last sections instead of
    // drawing outside.
    if (sb.y + dy < sb.y + sb.h) put_spans(buf, x, uint16_t(sb.y + dy), spans, w);
  };
  uint64_t total = tokens_in + tokens_out;
  uint64_t limit = modelinfo::lookup(model).context_limit;
  // Stops at 100, whereas context_percent, used for the input box, stops at 99.
  double pct = limit == 0 ? 0 : std::min(double(total) / double(limit) * 100.0, 100.0);
  char buf1[64], buf2[64];
  std::snprintf(buf1, sizeof buf1, "%.0f%% used", pct);
  std::snprintf(buf2, sizeof buf2, "$%.2f spent", cost_total);
  row(1, {{"Context", bold(theme.label)}});
  row(3, {{std::to_string(total) + " tokens", fg(theme.text)}});
  row(4, {{buf1, fg(theme.text)}});
  row(5, {{buf2, fg(theme.text)}});
  row(7, {{"LSP", bold(theme.label)}});
  row(9, {{"LSPs are disabled", fg(theme.muted)}});
  row(11, {{"Model", bold(theme.label)}});
  row(13, {{clip_display(model, 24), fg(theme.text)}});
  row(14, {{clip_display(provider, 24), fg(theme.muted)}});
}

void App::draw_transcript(Buffer& buf, Rect area) {
  enum class RowKind { User, Thinking, Markdown, Activity, Footer, System, Separator, Cursor };
  struct Row {
    RowKind kind;
    std::string text;
  };
  if (area.w < 2) return;
  // One column is left out on each side, for the bar on the left and the scrollbar on the right.
  Rect body{uint16_t(area.x + 1), area.y, uint16_t(area.w >= 2 ? area.w - 2 : 0), area.h};
  for (uint16_t y = area.y; y < area.y + area.h; ++y) buf.put(area.x, y, "┃", fg(theme.muted));
  size_t dw = std::max<int>(int(body.w) - 1, 1);
  // This stays at 20 or more while dw can be smaller; in so narrow a window put cuts the rows at
  // dw.
  wrap_width = std::max<int>(int(body.w) - 1, 20);
  page_height = body.h;
  size_t U = body.h;

  std::vector<Row> rows;
  for (const Entry& e : entries) {
    std::string ts = time_stamp(e, timestamps);
    if (e.kind == EntryKind::User) {
      for (size_t i = 0; i < e.lines.size(); ++i) rows.push_back({RowKind::User, (i == 0 ? ts : "") + e.lines[i]});
    } else if (e.kind == EntryKind::Assistant && !e.done) {
      // A reply still in progress shows the activity above its text and ends in a cursor mark; a
      // finished one gets a footer instead.
      rows.push_back({RowKind::Thinking, "Thinking…"});
      for (const auto& a : activity) rows.push_back({RowKind::Activity, "⚙ " + a});
      for (const auto& l : e.lines) rows.push_back({RowKind::Markdown, l});
      rows.push_back({RowKind::Cursor, "▌"});
    } else if (e.kind == EntryKind::Assistant) {
      for (const auto& l : e.lines) rows.push_back({RowKind::Markdown, l});
      rows.push_back({RowKind::Footer, "▣ " + titlecase(mode) + " · " + (e.model.empty() ? model : e.model) + " · " +
                                           elapsed_text(e.elapsed_ms) + ts});
    } else {
      std::string first = e.lines.empty() ? e.text : e.lines[0];
      rows.push_back({RowKind::System, "· " + ts + first});
      for (size_t i = 1; i < e.lines.size(); ++i) rows.push_back({RowKind::System, e.lines[i]});
    }
    rows.push_back({RowKind::Separator, ""});
  }
  while (!rows.empty() && rows.back().kind == RowKind::Separator) rows.pop_back();
  size_t n = rows.size();
  row_count_ = n;
  size_t first = 0, top = 0;
  if (n < U) top = U - n;
  else first = n - U > scroll ? n - U - scroll : 0;
  for (size_t i = 0; first + i < n && top + i < U; ++i) {
    const Row& r = rows[first + i];
    uint16_t y = uint16_t(body.y + top + i), x = uint16_t(body.x + 1);
    switch (r.kind) {
      case RowKind::User:
        // The whole row is painted before the bar and the text, so the panel colour also covers
        // the cells that the text does not reach.
        buf.paint(Rect{body.x, y, body.w, 1}, Style{std::nullopt, theme.panel, false, false});
        buf.put(area.x, y, "┃", fg(theme.success));
        buf.put(x, y, r.text, Style{theme.text, theme.panel, false, false}, dw);
        break;
      case RowKind::Thinking:
        put_spans(buf, x, y, {{"+ ", fg(theme.warn)}, {"Thinking…", fg(theme.warn)}}, dw);
        break;
      case RowKind::Markdown: buf.put(x, y, r.text, fg(theme.text), dw); break;
      // Activity, footer and system rows end in an ellipsis when too long, while user and Markdown
      // rows are cut plainly at dw.
      case RowKind::Activity: buf.put(x, y, clip_display(r.text, dw), dim(theme.tool), dw); break;
      case RowKind::Footer:
      case RowKind::System: buf.put(x, y, clip_display(r.text, dw), fg(theme.muted), dw); break;
      case RowKind::Separator: break;
      case RowKind::Cursor: buf.put(x, y, "▌", fg(theme.accent)); break;
    }
  }
  auto [thumb_top, thumb_len] = scrollbar(U, n, scroll);
  if (U > 0 && n > U) {
    uint16_t sx = uint16_t(area.x + area.w - 1);
    for (size_t i = 0; i < U; ++i) {
      bool in = i >= thumb_top && i < thumb_top + thumb_len;
      buf.put(sx, uint16_t(body.y + i), in ? "┃" : "│", fg(in ? theme.accent : theme.muted));
    }
  }
}

// ---- overlays ------------------------------------------------------------------------------

void App::render_panel_rows(Buffer& buf, Rect r, const std::vector<Row>& rows) {
  if (r.h == 0) return;
  size_t n = 0;
  for (const Row& row : rows) n += row.selectable();
  // `selected` counts selectable rows alone, not headings. It is brought back into range here
  // because the list may have become shorter since the last frame.
  if (n) selected = std::min(selected, n - 1);
  else selected = 0;
  size_t s = 0;
  for (size_t i = 0, k = 0; i < rows.size(); ++i) {
    if (!rows[i].selectable()) continue;
    if (k++ == selected) {
      s = i;
      break;
    }
  }
  // Scrolls just far enough to show the selected row: with 10 lines, s at 14 and no scroll yet, it
  // becomes 5 and rows 5 to 14 are shown.
  overlay_scroll = std::min(overlay_scroll, s);
  if (s >= overlay_scroll + r.h) overlay_scroll = s - r.h + 1;
  size_t k = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    bool is_sel = false;
    // The count includes rows scrolled out of view, so it matches the one used above to find s.
    if (row.selectable()) is_sel = (k++ == selected);
    if (i < overlay_scroll || i >= overlay_scroll + r.h) continue;
    uint16_t y = uint16_t(r.y + (i - overlay_scroll));
    if (!row.selectable()) {
      buf.put(r.x, y, row.text_or_label(), bold(theme.label), r.w);
      continue;
    }
    if (is_sel) buf.paint({r.x, y, r.w, 1}, Style{std::nullopt, theme.accent, false, false});
    Style ls = is_sel ? Style{theme.bg, theme.accent, false, false} : fg(theme.text);
    std::string label = row.marker ? *row.marker + " " + row.label : "  " + row.label;
    std::vector<Span> spans = {{label, ls}};
    if (row.hint) {
      size_t lw = unicode::str_width(label), hw = unicode::str_width(*row.hint);
      // The filler brings the hint to the right edge: at width 40, a label of 10 and a hint of 5
      // get 24 blanks, and the hint's own leading blank makes 40. Without room, the hint follows
      // the label and is cut.
      if (r.w > lw + hw + 1) spans.push_back({std::string(r.w - (lw + hw + 1), ' '), ls});
      spans.push_back({" " + *row.hint, is_sel ? Style{theme.bg, theme.accent, false, false} : fg(theme.muted)});
    }
    put_spans(buf, r.x, y, spans, r.w);
  }
}

namespace {

void clear_rect(Buffer& buf, Rect r, Style st) {
  // Replaces the symbols as well as the style, since paint would leave the text underneath
  // showing.
  for (uint16_t y = r.y; y < r.y + r.h && y < buf.height(); ++y)
    for (uint16_t x = r.x; x < r.x + r.w && x < buf.width(); ++x) buf.at(x, y) = term::Cell{" ", st};
}

Rect clip_to(Rect r, Rect a) {
  // The right and bottom sides are trimmed and the corner stays where it is. A start outside `a`
  // gives an empty rectangle, which also keeps the subtractions below from going negative.
  if (r.x >= a.x + a.w || r.y >= a.y + a.h) return {r.x, r.y, 0, 0};
  r.w = uint16_t(std::min<int>(r.w, a.x + a.w - r.x));
  r.h = uint16_t(std::min<int>(r.h, a.y + a.h - r.y));
  return r;
}

}  // namespace

void App::draw_overlays(Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
  Rect a = buf.area();
  const uint16_t W = a.w, H = a.h;
  Style panel{std::nullopt, theme.bg, false, false};
  // Prompt dialog of a wizard step that asks for text.
  if (overlay != Overlay::Wizard && flow.step != Flow::Step::None && !flow.expects_pick()) {
    std::string title, example;
    switch (flow.step) {
      case Flow::Step::ConnectBaseUrl: title = "API base URL", example = "https://api.deepseek.com/v1"; break;
      case Flow::Step::ConnectKey:
      case Flow::Step::ProviderKey: title = "API key for " + flow.base_url, example = "sk-…"; break;
      case Flow::Step::AddModelId: title = "Model id", example = "deepseek-chat"; break;
      case Flow::Step::RemoveModelConfirm: title = "Remove `" + flow.model + "`?", example = "y/n"; break;
      case Flow::Step::Rename: title = "Session title", example = "my-session"; break;
      default: break;
    }
    // The width may exceed the window, 28 in one of 20 columns for instance; clip_to then trims
    // the box, and one too small for its borders is skipped.
    uint16_t b = uint16_t(std::clamp<int>(W, 28, 64));
    Rect box{uint16_t(a.x + (W > b ? (W - b) / 2 : 0)), uint16_t(a.y + (H > 5 ? (H - 5) / 2 : 0)), b, 5};
    box = clip_to(box, a);
    if (box.w >= 2 && box.h >= 2) {
      clear_rect(buf, box, panel);
      Rect inner = draw_box(buf, box, fg(theme.accent), {{" " + example + " · enter submit ", fg(theme.muted)}});
      // The title lies on the top border, so it has to come after draw_box.
      buf.put(uint16_t(box.x + 1), box.y, " " + title, bold(theme.accent), box.w - 2);
      if (inner.w > 3 && inner.h > 0) {
        // Taken from shown_input because draw has already put the real text back in `input` by
        // now.
        std::string shown = clip_display(shown_input(), inner.w - 3);
        uint16_t y = uint16_t(inner.y + inner.h / 2);
        buf.put(uint16_t(inner.x + 1), y, shown, fg(theme.text));
        size_t col = std::min<size_t>(inner.x + inner.w - 1,
                                      inner.x + 1 + std::min<size_t>(inner.w - 3, unicode::str_width(shown_input())));
        cur = {uint16_t(col), y};
      }
    }
  }
  if (overlay == Overlay::None) return;
  auto rows = overlay_rows();
  if (overlay == Overlay::Slash) {
    uint16_t J = input_area.y;
    if (W < 20 || H < 3 || J <= 3 || input_area.w == 0 || input_area.h == 0) return;
    // With the input at row 20 and 8 commands, h is 10 and the box covers rows 9 to 18, one row
    // clear of the input. The check on J above keeps J - 3 positive.
    size_t h = std::min<size_t>(std::min<size_t>(J - 3, rows.size()), 24) + 2;
    h = std::min<size_t>(h, J - 2);
    if (h <= 2) return;
    Rect box = clip_to({input_area.x, uint16_t(J - 1 - h), input_area.w, uint16_t(h)}, a);
    clear_rect(buf, box, panel);
    Rect inner = draw_box(buf, box, fg(theme.accent), {{" ↑/↓ navigate · Enter run · Esc close", fg(theme.muted)}});
    buf.put(uint16_t(box.x + 1), box.y, "Commands", bold(theme.accent), box.w - 2);
    // Five cells starting six from the right end leave the corner in place.
    if (box.w > 7) buf.put(uint16_t(box.x + box.w - 6), box.y, " esc ", fg(theme.muted));
    render_panel_rows(buf, inner, rows);
    return;
  }
  if (W < 20 || H < 4) return;
  // Six rows of the window are kept free and at most 28 entries are shown. At H = 24 with 40
  // entries, r is 18, and the search line and two borders make the height 21.
  size_t r = std::min<size_t>(std::min<size_t>(H < 6 ? 0 : H - 6, rows.size()), 28);
  size_t e = overlay == Overlay::Agents ? 0 : 1;
  size_t height = r + e == 0 ? 3 : std::min<size_t>(r + e + 2, H - 1);
  int lo = 30, hi = 68;
  if (overlay == Overlay::Models) lo = 34, hi = 80;
  if (overlay == Overlay::Agents) lo = 24, hi = 48;
  uint16_t width = uint16_t(std::clamp<int>(W, lo, hi));
  Rect box{uint16_t(a.x + (W > width ? (W - width) / 2 : 0)), uint16_t(a.y + (H > height ? (H - height) / 2 : 0)),
           width, uint16_t(height)};
  box = clip_to(box, a);
  std::string title = "Pick";
  if (overlay == Overlay::Palette) title = "Commands";
  else if (overlay == Overlay::Models) title = "Select model";
  else if (overlay == Overlay::Agents) title = "Select agent";
  else if (flow.step == Flow::Step::ConnectPick) title = "Connect provider";
  else if (flow.step == Flow::Step::AddModelPick) title = "Add model — pick a provider";
  else if (flow.step == Flow::Step::RemoveModelPick) title = "Remove model — pick a provider";
  else if (flow.step == Flow::Step::RemoveModelChoose) title = "Remove model — pick a model";
  clear_rect(buf, box, panel);
  std::vector<Span> bottom;
  if (overlay == Overlay::Models) bottom = {{" Connect provider ctrl+a  Favorite ctrl+f", fg(theme.muted)}};
  Rect inner = draw_box(buf, box, fg(theme.accent), bottom);
  if (box.w > 2) buf.put(uint16_t(box.x + 1), box.y, title, bold(theme.accent), box.w - 2);
  if (box.w > 7) buf.put(uint16_t(box.x + box.w - 6), box.y, " esc ", fg(theme.muted));
  if (inner.h == 0) return;
  if (e) {
    put_spans(buf, inner.x, inner.y, {{"Search  ", fg(theme.label)}, {filter, fg(theme.text)}}, inner.w);
    // The list gets what lies below the search line. inner.h was found to be above 0, so taking
    // one away cannot wrap.
    inner.y = uint16_t(inner.y + 1);
    inner.h = uint16_t(inner.h - 1);
  }
  render_panel_rows(buf, inner, rows);
}

}  // namespace cli::app
