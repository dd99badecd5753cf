/*
 * Draws frames into a grid of cells, sends the terminal the bytes that change between two frames,
 * and turns the bytes it sends back into keys. Terminal::begin blanks or resizes the next grid,
 * the caller fills it, and end diffs it against the last grid, writes the result through the
 * backend and swaps the two. Input goes the other way: TtyBackend::poll reads bytes, KeyDecoder
 * turns them into keys, and a queue hands out one event per call. Signal handlers share file-level
 * state with this code: a wake pipe for resizes and the saved settings for fatal signals.
 */
#include "cli/app/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/unicode.hpp"
#include "md/width.hpp"

namespace cli::app::term {

// ---- cell grid -----------------------------------------------------------------------------

void Buffer::resize(uint16_t w, uint16_t h) {
  w_ = w;
  h_ = h;
  cells_.assign(size_t(w) * h, Cell{});
}

void Buffer::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::put_cell(uint16_t x, uint16_t y, std::string sym, const Style& style) {
  // Writing over one half of a wide character blanks its other half.
  Cell& c = at(x, y);
  // Done before c.sym is replaced, as the empty symbol is what marks a right half. Writing at
  // column 5 over a wide character held in columns 4 and 5 turns column 4 into a space.
  if (c.sym.empty() && x > 0) at(x - 1, y).sym = " ";
  if (x + 1 < w_ && at(x + 1, y).sym.empty()) at(x + 1, y).sym = " ";
  c.sym = std::move(sym);
  std::optional<Rgb> bg = c.style.bg;
  c.style = style;
  if (!c.style.bg) c.style.bg = bg;  // text keeps the background painted under it
}

uint16_t Buffer::put(uint16_t x, uint16_t y, std::string_view text, const Style& style, size_t max_width) {
  if (y >= h_) return x;
  // The room is the smaller of max_width and the cells up to the right edge: at x 78 in an
  // 80-column grid it is 2. A start beyond the edge gives 0, so nothing is written and x comes
  // back.
  size_t limit = std::min<size_t>(max_width, x < w_ ? size_t(w_ - x) : 0);
  size_t used = 0;
  int last = -1;  // column of the last written cell, for zero-width marks
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = core::text::next_code_point(text, i);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) continue;  // never reaches the terminal
    unsigned cw = unicode::char_width(c);
    if (cw == 0) {
      // The mark joins the character before it, and for a wide one that is its left cell, since
      // text in the right cell would end its role as the empty half. A mark with no character
      // before it in this call is dropped.
      if (last >= 0) core::text::append_utf8(at(uint16_t(last), y).sym, c);
      continue;
    }
    // A wide character with one cell left ends the text here instead of being split over the edge.
    if (used + cw > limit) break;
    uint16_t col = uint16_t(x + used);
    put_cell(col, y, core::text::to_utf8(c), style);
    // The left cell must be written first: that call turns an old empty right half at col + 1 into
    // a space, so this one does not take it for part of another character and blank the symbol
    // just written.
    if (cw == 2) put_cell(uint16_t(col + 1), y, std::string(), style);
    last = col;
    used += cw;
  }
  return uint16_t(x + used);
}

void Buffer::paint(Rect r, const Style& style) {
  for (uint16_t yy = r.y; yy < std::min<int>(r.y + r.h, h_); ++yy)
    for (uint16_t xx = r.x; xx < std::min<int>(r.x + r.w, w_); ++xx) {
      Cell& c = at(xx, yy);
      if (style.fg) c.style.fg = style.fg;
      if (style.bg) c.style.bg = style.bg;
      c.style.bold = c.style.bold || style.bold;
      c.style.dim = c.style.dim || style.dim;
    }
}

std::string Buffer::row_text(uint16_t y) const {
  std::string out;
  for (uint16_t x = 0; x < w_; ++x) out += at(x, y).sym;
  return out;
}

std::string sgr(const Style& s) {
  // Starting with 0 clears earlier attributes, so the sequence stands for the whole style whatever
  // was active before. Bold text in pure red gives ESC[0;1;38;2;255;0;0m.
  std::string out = "\x1b[0";
  if (s.bold) out += ";1";
  if (s.dim) out += ";2";
  if (s.fg) out += ";38;2;" + std::to_string(s.fg->r) + ";" + std::to_string(s.fg->g) + ";" + std::to_string(s.fg->b);
  if (s.bg) out += ";48;2;" + std::to_string(s.bg->r) + ";" + std::to_string(s.bg->g) + ";" + std::to_string(s.bg->b);
  return out + "m";
}

namespace {

// Whether a row holds a character whose width the terminal may count otherwise than the
// grid does; such a row is never patched cell by cell.
bool row_may_differ(const Buffer& b, uint16_t y) {
  for (uint16_t x = 0; x < b.width(); ++x) {
    const std::string& sym = b.at(x, y).sym;
    if (sym.empty() || (sym.size() == 1 && static_cast<unsigned char>(sym[0]) < 0x80)) continue;
    size_t i = 0;
    while (i < sym.size())
      if (unicode::width_may_differ(core::text::next_code_point(sym, i))) return true;
  }
  return false;
}

bool same_row(const Buffer& a, const Buffer& b, uint16_t y) {
  // Both buffers must have the same size, as a is indexed with b's width. diff calls this when no
  // full redraw is due, which rules out a size mismatch.
  for (uint16_t x = 0; x < b.width(); ++x)
    if (!(a.at(x, y) == b.at(x, y))) return false;
  return true;
}

// Takes the row before the column and converts zero-based cells to the terminal's one-based
// positions: cup(0, 4) gives ESC[1;5H.
std::string cup(uint16_t y, uint16_t x) { return "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H"; }

// Rewrites row y whole: erased in the background of its last cell, then its cells in one
// run, so the terminal lays out every cluster (toned and joined emoji, flags, keycaps) as it
// counts it and nothing of the row's previous text survives. Text continues where the
// terminal put it; after a gap of two or more blanks (a column, a border, the sidebar) the
// cursor is placed at the grid's own column again.
void rewrite_row(const Buffer& next, uint16_t y, std::string& out, std::optional<Style>& current) {
  out += cup(y, 0);
  Style erase_style;
  if (next.width() > 0) erase_style.bg = next.at(uint16_t(next.width() - 1), y).style.bg;
  out += sgr(erase_style);
  current = erase_style;
  out += "\x1b[2K";
  size_t blanks = 0;
  for (uint16_t x = 0; x < next.width(); ++x) {
    const Cell& c = next.at(x, y);
    if (c.sym.empty()) continue;  // right half of a wide character
    bool blank = c.sym == " ";
    // A single space between words leaves the cursor alone, but in "ab", two blanks, "cd" the
    // count is 2 on reaching c, so c is placed at column 4.
    if (!blank && blanks >= 2) out += cup(y, x);
    blanks = blank ? blanks + 1 : 0;
    if (!current || !(*current == c.style)) {
      out += sgr(c.style);
      current = c.style;
    }
    out += c.sym;
  }
}

}  // namespace

std::string diff(const Buffer& prev, const Buffer& next, bool full) {
  std::string out;
  if (full || prev.width() != next.width() || prev.height() != next.height()) {
    // Forcing full on a size change also keeps the code below from reading prev, whose cells may
    // not cover next's coordinates.
    full = true;
    out += "\x1b[0m\x1b[2J";
  }
  int cx = -1, cy = -1;  // where the terminal's cursor is after the last write
  std::optional<Style> current;
  for (uint16_t y = 0; y < next.height(); ++y) {
    // A row whose widths the terminal may count differently is rewritten whole when it
    // changes, and so is a row that held such text in the last frame: the terminal's cells
    // there need not be where the grid had them.
    if (row_may_differ(next, y) || (!full && row_may_differ(prev, y))) {
      if (!full && same_row(prev, next, y)) continue;
      rewrite_row(next, y, out, current);
      // The cursor's place after such a row is not known, so -1 forces a cursor move before the
      // next cell written.
      cx = cy = -1;
      continue;
    }
    for (uint16_t x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.sym.empty()) continue;  // right half of a wide character
      bool wide = x + 1 < next.width() && next.at(x + 1, y).sym.empty();
      // A wide character is written as one symbol, so a change in either of its cells, such as a
      // background painted under the right half alone, has to redraw it from the left cell.
      bool changed = full || !(prev.at(x, y) == c) || (wide && !(prev.at(x + 1, y) == next.at(x + 1, y)));
      if (!changed) continue;
      // Neighbouring changed cells need one move between them: if columns 3 and 4 of row 0
      // changed, ESC[1;4H is followed by both symbols.
      if (cx != x || cy != y) out += cup(y, x);
      if (!current || !(*current == c.style)) {
        out += sgr(c.style);
        current = c.style;
      }
      out += c.sym;
      cx = x + (wide ? 2 : 1);
      cy = y;
    }
  }
  if (current) out += "\x1b[0m";
  return out;
}

// ---- keys ----------------------------------------------------------------------------------

namespace {

Key key(KeyCode c, Mods m = {}) { return Key{c, 0, 0, m}; }
Key chr(char32_t ch, Mods m = {}) { return Key{KeyCode::Char, ch, 0, m}; }

// xterm modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
Mods mods_of(int p) {
  Mods m;
  if (p > 1) {
    int b = p - 1;
    m.shift = b & 1;
    m.alt = b & 2;
    m.ctrl = b & 4;
  }
  return m;
}

// One byte below 0x80 on its own.
Key single(unsigned char b) {
  switch (b) {
    case 0x0d: return key(KeyCode::Enter);
    case 0x0a: return chr('j', {.ctrl = true});  // ctrl+j, apart from Enter
    case 0x09: return key(KeyCode::Tab);
    case 0x7f: case 0x08: return key(KeyCode::Backspace);
    case 0x00: return key(KeyCode::Null);
    case 0x1b: return key(KeyCode::Esc);
    default: break;
  }
  // 0x03 becomes ctrl+c. Tab, Enter, 0x0a and 0x08 lie in this range too, but the switch has
  // already returned for them.
  if (b >= 1 && b <= 26) return chr(char32_t('a' + b - 1), {.ctrl = true});
  if (b >= 0x1c && b <= 0x1f) return chr(char32_t('4' + b - 0x1c), {.ctrl = true});
  return chr(b);
}

// Shared by the ESC O and ESC [ forms. fnum is written for F1 to F4 alone, and Null tells the
// caller to consume the sequence without reporting a key.
KeyCode letter_code(char f, uint8_t& fnum) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'P': fnum = 1; return KeyCode::F;
    case 'Q': fnum = 2; return KeyCode::F;
    case 'R': fnum = 3; return KeyCode::F;
    case 'S': fnum = 4; return KeyCode::F;
    default: return KeyCode::Null;
  }
}

KeyCode tilde_code(int n, uint8_t& fnum) {
  switch (n) {
    case 1: case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4: case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    default: break;
  }
  // The position in this list gives the function key number, which deals with the gaps at 16 and
  // 22: 15 is at index 4 and means F5, 17 is at index 5 and means F6.
  static const int fkeys[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (int i = 0; i < 12; ++i)
    if (fkeys[i] == n) {
      fnum = uint8_t(i + 1);
      return KeyCode::F;
    }
  return KeyCode::Null;
}

// A stray continuation byte, or one of 0xf8 and above, counts as length 1, so the decoder moves
// past it by itself.
size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  return 1;
}

}  // namespace

// `s` must not be empty. Without `final`, an unfinished sequence returns 0 and adds nothing to
// `out`; with `final`, at least one byte is consumed, which the loop in flush needs in order to
// end.
size_t KeyDecoder::decode(std::string_view s, bool final, std::vector<Key>& out) {
  unsigned char b = s[0];
  if (b != 0x1b) {
    if (b < 0x80) {
      out.push_back(single(b));
      return 1;
    }
    size_t n = utf8_len(b);
    if (s.size() < n) {
      if (!final) return 0;
      return s.size();  // a cut character is dropped
    }
    size_t i = 0;
    char32_t c = core::text::next_code_point(s.substr(0, n), i);
    out.push_back(chr(c));
    return n;
  }
  if (s.size() == 1) {
    if (!final) return 0;
    out.push_back(key(KeyCode::Esc));
    return 1;
  }
  unsigned char b1 = s[1];
  if (b1 == '[' || b1 == 'O') {
    if (b1 == 'O') {
      if (s.size() < 3) {
        if (!final) return 0;
        out.push_back(chr('O', {.alt = true}));
        return 2;
      }
      uint8_t f = 0;
      KeyCode c = letter_code(char(s[2]), f);
      if (c != KeyCode::Null) out.push_back(Key{c, 0, f, {}});
      return 3;
    }
    // CSI: parameters and intermediates up to a final byte 0x40..0x7e.
    size_t i = 2;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    if (i >= s.size()) {
      if (!final) return 0;
      if (s.size() == 2) {
        out.push_back(chr('[', {.alt = true}));
        return 2;
      }
      return s.size();  // an unfinished sequence is dropped
    }
    std::string_view params = s.substr(2, i - 2);
    char fin = s[i];
    std::vector<int> nums;
    int cur = 0;
    bool any = false;
    for (char ch : params) {
      if (ch >= '0' && ch <= '9') {
        cur = cur * 10 + (ch - '0');
        any = true;
        // Keeps a long run of digits from overflowing cur.
        if (cur > 100000) cur = 100000;
      } else if (ch == ';') {
        nums.push_back(any ? cur : 0);
        cur = 0;
        any = false;
      }
    }
    if (any || !params.empty()) nums.push_back(any ? cur : 0);
    // In ESC[1;5C the fields are 1 and 5, so the modifier is ctrl and the final C makes the key
    // ctrl+Right.
    Mods m = nums.size() >= 2 ? mods_of(nums[1]) : Mods{};
    uint8_t f = 0;
    if (fin == 'Z') {
      out.push_back(key(KeyCode::BackTab, {.shift = true}));
    } else if (fin == '~') {
      KeyCode c = tilde_code(nums.empty() ? 0 : nums[0], f);
      // An unknown number yields no key, yet the sequence is still consumed, so its bytes do not
      // turn up as typed text.
      if (c != KeyCode::Null) out.push_back(Key{c, 0, f, m});
    } else {
      KeyCode c = letter_code(fin, f);
      if (c != KeyCode::Null) out.push_back(Key{c, 0, f, m});
    }
    return i + 1;
  }
  // ESC followed by another key: that key with alt.
  std::vector<Key> inner;
  // The rest is decoded as if the first ESC were not there: in ESC ESC[A, Up takes three bytes and
  // becomes alt+Up with four consumed.
  size_t used = decode(s.substr(1), final, inner);
  if (used == 0) return 0;
  for (Key& k : inner) {
    if (k.code == KeyCode::Esc && used == 1) {
      // ESC ESC: the first one is Esc on its own.
      out.push_back(key(KeyCode::Esc));
      return 1;
    }
    k.mods.alt = true;
    out.push_back(k);
  }
  return used + 1;
}

namespace {
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
}  // namespace

std::string clean_paste(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\r') {
      out.push_back('\n');
      ++i;
      if (i < bytes.size() && bytes[i] == '\n') ++i;
      continue;
    }
    size_t at = i;
    char32_t c = core::text::next_code_point(bytes, i);
    // A U+FFFD really present in the text takes three bytes in UTF-8, so the length check keeps
    // it.
    if (c == U'\uFFFD' && i - at == 1) continue;  // an invalid byte
    if ((c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7f && c < 0xa0)) continue;
    core::text::append_utf8(out, c);
  }
  return out;
}

bool KeyDecoder::take_paste(bool final, std::vector<Key>& out) {
  size_t end = buf_.find(kPasteEnd);
  if (end != std::string::npos) {
    paste_.append(buf_, 0, end);
    buf_.erase(0, end + kPasteEnd.size());
    in_paste_ = false;
  } else {
    // Keep a possible start of the end marker for the next read.
    size_t keep = 0;
    // The longest overlap is tried first. If buf_ ends in ESC[20, those four bytes stay behind and
    // the text before them moves to paste_, so a marker split over two reads is still found.
    for (size_t n = std::min(buf_.size(), kPasteEnd.size() - 1); n > 0; --n)
      if (std::string_view(buf_).substr(buf_.size() - n) == kPasteEnd.substr(0, n)) {
        keep = n;
        break;
      }
    paste_.append(buf_, 0, buf_.size() - keep);
    buf_.erase(0, buf_.size() - keep);
    if (!final) return false;
  }
  // A character cut at the end of a partial paste waits for its other bytes.
  size_t whole = paste_.size();
  if (in_paste_) {
    size_t back = 0;
    while (back < 3 && back < whole && (static_cast<unsigned char>(paste_[whole - 1 - back]) & 0xc0) == 0x80) ++back;
    // If paste_ ends in the bytes e2 82, back is 1 and the lead byte promises 3, more than the 2
    // present, so both stay for the next part.
    if (back < whole) {
      unsigned char lead = static_cast<unsigned char>(paste_[whole - 1 - back]);
      if (lead >= 0xc0 && utf8_len(lead) > back + 1) whole -= back + 1;
    }
    // So does a carriage return that a line feed may follow.
    if (whole > 0 && paste_[whole - 1] == '\r') --whole;
  }
  std::string text = clean_paste(std::string_view(paste_).substr(0, whole));
  paste_.erase(0, whole);
  if (!text.empty()) {
    Key k{KeyCode::Paste, 0, 0, {}};
    k.text = std::move(text);
    out.push_back(std::move(k));
  }
  return !in_paste_;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  buf_ += bytes;
  std::vector<Key> out;
  for (;;) {
    if (in_paste_ && !take_paste(false, out)) break;
    size_t pos = 0;
    while (pos < buf_.size()) {
      std::string_view rest = std::string_view(buf_).substr(pos);
      // Checked before decode, which would take the marker for an unknown sequence and drop it.
      if (rest.starts_with(kPasteStart)) {
        pos += kPasteStart.size();
        in_paste_ = true;
        break;
      }
      // A partial start marker waits like any unfinished sequence.
      size_t n = kPasteStart.starts_with(rest) ? 0 : decode(rest, false, out);
      if (n == 0) break;
      pos += n;
    }
    buf_.erase(0, pos);
    // When a paste has just begun, the loop goes round again to take its content, and the keys
    // after it, from the same read.
    if (!in_paste_) break;
  }
  return out;
}

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> out;
  if (in_paste_) {
    take_paste(true, out);
    if (in_paste_) return out;  // the rest of the paste is still to come
  }
  size_t pos = 0;
  while (pos < buf_.size()) pos += decode(std::string_view(buf_).substr(pos), true, out);
  buf_.clear();
  return out;
}

// ---- backends ------------------------------------------------------------------------------

std::optional<Event> MemoryBackend::poll(std::chrono::milliseconds, bool&) {
  if (script.empty()) return std::nullopt;
  Event e = script.front();
  script.pop_front();
  // The size changes when the event is taken, not when it is queued, so size() agrees with the
  // events handed out so far.
  if (e.kind == Event::Kind::Resize) {
    cols_ = e.cols;
    rows_ = e.rows;
  }
  return e;
}

namespace {

int g_wake[2] = {-1, -1};  // written by the SIGWINCH handler
struct termios g_saved;
std::atomic<bool> g_raw{false};
struct sigaction g_old_winch, g_old_term, g_old_int, g_old_hup, g_old_quit;
std::atomic<int> g_raw_users{0};

void on_winch(int) {
  int saved = errno;
  // One byte wakes the wait in TtyBackend::poll. The pipe is non-blocking, so a full one makes the
  // write fail, which loses nothing: unread bytes already wait there.
  if (g_wake[1] >= 0) {
    char c = 'w';
    (void)!::write(g_wake[1], &c, 1);
  }
  errno = saved;
}

// Puts the terminal back and lets the signal end the process as it would have.
void on_fatal(int sig) {
  // Resets attributes, turns bracketed paste off and line wrap on, shows the cursor and leaves the
  // alternate screen. It is a constant because building a string could allocate, which a signal
  // handler must not do.
  static const char restore[] = "\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l";
  (void)!::write(STDOUT_FILENO, restore, sizeof restore - 1);
  if (g_raw.load()) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  struct sigaction dfl{};
  // The signal is blocked while its handler runs, so the raised one takes effect on return and the
  // process ends with that signal as its cause.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

std::pair<uint16_t, uint16_t> tty_size() {
  struct winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

}  // namespace

RawMode::RawMode() { enter(); }
RawMode::~RawMode() { leave(); }

void RawMode::enter() {
  if (entered_) return;
  struct termios t;
  if (::tcgetattr(STDIN_FILENO, &t) != 0) return;
  // The first user alone saves the settings, since a later one would read back the raw ones and
  // take them for the original.
  if (g_raw_users.fetch_add(1) == 0) {
    g_saved = t;
    struct sigaction sa{};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, &g_old_term);
    ::sigaction(SIGINT, &sa, &g_old_int);
    ::sigaction(SIGHUP, &sa, &g_old_hup);
    ::sigaction(SIGQUIT, &sa, &g_old_quit);
  }
  struct termios raw = g_saved;
  // Clearing ICRNL keeps Enter as 0x0d, apart from 0x0a, as single() expects. Clearing ISIG below
  // lets ctrl+c arrive as byte 0x03 and not as SIGINT.
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
  g_raw = true;
  entered_ = true;
}

void RawMode::leave() {
  if (!entered_) return;
  entered_ = false;
  g_raw = false;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  if (g_raw_users.fetch_sub(1) == 1) {
    ::sigaction(SIGTERM, &g_old_term, nullptr);
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGHUP, &g_old_hup, nullptr);
    ::sigaction(SIGQUIT, &g_old_quit, nullptr);
  }
}

TtyBackend::TtyBackend() {
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa{};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  // ::poll is not restarted even with this flag, which is why its EINTR case loops.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &g_old_winch);
  ok_ = true;
}

// The old handler goes back before the pipe is closed, so a late resize signal cannot write to a
// closed descriptor.
TtyBackend::~TtyBackend() {
  if (!ok_) return;
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
}

std::pair<uint16_t, uint16_t> TtyBackend::size() { return tty_size(); }

bool TtyBackend::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::optional<Event> TtyBackend::poll(std::chrono::milliseconds timeout, bool& failed) {
  constexpr int kEscWaitMs = 25;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!ready_.empty()) {
      Event e = ready_.front();
      ready_.pop_front();
      return e;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait = int(std::max<int64_t>(left.count(), 0));
    // A lone ESC may be the Esc key or the start of a sequence, so with bytes pending the wait is
    // at most 25 ms, after which flush decides.
    if (dec_.pending()) wait = std::min(wait, kEscWaitMs);
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = true;
      return std::nullopt;
    }
    if (r == 0) {
      if (dec_.pending()) {
        for (Key k : dec_.flush()) ready_.push_back({Event::Kind::Key, k, 0, 0});
        continue;
      }
      return std::nullopt;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      // Several resize signals become one event, and the size is read once the pipe is empty. The
      // loop ends because the pipe is non-blocking.
      while (::read(g_wake[0], drain, sizeof drain) > 0) {
      }
      auto [c, rr] = tty_size();
      ready_.push_back({Event::Kind::Resize, {}, c, rr});
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        failed = true;  // the terminal is gone
        return std::nullopt;
      }
      for (Key k : dec_.feed(std::string_view(buf, size_t(n)))) ready_.push_back({Event::Kind::Key, k, 0, 0});
    }
  }
}

// ---- frames --------------------------------------------------------------------------------

void Terminal::begin() {
  auto [w, h] = backend_.size();
  // end swaps the buffers, so after a size change each of them meets this test in its own frame,
  // and two frames in a row are drawn in full.
  if (next_.width() != w || next_.height() != h) {
    next_.resize(w, h);
    full_ = true;
  } else {
    next_.clear();
  }
}

bool Terminal::end(const std::optional<std::pair<uint16_t, uint16_t>>& cursor) {
  std::string out = "\x1b[?25l" + diff(prev_, next_, full_);
  if (cursor) {
    // Holds the cursor inside the grid; the test for zero keeps an empty grid from giving 0 - 1.
    uint16_t cx = std::min<uint16_t>(cursor->first, next_.width() ? next_.width() - 1 : 0);
    uint16_t cy = std::min<uint16_t>(cursor->second, next_.height() ? next_.height() - 1 : 0);
    out += "\x1b[" + std::to_string(cy + 1) + ";" + std::to_string(cx + 1) + "H\x1b[?25h";
  }
  full_ = false;
  last_bytes_ = out.size();
  std::swap(prev_, next_);
  return backend_.write(out);
}

}  // namespace cli::app::term
