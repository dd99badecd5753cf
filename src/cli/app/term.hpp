// The terminal layer of the full-screen interface, written directly on termios and ANSI
// sequences: raw mode with restoration on every way out (signals included), a cell grid
// measured with unicode::str_width that is flushed as the difference from the previous
// frame, key decoding of what terminals send, resize notices and an event wait with a
// time-out. A memory backend stands in for the terminal in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli::app::term {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Style {
  std::optional<Rgb> fg;
  std::optional<Rgb> bg;
  bool bold = false;
  bool dim = false;
  bool operator==(const Style&) const = default;
};

struct Rect {
  uint16_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// One screen cell: its symbol (one character with any zero-width marks after it) and
// style. The cell to the right of a wide character holds the empty symbol.
struct Cell {
  std::string sym = " ";
  Style style;
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  Buffer(uint16_t w, uint16_t h) { resize(w, h); }
  void resize(uint16_t w, uint16_t h);
  void clear();
  uint16_t width() const { return w_; }
  uint16_t height() const { return h_; }
  Rect area() const { return {0, 0, w_, h_}; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[size_t(y) * w_ + x]; }
  Cell& at(uint16_t x, uint16_t y) { return cells_[size_t(y) * w_ + x]; }

  // Writes printable characters of `text` from (x, y), at most `max_width` cells and never
  // past the right edge; control characters and escape bytes are dropped. Returns the
  // column after the last written cell.
  uint16_t put(uint16_t x, uint16_t y, std::string_view text, const Style& style, size_t max_width = SIZE_MAX);
  // Sets the background (when given) and the other attributes of every cell of `r`,
  // keeping what each cell shows.
  void paint(Rect r, const Style& style);
  // The row as plain text (wide characters once, trailing blanks kept).
  std::string row_text(uint16_t y) const;

 private:
  void put_cell(uint16_t x, uint16_t y, std::string sym, const Style& style);
  uint16_t w_ = 0, h_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that turn a terminal showing `prev` into one showing `next`: only changed cells
// are written, each styled run with its own SGR and a reset after it. `full` redraws every
// cell after clearing the screen.
std::string diff(const Buffer& prev, const Buffer& next, bool full);
std::string sgr(const Style& s);

// ---- keys ----------------------------------------------------------------------------------

enum class KeyCode : uint8_t {
  Char, Enter, Backspace, Tab, BackTab, Esc, Left, Right, Up, Down, Home, End, PageUp, PageDown,
  Delete, Insert, F, Null,
  Paste  // text pasted while bracketed paste is on, in `text`
};

struct Mods {
  bool shift = false, ctrl = false, alt = false;
  bool operator==(const Mods&) const = default;
};

struct Key {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;   // KeyCode::Char
  uint8_t f = 0;     // KeyCode::F
  Mods mods;
  std::string text;  // KeyCode::Paste: line feeds for line ends, other controls removed
  bool operator==(const Key&) const = default;
};

struct Event {
  enum class Kind : uint8_t { Key, Resize } kind = Kind::Key;
  Key key;
  uint16_t cols = 0, rows = 0;
};

// Turns terminal input bytes into keys. Bytes that may still be the start of a longer
// sequence wait for more; `flush` (called once the ESC time-out passed without more input)
// settles them: a lone ESC is Esc, ESC + a byte is that key with alt. Everything between
// the bracketed-paste markers (ESC [200~ ... ESC [201~) is one Paste key, whatever it holds;
// a paste still arriving when `flush` runs is handed out in parts, each a Paste key.
class KeyDecoder {
 public:
  std::vector<Key> feed(std::string_view bytes);
  std::vector<Key> flush();
  bool pending() const { return !buf_.empty() || in_paste_; }

 private:
  // Decodes one key from the start of `s`; 0 consumed bytes means "need more".
  size_t decode(std::string_view s, bool final, std::vector<Key>& out);
  // Takes pasted bytes from the start of buf_; false when the end marker is still to come.
  bool take_paste(bool final, std::vector<Key>& out);
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

// Pasted bytes as input text: CR LF and lone CR become LF, tabs stay, other control
// characters and invalid bytes are dropped.
std::string clean_paste(std::string_view bytes);

// ---- backends ------------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::pair<uint16_t, uint16_t> size() = 0;
  virtual bool write(std::string_view bytes) = 0;
  // Waits at most `timeout` for an event; nullopt when none came. `failed` is set when
  // waiting itself fails.
  virtual std::optional<Event> poll(std::chrono::milliseconds timeout, bool& failed) = 0;
};

// Scripted events and an in-memory record of what was written.
class MemoryBackend : public Backend {
 public:
  MemoryBackend(uint16_t cols, uint16_t rows) : cols_(cols), rows_(rows) {}
  std::pair<uint16_t, uint16_t> size() override { return {cols_, rows_}; }
  bool write(std::string_view bytes) override {
    written += bytes;
    return true;
  }
  std::optional<Event> poll(std::chrono::milliseconds, bool&) override;
  void push_key(Key k) { script.push_back({Event::Kind::Key, k, 0, 0}); }
  void push_resize(uint16_t c, uint16_t r) { script.push_back({Event::Kind::Resize, {}, c, r}); }
  std::deque<Event> script;
  std::string written;

 private:
  uint16_t cols_, rows_;
};

// The process's controlling terminal on standard input and output.
class TtyBackend : public Backend {
 public:
  TtyBackend();
  ~TtyBackend() override;
  TtyBackend(const TtyBackend&) = delete;
  TtyBackend& operator=(const TtyBackend&) = delete;
  bool ok() const { return ok_; }
  std::pair<uint16_t, uint16_t> size() override;
  bool write(std::string_view bytes) override;
  std::optional<Event> poll(std::chrono::milliseconds timeout, bool& failed) override;

 private:
  bool ok_ = false;
  KeyDecoder dec_;
  std::deque<Event> ready_;
};

// Raw mode for standard input while the object lives. The saved settings are also restored
// (with the normal screen and the cursor) when the process is ended by SIGTERM, SIGINT,
// SIGHUP or SIGQUIT.
class RawMode {
 public:
  RawMode();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool entered() const { return entered_; }
  void leave();
  void enter();

 private:
  bool entered_ = false;
};

// Double-buffered frames over a backend.
class Terminal {
 public:
  explicit Terminal(Backend& b) : backend_(b) {}
  // Clears `next` to the terminal's size, lets `draw` fill it, writes the difference and
  // moves the cursor (shown only when `cursor` is set). False when writing fails.
  template <class F>
  bool draw(F&& fill) {
    begin();
    std::optional<std::pair<uint16_t, uint16_t>> cursor;
    fill(next_, cursor);
    return end(cursor);
  }
  void force_full() { full_ = true; }
  uint64_t bytes_last_frame() const { return last_bytes_; }

 private:
  void begin();
  bool end(const std::optional<std::pair<uint16_t, uint16_t>>& cursor);
  Backend& backend_;
  Buffer prev_, next_;
  bool full_ = true;
  uint64_t last_bytes_ = 0;
};

}  // namespace cli::app::term
