/*
 * Guesses whether the first row of a table is a header, unless the caller passes an explicit
 * count. The first row must pass structural checks on spans, row length and labels, then each
 * column may vote for header or data according to the kinds of its values. Cell text comes from
 * slot_text and its kind from classify, which tries numbers, booleans and then dates and times. If
 * no column votes, short labels are enough to accept the row.
 */
#include "dozavu/shared/header.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/unicode.hpp"

namespace dozavu::shared::header {

namespace {
using model::table::Cell;
using model::table::CellSlot;
using core::text::trim;
using core::text::is_blank;

constexpr size_t kSample = 50;

// Drops one trailing percent sign and all spaces, commas, underscores and no-break spaces, then
// requires the rest to be one decimal number with optional sign, fraction and exponent. "1,234.5%"
// is read as 1234.5; ".5" passes, "1e" does not.
bool is_number(std::string_view t) {
  std::string s;
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  for (size_t i = 0; i < t.size();) {
    if (t[i] == ' ' || t[i] == ',' || t[i] == '_') { ++i; continue; }
    if (t.substr(i, 2) == "\xC2\xA0") { i += 2; continue; }
    s += t[i++];
  }
  if (s.find_first_of("0123456789") == std::string::npos) return false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

bool is_time(std::string_view t) {
  uint64_t g = digit_groups(t, ":");
  return g == 2 || g == 3;
}
}  // namespace

uint64_t digit_groups(std::string_view text, std::string_view separators) {
  char sep = 0;
  // The order of the separators decides, not their position in the text. With "-/.", "2024-01.05"
  // is split at "-", and the piece "01.05" is then too long, so the result is 0.
  for (char c : separators)
    if (text.find(c) != std::string_view::npos) {
      sep = c;
      break;
    }
  if (!sep) return 0;
  uint64_t n = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece.size() > 4) return 0;
    for (char c : piece)
      if (c < '0' || c > '9') return 0;
    ++n;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return n;
}

// Blank text has no kind. "2024-01-05T10:30:00Z" splits at "T" into a date of three groups and,
// once "Z" is removed, a time of three groups, giving DateTime. A valid date followed by anything
// that is not a time is FreeText.
std::optional<ValueKind> classify(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  if (is_number(t)) return ValueKind::Number;
  std::string lower = core::text::ascii_lower(t);
  if (lower == "yes" || lower == "no" || lower == "true" || lower == "false") return ValueKind::Boolean;
  size_t split = t.find_first_of("T ");
  std::string_view date = t.substr(0, split);
  std::optional<std::string_view> time;
  if (split != std::string_view::npos) {
    std::string_view tp = t.substr(split + 1);
    while (!tp.empty() && tp.back() == 'Z') tp.remove_suffix(1);
    // Fractional seconds are cut off, since digit_groups would reject them.
    tp = tp.substr(0, tp.find('.'));
    if (!tp.empty()) time = tp;
  }
  if (digit_groups(date, "-/.") == 3) return (!time || is_time(*time)) ? ValueKind::DateTime : ValueKind::FreeText;
  if (time) return ValueKind::FreeText;
  return is_time(t) ? ValueKind::DateTime : ValueKind::FreeText;
}

// A covered slot, or a cell holding any block other than a paragraph, yields empty text and so
// counts as blank. Paragraphs are joined by newlines, which later disqualifies a multi-paragraph
// header label.
std::string slot_text(const CellSlot& slot) {
  const auto* cell = std::get_if<Cell>(&slot);
  if (!cell) return {};
  std::string out;
  for (const auto& b : cell->blocks) {
    const auto* p = std::get_if<model::block::Paragraph>(&b.v);
    if (!p) return {};
    if (!out.empty()) out += '\n';
    model::inline_::collect_plain_text(p->inlines, out);
  }
  return out;
}

uint64_t resolve_header_rows(const std::vector<std::vector<CellSlot>>& rows, uint64_t explicit_count) {
  if (explicit_count != 0) return std::min<uint64_t>(explicit_count, rows.size());
  if (rows.size() < 2) return 0;
  const auto& first = rows[0];
  for (const auto& slot : first) {
    const auto* cell = std::get_if<Cell>(&slot);
    if (!cell || cell->col_span != 1 || cell->row_span != 1) return 0;
  }
  const size_t body_end = std::min(rows.size(), kSample + 1);
  std::map<size_t, size_t> lengths;
  for (size_t r = 1; r < body_end; ++r) ++lengths[rows[r].size()];
  size_t best_len = 0, best_count = 0;
  // Lengths come in ascending order, so on a tie the longest wins.
  for (auto [len, count] : lengths)
    if (count >= best_count) best_len = len, best_count = count;
  if (best_len != first.size()) return 0;

  auto texts_of = [](const std::vector<CellSlot>& row) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (const auto& s : row) out.push_back(slot_text(s));
    return out;
  };
  std::vector<std::string> head = texts_of(first);
  std::vector<std::vector<std::string>> body;
  for (size_t r = 1; r < body_end; ++r) body.push_back(texts_of(rows[r]));
  // Gives the column count up to the last non-blank text, so columns blank in every sampled row
  // are ignored at the right end.
  auto used = [](const std::vector<std::string>& t) {
    size_t w = 0;
    for (size_t i = 0; i < t.size(); ++i)
      if (!is_blank(t[i])) w = i + 1;
    return w;
  };
  size_t W = used(head);
  for (const auto& b : body) W = std::max(W, used(b));
  if (W == 0 || head.size() < W) return 0;

  // Labels must be distinct regardless of case; only the first column may have a blank one.
  std::set<std::string> seen;
  for (size_t c = 0; c < W; ++c) {
    if (is_blank(head[c])) {
      if (c != 0) return 0;
      continue;
    }
    if (head[c].find('\n') != std::string::npos) return 0;
    if (!seen.insert(core::text::to_lower(trim(head[c]))).second) return 0;
  }

  size_t header_votes = 0, data_votes = 0;
  for (size_t c = 0; c < W; ++c) {
    std::string_view H = trim(head[c]);
    std::vector<std::string_view> values;
    for (const auto& b : body)
      if (c < b.size() && !is_blank(b[c])) values.push_back(trim(b[c]));
    if (values.empty()) continue;
    bool typed = false;
    for (ValueKind k : {ValueKind::Number, ValueKind::Boolean, ValueKind::DateTime}) {
      size_t n = 0;
      for (auto v : values)
        if (classify(v) == k) ++n;
      // Nine tenths must share the kind: 9 of 10 values suffice, but with fewer than 10 values all
      // must match.
      if (10 * n >= 9 * values.size()) {
        typed = true;
        break;
      }
    }
    if (typed) {
      // A free-text label above typed values speaks for a header; a typed or blank label speaks
      // for data.
      if (classify(H) == ValueKind::FreeText) ++header_votes;
      else ++data_votes;
      continue;
    }
    // An untyped column can only vote for data, when its label reappears among the values below.
    std::string lh = core::text::to_lower(H);
    for (auto v : values)
      if (core::text::to_lower(v) == lh) {
        ++data_votes;
        break;
      }
  }
  // A tie counts as no header.
  if (header_votes + data_votes > 0) return header_votes > data_votes ? 1 : 0;
  for (size_t c = 0; c < W; ++c)
    if (core::text::char_count(head[c]) > 64) return 0;
  return 1;
}

}  // namespace dozavu::shared::header
