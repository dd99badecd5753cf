// OpenDocument spreadsheets for the workbook reader: each table:table of the spreadsheet body
// is a sheet, cells give typed values, repeated rows and cells are expanded only where they
// hold a value (empty tails cost nothing) and count against a position budget and, for text,
// the repeated-text budget. Spanned cells stay separate cells.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "dozavu/formats/sheet/workbook.hpp"
#include "dozavu/package/archive.hpp"

namespace dozavu::formats::sheet::workbook {

namespace {
namespace xml = package::xml;
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

// Returns at least 1, which the callers rely on when they compute copies - 1. A missing,
// malformed, zero or overflowing count gives 1: "+3" is 3, while "3x" and "0" are 1. The plus sign
// is removed by hand because from_chars does not accept it.
uint64_t repeat_of(const xml::Element& e, std::string_view attr) {
  auto v = e.attr(kTable, attr);
  if (!v) return 1;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || n == 0) return 1;
  return n;
}

// The whole attribute must parse. An empty result makes value_of fall back to the cell's text.
std::optional<double> number(const xml::Element& c) {
  auto v = c.attr(kOffice, "value");
  if (!v) return std::nullopt;
  double d = 0;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// The cell's paragraphs joined by line breaks.
std::string cell_text(const xml::Element& c) {
  std::string out;
  bool first = true;
  for (const xml::Element* p : c.find_all(kText, "p")) {
    if (!first) out += '\n';
    first = false;
    out += p->text();
  }
  return out;
}

// Tries the typed attribute first and falls back to the paragraphs when it is missing or
// unreadable. A cell with no text either becomes monostate, which range() treats as empty.
Value value_of(const xml::Element& c) {
  const std::string_view type = c.attr(kOffice, "value-type").value_or("");
  if (type == "float" || type == "percentage" || type == "currency") {
    if (auto d = number(c)) return *d;
  } else if (type == "boolean") {
    // Booleans have no fallback: a missing attribute, or one other than "true", gives false.
    return c.attr(kOffice, "boolean-value") == std::optional<std::string_view>("true");
  } else if (type == "date") {
    if (auto v = c.attr(kOffice, "date-value")) return IsoDateTime{std::string(*v)};
  } else if (type == "time") {
    if (auto v = c.attr(kOffice, "time-value")) return IsoDuration{std::string(*v)};
  }
  std::string t = cell_text(c);
  if (t.empty() && type == "string") t = std::string(c.attr(kOffice, "string-value").value_or(""));
  if (t.empty()) return std::monostate{};
  // Text is held by shared pointer, so the copies of a repeated cell share one string.
  return std::make_shared<const std::string>(std::move(t));
}

// Multiplies but stops at the largest uint64_t instead of wrapping, so a huge repeat count cannot
// turn into a small one and slip under a budget. The test for zero guards the division.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > std::numeric_limits<uint64_t>::max() / a ? std::numeric_limits<uint64_t>::max() : a * b;
}

// Owns the parsed content, while tables_ points into it, so content_ must not be changed or
// replaced during the object's life. The constructor searches content_ after the move, not its
// parameter, for the same reason.
class OdsWorkbook final : public Workbook {
 public:
  explicit OdsWorkbook(xml::Element content) : content_(std::move(content)) {
    const xml::Element* doc = content_.find(kOffice, "document-content");
    const xml::Element* body = doc ? doc->find(kOffice, "body") : nullptr;
    const xml::Element* sheet = body ? body->find(kOffice, "spreadsheet") : nullptr;
    if (sheet) tables_ = sheet->find_all(kTable, "table");
  }
  // If a step on the way to the spreadsheet element is missing, tables_ stays empty and this is
  // false.
  bool is_spreadsheet() const { return content_.find(kOffice, "document-content") && !tables_.empty(); }

  Kind kind() const override { return Kind::Ods; }
  std::vector<std::string> sheet_names() const override {
    std::vector<std::string> out;
    for (const xml::Element* t : tables_) out.emplace_back(t->attr(kTable, "name").value_or(""));
    return out;
  }
  // Succeeds with no regions for every name, even one that range() would reject.
  Got<std::vector<Region>> merged_regions(std::string_view) override { return Got<std::vector<Region>>{std::vector<Region>{}, {}}; }

  // Collects the table's rows first, then expands each cell by its row and column repeats. If two
  // sheets share a name, the first is used.
  Got<Range> range(std::string_view name) override {
    const xml::Element* table = nullptr;
    for (const xml::Element* t : tables_)
      if (t->attr(kTable, "name").value_or("") == name) {
        table = t;
        break;
      }
    if (!table) return Got<Range>::fail("no sheet named " + std::string(name));
    Range out;
    uint64_t row = 0, positions = 0, repeated_text = 0;
    std::vector<const xml::Element*> rows;
    // Rows, also inside header-row and row groups, in document order.
    std::vector<const xml::Element*> stack{table};
    while (!stack.empty()) {
      const xml::Element* e = stack.back();
      stack.pop_back();
      auto kids = e->child_elems();
      // Children are pushed in reverse so that the stack pops them in document order. Only rows
      // and row groups are pushed, so a table nested in a cell is not entered.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!(*it)->in(kTable)) continue;
        if ((*it)->name == "table-row") stack.push_back(*it);
        else if ((*it)->name == "table-header-rows" || (*it)->name == "table-row-group" || (*it)->name == "table-rows")
          stack.push_back(*it);
      }
      if (e != table && e->name == "table-row") rows.push_back(e);
    }
    for (const xml::Element* r : rows) {
      const uint64_t R = repeat_of(*r, "number-rows-repeated");
      uint64_t col = 0;
      for (const xml::Element* c : r->child_elems()) {
        if (!c->is(kTable, "table-cell") && !c->is(kTable, "covered-table-cell")) continue;
        const uint64_t C = repeat_of(*c, "number-columns-repeated");
        Value v = value_of(*c);
        // Empty cells skip both budgets and the copying; they only move col forward.
        if (!std::holds_alternative<std::monostate>(v)) {
          // Both repeats multiply: a cell repeated 4 times in a row repeated 3 times counts as 12
          // positions. The count is taken before copies past the sheet's edge are dropped.
          const uint64_t copies = sat_mul(R, C);
          positions = positions + copies < positions ? std::numeric_limits<uint64_t>::max() : positions + copies;
          if (positions > kMaxRepeatedPositions) {
            out.position_budget_exceeded = true;
            return Got<Range>{std::move(out), {}};
          }
          if (const auto* s = std::get_if<SharedText>(&v)) {
            // The first copy is free: a 5-byte text at 12 positions adds 55. The position check
            // above already limits copies, so it must stay ahead of this one.
            repeated_text += sat_mul((*s)->size(), copies - 1);
            if (repeated_text > kMaxRepeatedText) {
              out.text_budget_exceeded = true;
              return Got<Range>{std::move(out), {}};
            }
          }
          // Copies beyond the sheet's last row or column are dropped.
          const uint64_t rows_here = std::min<uint64_t>(R, 1'048'576 - row), cols_here = std::min<uint64_t>(C, 16'384 - col);
          // Each cell's whole block is written before the next cell, so with a repeated row the
          // cells are not added in row order.
          for (uint64_t i = 0; i < rows_here; ++i)
            for (uint64_t j = 0; j < cols_here; ++j)
              out.cells.push_back({static_cast<uint32_t>(row + i), static_cast<uint32_t>(col + j), v});
        }
        // Stopping at the limit keeps 16'384 - col from going below zero. From column 16'380, a
        // repeat of 10 writes 4 copies and leaves col at 16'384, so later cells in the row write
        // nothing.
        col = col + C > 16'384 ? 16'384 : col + C;
      }
      row = row + R > 1'048'576 ? 1'048'576 : row + R;
    }
    finish_range(out);
    return Got<Range>{std::move(out), {}};
  }

 private:
  xml::Element content_;
  std::vector<const xml::Element*> tables_;
};
}  // namespace

// Opens the package and checks it step by step, returning a failure with a message at the first
// step that does not hold.
Got<std::unique_ptr<Workbook>> open_ods(std::string_view bytes) {
  auto pkg = package::archive::Package::open(bytes);
  if (!pkg) return Got<std::unique_ptr<Workbook>>::fail(pkg.error().display());
  if (!pkg->has_part("content.xml")) return Got<std::unique_ptr<Workbook>>::fail("no workbook part");
  auto manifest = pkg->optional_xml_part("META-INF/manifest.xml");
  // Checked before content.xml is parsed, so an encrypted file gets this message and not a parse
  // error. A package without a manifest skips the check.
  if (manifest && *manifest &&
      (*manifest)->first_descendant("urn:oasis:names:tc:opendocument:xmlns:manifest:1.0", "encryption-data"))
    return Got<std::unique_ptr<Workbook>>::fail("the spreadsheet is encrypted with a password");
  auto content = pkg->required_xml_part("content.xml");
  if (!content) return Got<std::unique_ptr<Workbook>>::fail(content.error().display());
  auto wb = std::make_unique<OdsWorkbook>(std::move(*content));
  // A package whose content has no sheets, such as a text document, gets the same message as one
  // without content.xml.
  if (!wb->is_spreadsheet()) return Got<std::unique_ptr<Workbook>>::fail("no workbook part");
  return Got<std::unique_ptr<Workbook>>{std::move(wb), {}};
}

}  // namespace dozavu::formats::sheet::workbook
