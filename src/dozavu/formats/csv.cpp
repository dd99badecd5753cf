/*
 * Turns the bytes of a delimited text file into a document with at most one table. parse runs the
 * steps in order: decode makes UTF-8 text, sniff_delimiter reads the first records once per
 * candidate, and a new RecordReader then walks the whole text with the winner. A reader holds a
 * view of the text and a position that only moves forward, so the string must outlive it and each
 * pass needs a fresh reader.
 */
#include "dozavu/formats/csv.hpp"

#include <algorithm>
#include <map>

#include "core/unicode.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/encoding.hpp"
#include "dozavu/shared/header.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::formats::csv {

// An empty line is a record with one empty field, not the end. A line break that closes the text
// adds no further record.
bool RecordReader::next(std::vector<std::string>& fields) {
  fields.clear();
  if (pos_ >= s_.size()) return false;
  std::string field;
  while (true) {
    // A quote is special only at the start of a field: "a""b"c reads as a"bc, while ab"c keeps its
    // quote. A quote that is never closed takes the rest of the text into the field.
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      while (pos_ < s_.size()) {
        size_t q = s_.find('"', pos_);
        if (q == std::string_view::npos) {
          field.append(s_.substr(pos_));
          pos_ = s_.size();
          break;
        }
        field.append(s_.substr(pos_, q - pos_));
        pos_ = q + 1;
        if (pos_ < s_.size() && s_[pos_] == '"') {
          field += '"';
          ++pos_;
        } else {
          break;
        }
      }
    }
    // Unquoted text (or text after a closing quote) up to the delimiter or the line end.
    while (pos_ < s_.size() && s_[pos_] != delim_ && s_[pos_] != '\n' && s_[pos_] != '\r') field += s_[pos_++];
    fields.push_back(std::move(field));
    field.clear();
    if (pos_ >= s_.size()) return true;
    char c = s_[pos_++];
    if (c == delim_) {
      // A delimiter as the very last character still opens a field, so "a," gives two fields, the
      // second one empty.
      if (pos_ >= s_.size()) {
        fields.emplace_back();
        return true;
      }
      continue;
    }
    if (c == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    return true;
  }
}

std::string decode(std::string_view b) {
  if (b.size() >= 2 && b.starts_with("\xFF\xFE")) return *shared::encoding::decode(b.substr(2), "utf-16le");
  if (b.size() >= 2 && b.starts_with("\xFE\xFF")) return *shared::encoding::decode(b.substr(2), "utf-16be");
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  // Text that is not valid UTF-8 ends up as windows-1252, where a lone byte 0xE9 reads as é.
  if (core::text::is_valid_utf8(b)) return std::string(b);
  if (b.starts_with("\xEF\xBB\xBF")) return *shared::encoding::decode(b.substr(3), "utf-8");
  if (b.starts_with("\xFF\xFE")) return *shared::encoding::decode(b.substr(2), "utf-16le");
  if (b.starts_with("\xFE\xFF")) return *shared::encoding::decode(b.substr(2), "utf-16be");
  return *shared::encoding::decode(b, "windows-1252");
}

// Tries each candidate on up to 20 records and falls back to the comma when none splits the text
// into two or more fields.
char sniff_delimiter(std::string_view text) {
  char best = ',';
  uint64_t best_score = 0;
  std::vector<std::string> fields;
  for (char cand : {',', ';', '\t', '|'}) {
    RecordReader reader(text, cand);
    std::map<size_t, size_t> counts;
    for (int i = 0; i < 20 && reader.next(fields); ++i) ++counts[fields.size()];
    if (counts.empty()) continue;
    size_t modal = 0, n = 0;
    // The map runs from narrow to wide, so with >= the wider of two equally common widths wins.
    for (auto [width, c] : counts)
      if (c >= n) modal = width, n = c;
    if (modal < 2) continue;
    // Agreement between records outweighs width: 10 records of 3 fields score 10003, 9 records of
    // 8 fields 9008. The cap of 500 keeps the width below the worth of one more record, and on a
    // tie the earlier candidate stays.
    uint64_t score = n * 1000 + std::min<size_t>(modal, 500);
    if (score > best_score) best = cand, best_score = score;
  }
  return best;
}

Result<model::Document> parse(std::string_view bytes) {
  std::string text = decode(bytes);
  char delim = sniff_delimiter(text);
  RecordReader reader(text, delim);
  std::vector<std::vector<model::table::Cell>> rows;
  std::vector<std::string> fields;
  // Padding of short rows is counted while reading, so a ragged file that would render
  // past the content budget fails before its cells are all built.
  uint64_t width = 0, cells = 0, kept_rows = 0, kept_cells = 0, kept_width = 0;
  while (reader.next(fields)) {
    std::vector<model::table::Cell> row;
    row.reserve(fields.size());
    bool blank = true;
    for (auto& f : fields) {
      std::string t = shared::text::clean_text(f);
      blank = blank && core::text::is_blank(t);
      std::vector<model::inline_::Inline> ins;
      ins.push_back(model::inline_::text(std::move(t)));
      model::table::Cell cell;
      cell.blocks.push_back(model::block::paragraph(std::move(ins)));
      row.push_back(std::move(cell));
    }
    cells += row.size();
    width = std::max<uint64_t>(width, row.size());
    rows.push_back(std::move(row));
    if (!blank) kept_rows = rows.size(), kept_cells = cells, kept_width = width;
    // Trailing blank rows are trimmed later, so only rows up to the last non-blank one count.
    if (kept_rows * kept_width - kept_cells > model::table::kMaxExpansion) return model::table::padding_error();
  }
  auto table = model::table::from_rows(std::move(rows), 0);
  if (!table) return std::move(table).error();
  model::Document doc;
  // When no rows are left the result is a document without a table, not an error.
  if (table->rows.empty()) return doc;
  table->header_rows = shared::header::resolve_header_rows(table->rows, 0);
  doc.blocks.push_back(model::block::Block{std::move(*table)});
  return doc;
}

}  // namespace dozavu::formats::csv
