// The live Markdown region: a streamed reply shown as rendered Markdown while it arrives.
// Complete blocks are rendered once and written for good; the unfinished last block (the
// tail) is re-rendered after every delta into a few rows at the bottom of the terminal that
// are erased and redrawn. After a paint the cursor stays at the end of the last painted row,
// so erasing needs only: column 0, up painted-1 rows, erase to the end of the screen. The
// painted rows are counted as the terminal lays them out: a line wider than the terminal
// takes one row per screenful of cells (wide characters that do not fit move to the next
// row whole), measured at the column count of the paint.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "cli/writer.hpp"
#include "md/render.hpp"
#include "md/stream.hpp"

namespace cli::live {

// The fence languages handed out as diagrams instead of being rendered.
extern const std::vector<std::string> DIAGRAM_LANGS;

class LiveMarkdown {
 public:
  // Width and height from the terminal size (COLUMNS and LINES, else the terminal's own),
  // style from the theme. The size is read again before every paint: when the terminal's
  // width changed, the rows painted before are erased where the terminal's reflow left them
  // and the tail is painted once at the new width.
  LiveMarkdown();

  // Shows one delta: erases the painted tail, writes newly complete blocks, repaints.
  void push(Writer& out, std::string_view delta);
  // Writes everything still pending and leaves nothing painted; the region stays usable.
  void flush(Writer& out);
  // Repaints the tail (a step of push).
  void paint(Writer& out);

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  // Terminal rows (not text lines) painted now.
  size_t painted() const { return painted_; }

 private:
  void refresh_size();
  void erase(Writer& out);

  md::stream::StreamRenderer renderer_;
  size_t width_;
  size_t cols_;  // terminal columns the painted rows were laid out at
  size_t height_;
  size_t painted_ = 0;
  std::string painted_text_;  // the rows painted now, to count them again after a reflow
  md::render::Style style_;
};

// The width the region renders at for a terminal of `cols` columns: cols-2, 24..400.
size_t region_width(size_t cols);
// The height for `rows` terminal rows (0 = unknown): rows-2 from 3 rows on, else 40.
size_t region_height(size_t rows);

// The escape text that erases `n` painted rows ending at the cursor.
std::string erase_seq(size_t n);
// The last `limit` rows of the text (0 = all) and their number; a final "\n" counts one
// more, empty, row.
std::pair<std::string, size_t> clamp_tail(std::string_view text, size_t limit);
// The terminal rows one line of text takes on a terminal `cols` wide (at least 1): it wraps at
// the edge, a wide character that does not fit the row's last cell moves to the next row
// whole, and escape sequences (CSI, OSC and the like) take no cell.
size_t physical_rows(std::string_view line, size_t cols);
// The last lines of the text whose terminal rows at `cols` columns add up to at most `limit`
// (0 = all; the last line is kept even when it alone is taller), and that row count.
std::pair<std::string, size_t> clamp_rows(std::string_view text, size_t limit, size_t cols);
// The text cut to `limit` display columns, ending in "…" when cut (0 = no limit).
std::string clip_to(std::string_view text, size_t limit);

}  // namespace cli::live
