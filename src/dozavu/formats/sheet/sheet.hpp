// Workbooks (XLSX, XLSM, XLSB, XLS) to one table per worksheet, each after a level-2 heading
// with the sheet's name when the workbook has more than one sheet. Every abnormal failure of
// the workbook reader is contained and ends in an error value.
#pragma once

#include <string>
#include <string_view>

#include "dozavu/error.hpp"
#include "dozavu/model/document.hpp"

namespace dozavu::formats::sheet {

Result<model::Document> parse(std::string_view bytes);

// Fifteen significant digits, then the shortest plain decimal that reads back the same
// (0.1 + 0.2 gives 0.3; 1e21 gives 1 and 21 zeros); NaN, inf and -inf.
std::string format_float(double value);

}  // namespace dozavu::formats::sheet
