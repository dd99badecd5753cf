#include "dozavu/formats/pdf/extractor/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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
  return out;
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

bool starts_item(const Line& l) {
  return l.words.size() >= 2 && (is_bullet(l.words[0]->text) || is_number_marker(l.words[0]->text));
}

struct Emitter {
  std::string md;
  bool last_item = false;
  // Blocks are separated by a blank line; list items that follow each other by a line feed.
  void block(const std::string& text, bool item = false) {
    if (text.empty()) return;
    if (!md.empty()) md += item && last_item ? "\n" : "\n\n";
    md += text;
    last_item = item;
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
    size_t i = 0;
    while (i < lines_.size()) {
      if (size_t next = table(i); next > i) {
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

  // Rows of lines whose cells fall into the columns of the first row.
  size_t table(size_t start) {
    if (starts_item(lines_[start])) return start;
    std::vector<Cell> first = line_cells(lines_[start]);
    if (first.size() < 2) return start;
    const size_t cols = first.size();
    std::vector<std::vector<double>> lefts(cols), rights(cols);
    for (size_t k = 0; k < cols; ++k) lefts[k].push_back(first[k].x0), rights[k].push_back(first[k].x1);
    std::vector<std::vector<std::string>> rows;
    rows.emplace_back();
    for (const Cell& c : first) rows.back().push_back(c.text);
    const double tol = 0.5 * std::max(lines_[start].size, 1.0);

    // Column k lies between the middles of the first row's gaps around its cell k.
    std::vector<double> bounds;
    for (size_t k = 1; k < cols; ++k) bounds.push_back((first[k - 1].x1 + first[k].x0) / 2);
    auto column_of = [&](const Cell& c) -> int {
      // A shared left or right edge first (left- or right-aligned columns), else the column
      // that holds the cell's middle (centred cells under left-aligned ones).
      for (size_t k = 0; k < cols; ++k) {
        for (double x : lefts[k])
          if (std::abs(c.x0 - x) <= tol) return static_cast<int>(k);
        for (double x : rights[k])
          if (std::abs(c.x1 - x) <= tol) return static_cast<int>(k);
      }
      const double mid = (c.x0 + c.x1) / 2;
      size_t k = 0;
      while (k < bounds.size() && mid > bounds[k]) ++k;
      // The cell must not reach over a neighbour column's first cell.
      if (k > 0 && c.x0 < first[k - 1].x1) return -1;
      if (k + 1 < cols && c.x1 > first[k + 1].x0) return -1;
      return static_cast<int>(k);
    };

    size_t i = start + 1;
    for (; i < lines_.size(); ++i) {
      if (heading_level(lines_[i]) != 0 || starts_item(lines_[i])) break;
      std::vector<Cell> cells = line_cells(lines_[i]);
      std::vector<int> at;
      std::set<int> seen;
      for (const Cell& c : cells) {
        int k = column_of(c);
        if (k < 0 || !seen.insert(k).second) break;
        at.push_back(k);
      }
      if (at.size() != cells.size()) break;
      const bool close = gap(i - 1, i) < 0.35 * std::max(lines_[i].size, 1.0);
      if (cells.size() < 2 && !close) break;
      std::vector<std::string> row(cols);
      // Each column keeps its distinct edges only, so long tables stay linear.
      auto remember = [&](std::vector<double>& edges, double x) {
        for (double e : edges)
          if (std::abs(e - x) <= tol) return;
        edges.push_back(x);
      };
      for (size_t n = 0; n < cells.size(); ++n) {
        row[at[n]] = cells[n].text;
        remember(lefts[at[n]], cells[n].x0);
        remember(rights[at[n]], cells[n].x1);
      }
      if (close && cells.size() < cols) {
        // A wrapped cell line: its text continues the row above.
        for (size_t k = 0; k < cols; ++k) {
          if (row[k].empty()) continue;
          std::string& into = rows.back()[k];
          into += into.empty() ? row[k] : " " + row[k];
        }
      } else {
        rows.push_back(std::move(row));
      }
    }
    if (rows.size() < 2) return start;
    std::string t;
    for (size_t r = 0; r < rows.size(); ++r) {
      t += '|';
      for (const std::string& cell : rows[r]) t += " " + escape_inline(cell, true) + " |";
      t += '\n';
      if (r == 0) {
        t += '|';
        for (size_t k = 0; k < cols; ++k) t += " --- |";
        t += '\n';
      }
    }
    t.pop_back();
    out_.block(t);
    return i;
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
  for (std::vector<Line>& page : lines)
    for (const std::vector<Line>& segment : reading_segments(std::move(page)))
      PageWriter(segment, body, levels, out).run();
  r.markdown = std::move(out.md);
  if (!r.markdown.empty()) r.markdown += '\n';
  return r;
}

}  // namespace dozavu::formats::pdf::extractor::layout
