// The text of DrawingML charts and diagrams, which the converter cannot draw: a chart becomes
// its title and a table of its data, a diagram a bulleted list of its point texts.
#pragma once

#include <string>
#include <vector>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"
#include "dozavu/package/xml.hpp"

namespace dozavu::shared::drawingml {

inline constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kDiagramNs = "http://schemas.openxmlformats.org/drawingml/2006/diagram";

// One c:ser of a chart, in document order.
struct Series {
  std::string name;                 // empty when the series has none
  std::vector<std::string> values;  // as written in the part
};

// A chart part (or any element holding its elements): a bold title paragraph, then a table
// with a row per category and a column per series. The table's cells count against the
// max_expansion budget, the one error.
Result<std::vector<model::block::Block>> chart_blocks(const package::xml::Element& chart);

// A diagram data part: one bulleted list of its points' texts, or nothing.
std::vector<model::block::Block> diagram_blocks(const package::xml::Element& data_model);

// The non-blank a:p texts below `e` joined by one space, else all of its text (uncleaned).
std::string drawing_text(const package::xml::Element& e);

}  // namespace dozavu::shared::drawingml
