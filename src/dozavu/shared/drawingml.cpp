/*
 * Turns the parsed XML of charts and diagrams into model blocks. chart_blocks gathers series and
 * category labels, checks the size of the grid and only then moves the texts into table rows;
 * diagram_blocks builds a flat list. Text goes through text::clean_text before it enters a block,
 * with drawing_text collecting the paragraphs of titles first.
 */
#include "dozavu/shared/drawingml.hpp"

#include "core/unicode.hpp"
#include "dozavu/model/table.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::shared::drawingml {

namespace {

using package::xml::Element;
namespace mb = model::block;
namespace mi = model::inline_;

// Cleaned texts of every c:v below the first `local` child of a series.
std::vector<std::string> cached_values(const Element& ser, std::string_view local) {
  // Stays empty when the child is missing. Values keep their order of appearance, which is what
  // later pairs them with categories.
  std::vector<std::string> out;
  if (const Element* holder = ser.find(kChartNs, local))
    for (const Element* v : holder->descendants(kChartNs, "v")) out.push_back(text::clean_text(v->text()));
  return out;
}

model::table::Cell text_cell(std::string s) {
  model::table::Cell c;
  // An empty string still gives the cell a paragraph.
  c.blocks.push_back(mb::paragraph({mi::text(std::move(s))}));
  return c;
}

}  // namespace

std::string drawing_text(const Element& e) {
  std::string out;
  bool any = false;
  for (const Element* p : e.descendants(kMainNs, "p")) {
    std::string t = p->text();
    // Blank paragraphs add neither text nor a separator: "Sales", " " and "2020" give "Sales
    // 2020".
    if (core::text::is_blank(t)) continue;
    if (any) out += ' ';
    out += t;
    any = true;
  }
  return any ? out : e.text();
}

Result<std::vector<mb::Block>> chart_blocks(const Element& chart) {
  std::vector<mb::Block> out;
  if (const Element* title = chart.first_descendant(kChartNs, "title")) {
    std::string t = text::clean_text(drawing_text(*title));
    if (!core::text::is_blank(t)) out.push_back(mb::paragraph({mi::text(std::move(t), mi::TextStyle{.bold = true})}));
  }

  std::vector<Series> series;
  std::vector<std::string> categories;
  for (const Element* ser : chart.descendants(kChartNs, "ser")) {
    Series s;
    if (const Element* tx = ser->find(kChartNs, "tx"))
      if (const Element* v = tx->first_descendant(kChartNs, "v")) s.name = text::clean_text(v->text());
    auto labels = cached_values(*ser, "cat");
    // The first series with labels supplies the categories for the whole chart; labels of later
    // series are ignored.
    if (categories.empty()) categories = std::move(labels);
    s.values = cached_values(*ser, "val");
    // A series without name or values is kept, so it still gets a column.
    series.push_back(std::move(s));
  }
  // Without both there is no grid to build, and the result is the title alone or nothing.
  if (series.empty() || categories.empty()) return out;

  // Empty series and points cost a few bytes of XML each but a cell apiece here, so the table
  // is held to the same budget as span expansion before any row is built.
  const uint64_t cells = (uint64_t(categories.size()) + 1) * (uint64_t(series.size()) + 1);
  if (cells > model::table::kMaxExpansion)
    return ConvertError::resource_limit("max_expansion", "chart table cells exceed the content budget");

  std::string axis_title;
  if (const Element* cat_ax = chart.first_descendant(kChartNs, "catAx"))
    if (const Element* t = cat_ax->find(kChartNs, "title")) axis_title = text::clean_text(drawing_text(*t));

  std::vector<std::vector<model::table::Cell>> rows;
  rows.reserve(categories.size() + 1);
  std::vector<model::table::Cell> header;
  // The corner cell above the category labels carries the category axis title, or is empty.
  header.push_back(text_cell(std::move(axis_title)));
  for (auto& s : series) header.push_back(text_cell(std::move(s.name)));
  rows.push_back(std::move(header));
  for (size_t i = 0; i < categories.size(); ++i) {
    std::vector<model::table::Cell> row;
    row.push_back(text_cell(std::move(categories[i])));
    // A short series is padded with empty cells and values beyond the last category are dropped,
    // so each row has one cell more than there are series. Moving is fine because no value is used
    // twice.
    for (auto& s : series) row.push_back(text_cell(i < s.values.size() ? std::move(s.values[i]) : std::string()));
    rows.push_back(std::move(row));
  }
  auto table = model::table::from_rows(std::move(rows), 1);
  if (!table) return std::move(table).error();
  out.push_back(mb::Block{std::move(*table)});
  return out;
}

std::vector<mb::Block> diagram_blocks(const Element& data_model) {
  model::list::List list;
  for (const Element* pt : data_model.descendants(kDiagramNs, "pt")) {
    const Element* t = pt->find(kDiagramNs, "t");
    if (!t) continue;
    std::string s = text::clean_text(t->text());
    // Points without text would show as empty bullets, so they are skipped. Links between points
    // are not read, which makes the list flat.
    if (core::text::is_blank(s)) continue;
    model::list::ListItem item;
    item.blocks.push_back(mb::paragraph({mi::text(std::move(s))}));
    list.items.push_back(std::move(item));
  }
  std::vector<mb::Block> out;
  if (!list.items.empty()) out.push_back(mb::Block{std::move(list)});
  return out;
}

}  // namespace dozavu::shared::drawingml
