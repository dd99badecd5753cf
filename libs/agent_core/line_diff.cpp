/*
 * Computes line hunks between two texts. diff_hunks splits both texts, gives equal lines the same
 * number, lets Histogram mark the changed lines on each Side, has change_compact slide the marked
 * groups to more readable places, and reads the marks off as hunks. The steps share the marks in
 * the two Sides and keep one rule: the unmarked lines of both sides pair up as equal lines in the
 * same order.
 */
#include "agent_core/line_diff.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace agent_core::line_diff {

// Each line keeps its newline, so a last line without one differs from the same text with one.
// Empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

namespace {

// One side: its lines, their ids (equal lines share an id) and the changed marks, with a
// false sentinel before the first and after the last line.
struct Side {
  std::vector<std::string_view> lines;
  std::vector<int> ids;
  std::vector<char> chg_store;
  char* chg = nullptr;
  long n = 0;
  // Must run after lines is filled. The offset by one makes chg[-1] and chg[n] valid zeros, which
  // stop the group scans. A copied Side would still point at the source's marks.
  void init() {
    n = static_cast<long>(lines.size());
    chg_store.assign(lines.size() + 2, 0);
    chg = chg_store.data() + 1;
  }
};

// The histogram diff over lines [l1, l1+c1) and [l2, l2+c2) (0-based).
class Histogram {
 public:
  Histogram(Side& a, Side& b, int distinct) : a_(a), b_(b), distinct_(distinct) {}
  void run(long l1, long c1, long l2, long c2) {
    while (true) {
      if (c1 <= 0 && c2 <= 0) return;
      if (c1 <= 0) {
        for (long i = 0; i < c2; ++i) b_.chg[l2 + i] = 1;
        return;
      }
      if (c2 <= 0) {
        for (long i = 0; i < c1; ++i) a_.chg[l1 + i] = 1;
        return;
      }
      Region lcs;
      int found = find_lcs(l1, c1, l2, c2, lcs);
      if (found == 1) {
        classic(l1, c1, l2, c2);
        return;
      }
      if (!lcs.valid) {
        for (long i = 0; i < c1; ++i) a_.chg[l1 + i] = 1;
        for (long i = 0; i < c2; ++i) b_.chg[l2 + i] = 1;
        return;
      }
      run(l1, lcs.begin1 - l1, l2, lcs.begin2 - l2);
      long end1 = l1 + c1, end2 = l2 + c2;
      l1 = lcs.end1 + 1;
      c1 = end1 - l1;
      l2 = lcs.end2 + 1;
      c2 = end2 - l2;
    }
  }

 private:
  struct Region {
    bool valid = false;
    long begin1 = 0, end1 = -1, begin2 = 0, end2 = -1;  // inclusive ends
  };
  // When no shared line occurs this often or less in A's range, find_lcs returns 1 and classic
  // takes over.
  static constexpr unsigned kMaxChain = 64;

  // 0: region found or none shares a line; 1: only lines too frequent are shared.
  int find_lcs(long l1, long c1, long l2, long c2, Region& lcs) {
    // Occurrences of each line of A in the range: first position, next position, count.
    first_.assign(distinct_, -1);
    cnt_.assign(distinct_, 0);
    next_.assign(static_cast<size_t>(a_.n), -1);
    for (long p = l1 + c1 - 1; p >= l1; --p) {
      int id = a_.ids[p];
      next_[p] = first_[id];
      first_[id] = p;
      ++cnt_[id];
    }
    unsigned best_cnt = kMaxChain + 1;
    bool has_common = false;
    long last1 = l1 + c1 - 1, last2 = l2 + c2 - 1;
    for (long b = l2; b <= last2;) {
      long b_next = b + 1;
      int id = b_.ids[b];
      if (id < distinct_ && first_[id] >= 0) {
        if (cnt_[id] > best_cnt) {
          has_common = true;
        } else {
          has_common = true;
          long as = first_[id];
          while (true) {
            long np = next_[as];
            long bs = b, ae = as, be = bs;
            unsigned rc = cnt_[id];
            // The match is grown both ways while rc follows its rarest line. A longer region or
            // one with a lower count replaces the best so far, so a single unique line can
            // displace a long run of common ones.
            while (l1 < as && l2 < bs && a_.ids[as - 1] == b_.ids[bs - 1]) {
              --as, --bs;
              if (rc > 1) rc = std::min(rc, cnt_[a_.ids[as]]);
            }
            while (ae < last1 && be < last2 && a_.ids[ae + 1] == b_.ids[be + 1]) {
              ++ae, ++be;
              if (rc > 1) rc = std::min(rc, cnt_[a_.ids[ae]]);
            }
            if (b_next <= be) b_next = be + 1;
            if ((lcs.valid ? lcs.end1 - lcs.begin1 : -1) < ae - as || rc < best_cnt) {
              lcs = Region{true, as, ae, bs, be};
              best_cnt = rc;
            }
            if (np < 0) break;
            while (np >= 0 && np <= ae) np = next_[np];
            if (np < 0) break;
            as = np;
          }
        }
      }
      b = b_next;
    }
    if (has_common && best_cnt > kMaxChain) return 1;
    return 0;
  }

  // Fallback for ranges whose shared lines are all too frequent: a plain shortest edit script.
  void classic(long l1, long c1, long l2, long c2) {
    const long max_d = c1 + c2;
    const long off = max_d + 1;
    // For each diagonal k = x - y, v holds the furthest x reached. The offset makes index 0 the
    // lowest one read, at k = -max_d.
    std::vector<long> v(2 * off + 2, 0);
    std::vector<std::vector<long>> trace;
    const long limit_d = std::max<long>(16, 8'000'000 / static_cast<long>(v.size()));
    long found_d = -1;
    for (long d = 0; d <= max_d && found_d < 0; ++d) {
      // Saved before round d changes it, so trace[d] is the state after d - 1 edits, which the
      // walk back needs.
      trace.push_back(v);
      if (d > limit_d) break;  // keeps the trace within about 64 MB
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
        long y = x - k;
        while (x < c1 && y < c2 && a_.ids[l1 + x] == b_.ids[l2 + y]) ++x, ++y;
        v[off + k] = x;
        if (x >= c1 && y >= c2) {
          found_d = d;
          break;
        }
      }
    }
    // Marking the whole range as changed is still a correct diff, only not the shortest.
    if (found_d < 0) {
      for (long i = 0; i < c1; ++i) a_.chg[l1 + i] = 1;
      for (long i = 0; i < c2; ++i) b_.chg[l2 + i] = 1;
      return;
    }
    long x = c1, y = c2;
    for (long d = found_d; d > 0; --d) {
      const auto& pv = trace[d];
      long k = x - y;
      bool down = (k == -d || (k != d && pv[off + k - 1] < pv[off + k + 1]));
      long pk = down ? k + 1 : k - 1;
      long px = pv[off + pk], py = px - pk;
      // The edit leads from (px, py) one step down or right; the rest is a snake.
      if (down)
        b_.chg[l2 + py] = 1;
      else
        a_.chg[l1 + px] = 1;
      x = px, y = py;
    }
  }

  Side& a_;
  Side& b_;
  int distinct_;
  std::vector<long> first_, next_;
  std::vector<unsigned> cnt_;
};

// ---- sliding of changed groups (indentation heuristic) ----

constexpr int kMaxIndent = 200;
constexpr int kMaxBlanks = 20;
constexpr long kMaxSliding = 100;

// A tab goes on to the next multiple of 8, so three spaces and a tab give 8. A line of whitespace
// alone gives -1 unless it reaches the cap first.
int get_indent(std::string_view line) {
  int ret = 0;
  for (char c : line) {
    if (!std::isspace(static_cast<unsigned char>(c))) return ret;
    if (c == ' ')
      ret += 1;
    else if (c == '\t')
      ret += 8 - ret % 8;
    if (ret >= kMaxIndent) return kMaxIndent;
  }
  return -1;
}

struct Measure {
  bool end_of_file;
  int indent, pre_blank, pre_indent, post_blank, post_indent;
};

// A split is the gap just above the line of that index. The nearest lines with text on both sides
// give the indents; after 20 blank lines the search stops with indent 0, which bounds its cost.
Measure measure_split(const Side& s, long split, const std::vector<int>& indents) {
  Measure m{};
  if (split >= s.n) {
    m.end_of_file = true;
    m.indent = -1;
  } else {
    m.indent = indents[split];
  }
  m.pre_indent = -1;
  for (long i = split - 1; i >= 0; --i) {
    m.pre_indent = indents[i];
    if (m.pre_indent != -1) break;
    if (++m.pre_blank == kMaxBlanks) {
      m.pre_indent = 0;
      break;
    }
  }
  m.post_indent = -1;
  for (long i = split + 1; i < s.n; ++i) {
    m.post_indent = indents[i];
    if (m.post_indent != -1) break;
    if (++m.post_blank == kMaxBlanks) {
      m.post_indent = 0;
      break;
    }
  }
  return m;
}

struct Score {
  int effective_indent = 0;
  int penalty = 0;
};

// A lower penalty means a better place to cut. For a line at indent 0 with text at 4 below it, and
// a blank line and text at 4 above, the sum is -30 for the blank and 17 for the smaller indent, so
// -13.
void score_add_split(const Measure& m, Score& s) {
  if (m.pre_indent == -1 && m.pre_blank == 0) s.penalty += 1;
  if (m.end_of_file) s.penalty += 21;
  int post_blank = m.indent == -1 ? 1 + m.post_blank : 0;
  int total_blank = m.pre_blank + post_blank;
  s.penalty += -30 * total_blank;
  s.penalty += 6 * post_blank;
  int indent = m.indent != -1 ? m.indent : m.post_indent;
  bool any_blanks = total_blank != 0;
  s.effective_indent += indent;
  if (indent == -1 || m.pre_indent == -1) {
  } else if (indent > m.pre_indent) {
    s.penalty += any_blanks ? 10 : -4;
  } else if (indent == m.pre_indent) {
  } else if (m.post_indent != -1 && m.post_indent > indent) {
    s.penalty += any_blanks ? 17 : 24;
  } else {
    s.penalty += any_blanks ? 17 : 23;
  }
}

int score_cmp(const Score& a, const Score& b) {
  int cmp = (a.effective_indent > b.effective_indent) - (a.effective_indent < b.effective_indent);
  // A difference in indent counts as 60 points whatever its size: indent 0 with penalty 20 against
  // indent 4 with penalty -30 gives -60 + 50 = -10, so the first is better.
  return 60 * cmp + (a.penalty - b.penalty);
}

// A run of changed lines [start, end), possibly empty. One stands before each unchanged line and
// one at the end of the file, so both sides have the same number of groups and can be stepped
// through together.
struct Group {
  long start = 0, end = 0;
};

void group_init(const Side& s, Group& g) {
  g.start = g.end = 0;
  while (s.chg[g.end]) ++g.end;
}
bool group_next(const Side& s, Group& g) {
  if (g.end == s.n) return false;
  g.start = g.end + 1;
  for (g.end = g.start; s.chg[g.end]; ++g.end) {
  }
  return true;
}
bool group_previous(const Side& s, Group& g) {
  if (g.start == 0) return false;
  g.end = g.start - 1;
  for (g.start = g.end; s.chg[g.start - 1]; --g.start) {
  }
  return true;
}
// Needs a non-empty group. Sliding passes one unchanged line from below the group to above it and
// swallows a group it then touches, so the caller must move the other side's group on by one.
bool group_slide_down(Side& s, Group& g) {
  if (g.end < s.n && s.ids[g.start] == s.ids[g.end]) {
    s.chg[g.start++] = 0;
    s.chg[g.end++] = 1;
    while (s.chg[g.end]) ++g.end;
    return true;
  }
  return false;
}
bool group_slide_up(Side& s, Group& g) {
  if (g.start > 0 && s.ids[g.start - 1] == s.ids[g.end - 1]) {
    s.chg[--g.start] = 1;
    s.chg[--g.end] = 0;
    while (s.chg[g.start - 1]) --g.start;
    return true;
  }
  return false;
}

// Slides each changed group of `s` to its best place, keeping `o`'s groups in step.
void change_compact(Side& s, Side& o) {
  std::vector<int> indents(static_cast<size_t>(s.n));
  for (long i = 0; i < s.n; ++i) indents[i] = get_indent(s.lines[i]);
  Group g, go;
  group_init(s, g);
  group_init(o, go);
  while (true) {
    if (g.end != g.start) {
      long groupsize, earliest_end, end_matching_other;
      // Sliding can join neighbouring groups, and a longer group may have new room to move, so
      // both directions are repeated until the size holds.
      do {
        groupsize = g.end - g.start;
        end_matching_other = -1;
        while (group_slide_up(s, g)) group_previous(o, go);
        earliest_end = g.end;
        if (go.end > go.start) end_matching_other = g.end;
        while (group_slide_down(s, g)) {
          group_next(o, go);
          if (go.end > go.start) end_matching_other = g.end;
        }
      } while (groupsize != g.end - g.start);

      if (g.end == earliest_end) {
      } else if (end_matching_other != -1) {
        // The lowest position that faces a change on the other side is chosen, so that both
        // changes fall into one hunk. The group starts at its lowest place and moves up until go
        // is not empty.
        while (go.end == go.start) {
          group_slide_up(s, g);
          group_previous(o, go);
        }
      } else {
        long shift = earliest_end;
        if (g.end - groupsize - 1 > shift) shift = g.end - groupsize - 1;
        if (g.end - kMaxSliding > shift) shift = g.end - kMaxSliding;
        long best_shift = -1;
        Score best;
        for (; shift <= g.end; ++shift) {
          Score score;
          score_add_split(measure_split(s, shift, indents), score);
          score_add_split(measure_split(s, shift - groupsize, indents), score);
          // Both ends of the group are scored, and on a tie the lower position in the file wins.
          if (best_shift == -1 || score_cmp(score, best) <= 0) {
            best = score;
            best_shift = shift;
          }
        }
        while (g.end > best_shift) {
          group_slide_up(s, g);
          group_previous(o, go);
        }
      }
    }
    if (!group_next(s, g)) break;
    group_next(o, go);
  }
}

}  // namespace

std::vector<types::HunkHeader> diff_hunks(std::string_view old_text, std::string_view new_text) {
  Side a, b;
  a.lines = split_lines(old_text);
  b.lines = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.lines.size() + b.lines.size());
  for (auto* s : {&a, &b}) {
    s->ids.reserve(s->lines.size());
    // The map's size is the next free number, so ids run from 0 without gaps and can index the
    // arrays in Histogram.
    for (auto l : s->lines) s->ids.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    s->init();
  }
  Histogram h(a, b, static_cast<int>(ids.size()));
  h.run(0, a.n, 0, b.n);
  change_compact(a, b);
  change_compact(b, a);

  std::vector<types::HunkHeader> out;
  long i = 0, j = 0;
  while (i < a.n || j < b.n) {
    if (i < a.n && j < b.n && !a.chg[i] && !b.chg[j]) {
      ++i, ++j;
      continue;
    }
    long si = i, sj = j;
    while (i < a.n && a.chg[i]) ++i;
    while (j < b.n && b.chg[j]) ++j;
    if (si == i && sj == j) {  // unbalanced tails cannot happen; guard against a stall
      if (i < a.n) ++i;
      if (j < b.n) ++j;
      continue;
    }
    out.push_back({static_cast<uint32_t>(si + 1), static_cast<uint32_t>(i - si),
                   static_cast<uint32_t>(sj + 1), static_cast<uint32_t>(j - sj)});
  }
  return out;
}

}  // namespace agent_core::line_diff
