#include "dozavu/formats/pdf/extractor/layout.hpp"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace dozavu::formats::pdf::extractor::layout {

namespace {

// Next code point of UTF-8 text at `i` (advanced); malformed bytes read as U+FFFD.
char32_t next_cp(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

struct Line {
  std::vector<const Word*> words;  // left to right
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0, size = 0;
  double seed_y0 = 0, seed_y1 = 0;  // the first word's extent, which later words must overlap
  double height() const { return std::max(y1 - y0, 0.1); }
};

// A run of words separated from the next by a wide gap: one table cell candidate.
struct Cell {
  std::string text;
  double x0 = 0, x1 = 0;
};

// Strong right-to-left letters (Hebrew, Arabic, Syriac, Thaana, N'Ko and the other scripts
// written that way) and strong left-to-right ones, counted.
struct Strong {
  size_t rtl = 0, ltr = 0;
};
Strong strong_letters(std::string_view s) {
  Strong n;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = next_cp(s, i);
    if (c < 0x80) {
      n.ltr += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      continue;
    }
    switch (u_charDirection(static_cast<UChar32>(c))) {
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC: ++n.rtl; break;
      case U_LEFT_TO_RIGHT: ++n.ltr; break;
      default: break;
    }
  }
  return n;
}

// A PDF places glyphs where they are seen, so a line read left to right gives right-to-left
// words with their letters backwards. Text in visual order goes back to the order it is read
// in by the bidirectional algorithm run in reverse, in a paragraph whose direction is the one
// most of its letters have.
std::string logical_order(std::string visual) {
  const Strong strong = strong_letters(visual);
  if (strong.rtl == 0) return visual;
  std::u16string utf16;
  for (size_t i = 0; i < visual.size();) {
    const char32_t c = next_cp(visual, i);
    if (c >= 0x10000) {
      utf16 += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      utf16 += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      utf16 += static_cast<char16_t>(c);
    }
  }
  if (utf16.size() > static_cast<size_t>(INT32_MAX / 2)) return visual;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UBiDi, void (*)(UBiDi*)> bidi(ubidi_open(), ubidi_close);
  if (!bidi) return visual;
  ubidi_setReorderingMode(bidi.get(), UBIDI_REORDER_INVERSE_LIKE_DIRECT);
  const UBiDiLevel level = strong.rtl > strong.ltr ? 1 : 0;
  const auto length = static_cast<int32_t>(utf16.size());
  ubidi_setPara(bidi.get(), reinterpret_cast<const UChar*>(utf16.data()), length, level, nullptr, &err);
  std::u16string logical(utf16.size() + 16, u'\0');
  const int32_t n = ubidi_writeReordered(bidi.get(), reinterpret_cast<UChar*>(logical.data()),
                                         static_cast<int32_t>(logical.size()), UBIDI_REMOVE_BIDI_CONTROLS, &err);
  if (U_FAILURE(err) || n < 0) return visual;
  return utf16_to_utf8(reinterpret_cast<const uint16_t*>(logical.data()), static_cast<size_t>(n));
}

// The words of one line (left to right) as text in reading order.
std::string join_words(const std::vector<const Word*>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    const Word* w = words[i];
    if (i > from) {
      const Word* p = words[i - 1];
      if (p->space_after || w->x0 - p->x1 > 0.1 * std::max(p->size, 1.0)) out += ' ';
    }
    out += w->text;
  }
  return logical_order(std::move(out));
}

std::vector<Line> page_lines(const Page& page) {
  std::vector<const Word*> words;
  for (const Word& w : page.words) words.push_back(&w);
  std::stable_sort(words.begin(), words.end(),
                   [](const Word* a, const Word* b) { return a->y0 + a->y1 < b->y0 + b->y1; });
  std::vector<Line> lines;
  for (const Word* w : words) {
    Line* into = nullptr;
    // Only the last few lines can share a baseline with a word further down the sorted list.
    for (size_t k = lines.size(); k > 0 && k + 4 > lines.size(); --k) {
      Line& l = lines[k - 1];
      // Against the first word only: a word set between two lines (a cell centred beside
      // wrapped text) must not pull them together.
      const double overlap = std::min(l.seed_y1, w->y1) - std::max(l.seed_y0, w->y0);
      if (overlap >= 0.5 * std::min(std::max(l.seed_y1 - l.seed_y0, 0.1), std::max(w->y1 - w->y0, 0.1))) {
        into = &l;
        break;
      }
    }
    if (!into) {
      lines.emplace_back();
      into = &lines.back();
      into->x0 = w->x0, into->x1 = w->x1, into->y0 = w->y0, into->y1 = w->y1;
      into->seed_y0 = w->y0, into->seed_y1 = w->y1;
    }
    into->words.push_back(w);
    into->x0 = std::min(into->x0, w->x0);
    into->x1 = std::max(into->x1, w->x1);
    into->y0 = std::min(into->y0, w->y0);
    into->y1 = std::max(into->y1, w->y1);
    into->size = std::max(into->size, w->size);
  }
  for (Line& l : lines)
    std::stable_sort(l.words.begin(), l.words.end(), [](const Word* a, const Word* b) { return a->x0 < b->x0; });
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.y0 < b.y0; });
  return lines;
}

std::vector<Cell> line_cells(const Line& line) {
  std::vector<Cell> cells;
  size_t start = 0;
  for (size_t i = 1; i <= line.words.size(); ++i) {
    const bool end = i == line.words.size();
    // A normal space is about a quarter of the font size; even a narrow table's column gap
    // (two cell paddings) is wider than six tenths.
    if (end || line.words[i]->x0 - line.words[i - 1]->x1 > 0.6 * std::max(line.size, 1.0)) {
      cells.push_back({join_words(line.words, start, i), line.words[start]->x0, line.words[i - 1]->x1});
      start = i;
    }
  }
  return cells;
}

double rounded(double size) { return std::round(size * 2.0) / 2.0; }

std::string escape_inline(std::string_view text, bool in_table) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '<' || (in_table && c == '|'))
      out += '\\';
    out += c;
  }
  return out;
}

// Escapes what would make a paragraph's start read as another block.
std::string escape_block(std::string_view text) {
  std::string out = escape_inline(text, false);
  if (out.empty()) return out;
  const char c = out[0];
  if (c == '#' || c == '>' || ((c == '-' || c == '+') && (out.size() == 1 || out[1] == ' '))) return "\\" + out;
  size_t d = 0;
  while (d < out.size() && d < 9 && out[d] >= '0' && out[d] <= '9') ++d;
  if (d > 0 && d < out.size() && (out[d] == '.' || out[d] == ')') && (d + 1 == out.size() || out[d + 1] == ' '))
    return out.substr(0, d) + "\\" + out.substr(d);
  return out;
}

bool is_bullet(std::string_view w) {
  static const std::set<std::string_view> bullets = {"•", "◦", "▪", "‣", "●", "○", "■", "□", "–", "-", "*", "·", "➢", "✓"};
  return bullets.contains(w);
}

bool is_number_marker(std::string_view w) {
  size_t d = 0;
  while (d < w.size() && w[d] >= '0' && w[d] <= '9') ++d;
  return d > 0 && d <= 3 && d + 1 == w.size() && (w[d] == '.' || w[d] == ')');
}

using Gap = std::pair<double, double>;

// The spaces between neighbouring words at least `min_width` wide.
std::vector<Gap> word_gaps(const std::vector<const Word*>& words, double min_width) {
  std::vector<Gap> gaps;
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i]->x0 - words[i - 1]->x1 >= min_width) gaps.emplace_back(words[i - 1]->x1, words[i]->x0);
  return gaps;
}

// The parts of two gap lists that overlap by at least `min_width`.
std::vector<Gap> shared_gaps(const std::vector<Gap>& a, const std::vector<Gap>& b, double min_width) {
  std::vector<Gap> out;
  for (const Gap& x : a)
    for (const Gap& y : b)
      if (std::min(x.second, y.second) - std::max(x.first, y.first) >= min_width)
        out.emplace_back(std::max(x.first, y.first), std::min(x.second, y.second));
  return out;
}

bool starts_item(const Line& l) {
  return l.words.size() >= 2 && (is_bullet(l.words[0]->text) || is_number_marker(l.words[0]->text));
}

struct Emitter {
  std::string md;
  bool last_item = false;
  size_t last_table_cols = 0;  // the last block was a table of this many columns
  std::vector<double> last_table_bounds;  // and these borders between its columns
  bool page_turned = false;    // a new page began since the last block

  // Blocks are separated by a blank line; list items that follow each other by a line feed.
  void block(const std::string& text, bool item = false) {
    if (text.empty()) return;
    if (!md.empty()) md += item && last_item ? "\n" : "\n\n";
    md += text;
    last_item = item;
    last_table_cols = 0;
    last_table_bounds.clear();
    page_turned = false;
  }

  // A table whose first row is its heading row, unless it goes on from a table of as many
  // columns that ended the page before: then every row continues that table.
  void table(const std::vector<std::vector<std::string>>& rows, const std::vector<double>& bounds) {
    const size_t cols = rows.front().size();
    const bool continues = page_turned && last_table_cols == cols;
    std::string t;
    for (size_t r = 0; r < rows.size(); ++r) {
      t += '|';
      for (const std::string& cell : rows[r]) t += " " + escape_inline(cell, true) + " |";
      t += '\n';
      if (r == 0 && !continues) {
        t += '|';
        for (size_t k = 0; k < cols; ++k) t += " --- |";
        t += '\n';
      }
    }
    t.pop_back();
    if (continues) {
      md += "\n" + t;
      page_turned = false;
    } else {
      block(t);
    }
    last_table_cols = cols;
    last_table_bounds = bounds;
  }
};

class PageWriter {
 public:
  PageWriter(const std::vector<Line>& lines, double body, const std::map<double, int>& levels, Emitter& out)
      : lines_(lines), body_(body), levels_(levels), out_(out) {
    for (const Line& l : lines_) right_ = std::max(right_, l.x1), left_ = std::min(left_, l.x0);
    // The usual distance from one line to the next inside a paragraph: measured after lines
    // that run to the right margin, which a paragraph's last line rarely does.
    std::vector<double> pitches;
    for (size_t i = 1; i < lines_.size(); ++i) {
      const Line& a = lines_[i - 1];
      const Line& b = lines_[i];
      if (full(a) && std::abs(rounded(a.size) - rounded(b.size)) <= 0.5 && b.y0 > a.y0) pitches.push_back(b.y0 - a.y0);
    }
    if (pitches.size() >= 2) {
      std::nth_element(pitches.begin(), pitches.begin() + pitches.size() / 2, pitches.end());
      pitch_ = pitches[pitches.size() / 2];
    }
  }

  void run() {
    size_t i = continued_table();
    while (i < lines_.size()) {
      if (size_t next = table(i); next > i) {
        i = next;
        continue;
      }
      if (size_t next = aligned_table(i); next > i) {
        i = next;
        continue;
      }
      if (size_t next = heading(i); next > i) {
        i = next;
        continue;
      }
      i = paragraph(i);
    }
  }

 private:
  double gap(size_t a, size_t b) const { return lines_[b].y0 - lines_[a].y1; }

  int heading_level(const Line& l) const {
    if (l.words.size() > 25) return 0;
    auto it = levels_.find(rounded(l.size));
    return it == levels_.end() ? 0 : it->second;
  }

  // A run of lines that break into cells at wide gaps. The most common number of cells is
  // the number of columns (a wide gap inside a justified cell line is not a column), and the
  // lines with that many cells place the column borders in the gaps all of them share.
  // Every word of the run goes to the column that holds its middle; a line that follows
  // closely with fewer cells continues the row above (wrapped cell text).
  size_t table(size_t start) {
    auto eligible = [&](size_t i) { return heading_level(lines_[i]) == 0 && !starts_item(lines_[i]); };
    if (!eligible(start)) return start;
    // A heading row can set its words closer than the body rows do ("Item Units Value" over a
    // narrow table): taken when two rows with wide gaps follow at the table's own spacing.
    const bool weak_head = line_cells(lines_[start]).size() < 2;
    if (weak_head) {
      if (lines_[start].words.size() < 2 || start + 2 >= lines_.size() || !eligible(start + 1) ||
          !eligible(start + 2) || line_cells(lines_[start + 1]).size() < 2 ||
          line_cells(lines_[start + 2]).size() < 2 ||
          gap(start, start + 1) > 1.2 * std::max(gap(start + 1, start + 2), 0.0) + 1.0)
        return start;
    }
    std::vector<std::vector<Cell>> cells_of;
    size_t end = start, multi = 0;
    std::map<size_t, size_t> counts;
    for (; end < lines_.size() && eligible(end); ++end) {
      std::vector<Cell> cells = line_cells(lines_[end]);
      if (end > start && cells.size() < 2 && gap(end - 1, end) >= 0.35 * std::max(lines_[end].size, 1.0)) break;
      if (cells.size() >= 2) ++multi, ++counts[cells.size()];
      cells_of.push_back(std::move(cells));
    }
    if (multi < 2) return start;
    size_t cols = 0, seen = 0;
    for (const auto& [n, times] : counts)
      if (times >= seen) cols = n, seen = times;
    std::vector<double> bounds;
    for (size_t k = 1; k < cols; ++k) {
      double lo = -1e300, hi = 1e300, first_mid = 0;
      bool any = false;
      for (const std::vector<Cell>& cells : cells_of) {
        if (cells.size() != cols) continue;
        if (!any) first_mid = (cells[k - 1].x1 + cells[k].x0) / 2, any = true;
        lo = std::max(lo, cells[k - 1].x1);
        hi = std::min(hi, cells[k].x0);
      }
      bounds.push_back(lo < hi ? (lo + hi) / 2 : first_mid);
    }
    auto column_of = [&](const Word* w) {
      const double mid = (w->x0 + w->x1) / 2;
      size_t k = 0;
      while (k < bounds.size() && mid > bounds[k]) ++k;
      return k;
    };
    if (weak_head) {
      std::set<size_t> filled;
      for (const Word* w : lines_[start].words) {
        for (double b : bounds)
          if (w->x0 < b && w->x1 > b) return start;  // a word across a column border: not a heading row
        filled.insert(column_of(w));
      }
      if (filled.size() < 2) return start;
    }
    // A narrow column gap can hide inside one: short cells of every row that share a space
    // ("Units Value" over "731 2536") split there too.
    const double narrow = 0.15 * std::max(lines_[start].size, 1.0);
    std::vector<double> extra;
    for (size_t k = 0; k < cols; ++k) {
      std::optional<std::vector<Gap>> common;
      size_t rows_seen = 0;
      for (size_t i = start; i < end; ++i) {
        std::vector<const Word*> part;
        for (const Word* w : lines_[i].words)
          if (column_of(w) == k) part.push_back(w);
        if (part.empty()) continue;
        if (part.size() > 4) {
          common = std::vector<Gap>{};
          break;
        }
        ++rows_seen;
        const std::vector<Gap> gaps = word_gaps(part, narrow);
        common = common ? shared_gaps(*common, gaps, narrow) : gaps;
        if (common->empty()) break;
      }
      if (common && rows_seen >= 2)
        for (const Gap& g : *common) extra.push_back((g.first + g.second) / 2);
    }
    if (!extra.empty()) {
      bounds.insert(bounds.end(), extra.begin(), extra.end());
      std::sort(bounds.begin(), bounds.end());
      cols = bounds.size() + 1;
    }

    std::vector<std::vector<std::string>> rows;
    for (size_t i = start; i < end; ++i) {
      const Line& l = lines_[i];
      std::vector<std::vector<const Word*>> parts(cols);
      for (const Word* w : l.words) parts[column_of(w)].push_back(w);
      std::vector<std::string> row(cols);
      size_t filled = 0;
      for (size_t k = 0; k < cols; ++k) {
        row[k] = join_words(parts[k], 0, parts[k].size());
        filled += !row[k].empty();
      }
      const bool continues = i > start && filled < cols && gap(i - 1, i) < 0.35 * std::max(l.size, 1.0);
      if (!continues) {
        rows.push_back(std::move(row));
        continue;
      }
      for (size_t k = 0; k < cols; ++k) {
        if (row[k].empty()) continue;
        std::string& into = rows.back()[k];
        into += into.empty() ? row[k] : " " + row[k];
      }
    }
    if (rows.size() < 2) return start;
    out_.table(rows, bounds);
    return end;
  }

  // Rows at the top of a page that fit the columns of the table that ended the page before
  // (no word across a border, two columns or more filled, or a wrapped line close below).
  size_t continued_table() {
    if (!out_.page_turned || out_.last_table_bounds.empty()) return 0;
    const std::vector<double> bounds = out_.last_table_bounds;
    const size_t cols = bounds.size() + 1;
    std::vector<std::vector<std::string>> rows;
    size_t i = 0;
    for (; i < lines_.size() && heading_level(lines_[i]) == 0 && !starts_item(lines_[i]); ++i) {
      std::vector<std::vector<const Word*>> parts(cols);
      bool across = false;
      for (const Word* w : lines_[i].words) {
        size_t k = 0;
        while (k < bounds.size() && (w->x0 + w->x1) / 2 > bounds[k]) ++k;
        // Borders lie in the middle of gaps that can be as narrow as a space.
        const double slack = 0.15 * std::max(w->size, 1.0);
        across = across || (k > 0 && w->x0 < bounds[k - 1] - slack) || (k < bounds.size() && w->x1 > bounds[k] + slack);
        parts[k].push_back(w);
      }
      if (across) break;
      std::vector<std::string> row;
      size_t filled = 0;
      for (const auto& part : parts) {
        row.push_back(join_words(part, 0, part.size()));
        filled += !row.back().empty();
      }
      if (filled >= 2) {
        rows.push_back(std::move(row));
        continue;
      }
      if (rows.empty() || gap(i - 1, i) >= 0.35 * std::max(lines_[i].size, 1.0)) break;
      for (size_t k = 0; k < cols; ++k) {
        if (row[k].empty()) continue;
        std::string& into = rows.back()[k];
        into += into.empty() ? row[k] : " " + row[k];
      }
    }
    if (rows.empty()) return 0;
    out_.table(rows, bounds);
    return i;
  }

  // A table whose columns are closer than a wide gap: at least three lines of few, short
  // words that all share the same spaces.
  size_t aligned_table(size_t start) {
    const double narrow = 0.15 * std::max(lines_[start].size, 1.0);
    size_t end = start, words = 0;
    std::vector<Gap> common;
    for (; end < lines_.size() && heading_level(lines_[end]) == 0 && !starts_item(lines_[end]); ++end) {
      const Line& l = lines_[end];
      if (l.words.size() < 2 || l.words.size() > 8) break;
      if (end > start && gap(end - 1, end) > 1.0 * std::max(l.size, 1.0)) break;
      const std::vector<Gap> gaps = word_gaps(l.words, narrow);
      std::vector<Gap> next = end == start ? gaps : shared_gaps(common, gaps, narrow);
      if (next.empty()) break;
      common = std::move(next);
      words += l.words.size();
    }
    const size_t cols = common.size() + 1;
    if (end - start < 3 || words > 2 * cols * (end - start)) return start;
    std::vector<std::vector<std::string>> rows;
    for (size_t i = start; i < end; ++i) {
      std::vector<std::vector<const Word*>> parts(cols);
      for (const Word* w : lines_[i].words) {
        size_t k = 0;
        while (k < common.size() && w->x0 >= common[k].second - 0.01) ++k;
        parts[k].push_back(w);
      }
      rows.emplace_back();
      for (const auto& part : parts) rows.back().push_back(join_words(part, 0, part.size()));
    }
    // Lines repeating the same words line up without being a table: most columns of a table
    // hold different values from row to row.
    size_t varied = 0;
    for (size_t k = 0; k < cols; ++k) {
      std::set<std::string> values;
      for (const auto& row : rows) values.insert(row[k]);
      varied += values.size() * 2 >= rows.size();
    }
    if (varied * 2 <= cols) return start;
    std::vector<double> borders;
    for (const Gap& g : common) borders.push_back((g.first + g.second) / 2);
    out_.table(rows, borders);
    return end;
  }

  size_t heading(size_t start) {
    const int level = heading_level(lines_[start]);
    if (level == 0) return start;
    std::string text = join_words(lines_[start].words, 0, lines_[start].words.size());
    size_t i = start + 1;
    while (i < lines_.size() && heading_level(lines_[i]) == level && gap(i - 1, i) < 0.5 * lines_[i].size) {
      text += " " + join_words(lines_[i].words, 0, lines_[i].words.size());
      ++i;
    }
    out_.block(std::string(static_cast<size_t>(level), '#') + " " + escape_inline(text, false));
    return i;
  }

  size_t paragraph(size_t start) {
    const Line& first = lines_[start];
    std::string prefix;
    size_t from = 0;
    if (first.words.size() >= 2 && is_bullet(first.words[0]->text)) {
      prefix = "- ";
      from = 1;
    } else if (first.words.size() >= 2 && is_number_marker(first.words[0]->text)) {
      std::string_view m = first.words[0]->text;
      prefix = std::string(m.substr(0, m.size() - 1)) + ". ";
      from = 1;
    }
    std::string text = join_words(first.words, from, first.words.size());
    const double text_x0 = first.words[from]->x0;
    size_t i = start + 1;
    while (i < lines_.size()) {
      const Line& prev = lines_[i - 1];
      const Line& cur = lines_[i];
      if (heading_level(cur) != 0) break;
      // Wider spacing than usual between lines separates paragraphs; without a measure of
      // the usual spacing, a gap of half the font size does.
      if (pitch_ > 0 ? cur.y0 - prev.y0 > 1.25 * pitch_ : gap(i - 1, i) > 0.5 * std::max(cur.size, 1.0)) break;
      if (std::abs(rounded(cur.size) - rounded(prev.size)) > 0.5) break;
      if (!full(prev)) break;  // the line above ended early: its paragraph did
      if (line_cells(cur).size() >= 2 && i + 1 < lines_.size() && line_cells(lines_[i + 1]).size() >= 2) break;
      if (is_bullet(cur.words[0]->text) || is_number_marker(cur.words[0]->text)) break;
      if (!prefix.empty() && cur.x0 < text_x0 - 0.5 * cur.size) break;
      const std::string more = join_words(cur.words, 0, cur.words.size());
      if (text.size() >= 2 && text.back() == '-' && text[text.size() - 2] != ' ') {
        text += more;  // a word broken at the line end
      } else {
        text += " " + more;
      }
      ++i;
    }
    if (prefix.empty()) out_.block(escape_block(text));
    else out_.block(prefix + escape_inline(text, false), true);
    return i;
  }

  bool full(const Line& l) const { return l.x1 >= right_ - 0.15 * std::max(right_ - left_, 1.0); }

  const std::vector<Line>& lines_;
  double pitch_ = 0;
  double body_;
  const std::map<double, int>& levels_;
  Emitter& out_;
  double right_ = 0, left_ = 1e300;
};

Line line_of(std::vector<const Word*> words) {
  Line l;
  l.words = std::move(words);
  l.x0 = l.y0 = 1e300;
  l.x1 = l.y1 = -1e300;
  for (const Word* w : l.words) {
    l.x0 = std::min(l.x0, w->x0), l.x1 = std::max(l.x1, w->x1);
    l.y0 = std::min(l.y0, w->y0), l.y1 = std::max(l.y1, w->y1);
    l.size = std::max(l.size, w->size);
  }
  return l;
}

size_t words_in(const std::vector<const Word*>& words, double from, double to) {
  size_t n = 0;
  for (const Word* w : words) n += w->x0 >= from && w->x1 <= to;
  return n;
}

// A page set in two text columns: many lines break into a wordy left part and a wordy right
// part at one gutter. Such runs of lines are read left column first, then the right one;
// lines that cross the gutter (titles, wide figures' captions) stay where they are. Each
// segment is laid out on its own, so paragraph ends are judged against its own margins.
std::vector<std::vector<Line>> reading_segments(std::vector<Line> lines) {
  std::vector<double> starts;
  for (const Line& l : lines) {
    std::vector<Cell> cells = line_cells(l);
    if (cells.size() != 2) continue;
    if (words_in(l.words, cells[0].x0, cells[0].x1) >= 3 && words_in(l.words, cells[1].x0, cells[1].x1) >= 3)
      starts.push_back(cells[1].x0);
  }
  std::vector<std::vector<Line>> segments;
  double gutter = 0;
  size_t best = 0;
  for (double x : starts) {
    size_t n = 0;
    for (double y : starts) n += std::abs(x - y) <= 4.0;
    if (n > best) best = n, gutter = x;
  }
  if (best < 6 || best * 10 < lines.size() * 3) {
    segments.push_back(std::move(lines));
    return segments;
  }
  gutter -= 4.0;
  std::vector<Line> span, left, right;
  auto flush = [&](std::vector<Line>& part) {
    if (!part.empty()) segments.push_back(std::move(part));
    part.clear();
  };
  for (Line& l : lines) {
    bool crosses = false;
    for (const Word* w : l.words) crosses = crosses || (w->x0 < gutter && w->x1 > gutter);
    if (crosses) {
      flush(left);
      flush(right);
      span.push_back(std::move(l));
      continue;
    }
    flush(span);
    std::vector<const Word*> a, b;
    for (const Word* w : l.words) (w->x1 <= gutter ? a : b).push_back(w);
    if (!a.empty()) left.push_back(line_of(std::move(a)));
    if (!b.empty()) right.push_back(line_of(std::move(b)));
  }
  flush(span);
  flush(left);
  flush(right);
  return segments;
}

}  // namespace

std::string utf16_to_utf8(const uint16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_blank(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();)
    if (!white_space(next_cp(utf8, i))) return false;
  return true;
}

Result to_markdown(const std::vector<Page>& pages) {
  Result r;
  std::vector<std::vector<Line>> lines;
  std::map<double, size_t> chars_by_size;
  size_t total = 0, bad = 0;
  for (const Page& p : pages) {
    lines.push_back(page_lines(p));
    for (const Word& w : p.words) {
      size_t n = 0;
      for (size_t i = 0; i < w.text.size();) {
        const char32_t c = next_cp(w.text, i);
        if (white_space(c)) continue;
        ++n;
        bad += c == 0xFFFD || private_use(c);
      }
      chars_by_size[rounded(w.size)] += n;
      total += n;
    }
  }
  r.broken_encoding = bad >= 4 && bad * 10 >= total;

  // The body size carries the most characters; clearly larger sizes are heading levels,
  // the largest first.
  double body = 0;
  size_t most = 0;
  for (const auto& [size, n] : chars_by_size)
    if (n > most) most = n, body = size;
  std::map<double, int> levels;
  std::vector<double> larger;
  for (const auto& [size, n] : chars_by_size)
    if (size >= body * 1.15 && size > body + 0.5) larger.push_back(size);
  std::sort(larger.rbegin(), larger.rend());
  for (size_t k = 0; k < larger.size(); ++k) levels[larger[k]] = static_cast<int>(std::min<size_t>(k + 1, 6));

  Emitter out;
  for (std::vector<Line>& page : lines) {
    out.page_turned = true;
    for (const std::vector<Line>& segment : reading_segments(std::move(page)))
      PageWriter(segment, body, levels, out).run();
  }
  r.markdown = std::move(out.md);
  if (!r.markdown.empty()) r.markdown += '\n';
  return r;
}

}  // namespace dozavu::formats::pdf::extractor::layout
