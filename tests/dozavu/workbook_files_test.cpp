// Workbooks that LibreOffice (XLSX, XLS, ODS) and gnumeric's ssconvert (XLSX, XLS, from
// LibreOffice's ODS) wrote from workbook.fods, dates1904.fods and tails.fods in
// tests/dozavu/fixtures (the build's fixtures step): the producers agree wherever their stored
// values do.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/sheet/sheet.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "test_support.hpp"

namespace {
namespace fs = std::filesystem;
const fs::path kDir = DOZAVU_OFFICE_DIR;

// The values sheet starts at C5 (its first row, with an empty last cell, is not taken as a
// header); the merged area E3:E6 reaches above it and is clipped to E5:E6. The middle sheet is
// empty and left out; the hidden third sheet is read.
std::string values_sheet(const std::string& negative, const std::string& error = "#Div0",
                         const std::string& time = "13:45:30", const std::string& long_time = "36:30:00") {
  return "## Values\n\n|  |  |  |\n| --- | --- | --- |\n| Kind | Value |  |\n| integer | 42 |  |\n"
         "| sum | 0.3 | merged below |\n| large | 1000000000000000000000 |  |\n| fraction | -2.5 |  |\n"
         "| boolean | TRUE |  |\n| error | " + error + " |  |\n| date | 2024-02-29 |  |\n| time | " + time + " |  |\n"
         "| long | " + long_time + " |  |\n| negative | " + negative + " |  |\n\n"
         "## Secret\n\n|  |  |\n| --- | --- |\n| hidden | 7 |\n";
}
const std::string kDates = "| When | Count |\n| --- | --- |\n| 2024-02-29 | 3 |\n| 1999-12-31 | 12 |\n";
}  // namespace

TEST(DozavuWorkbookFiles, ProducersAgreeWhereTheirValuesDo) {
  struct Case {
    const char* file;
    std::string markdown;
  };
  const std::vector<Case> cases = {
      // 0.1+0.2 is stored as 0.30000000000000004 and 1e21 as "1E+021"; the durations carry
      // [h]:mm formats, the negative one too.
      {"lo_workbook.xlsx", values_sheet("-1:30:00")},
      {"lo_workbook.xls", values_sheet("-1:30:00")},
      // gnumeric keeps the negative duration as the text it read ("-1:30"), and stores its own
      // "[h]:mm" under format id 51, a built-in date format when a file does not redefine it.
      {"gnumeric_workbook.xlsx", values_sheet("-1:30")},
      {"gnumeric_workbook.xls", values_sheet("-1:30")},
      // Both producers keep the 1904 date system (date1904, DATEMODE): the serials differ from
      // the 1900 system's by 1462 days and the dates stay the same.
      {"lo_dates1904.xlsx", kDates},
      {"lo_dates1904.xls", kDates},
      {"gnumeric_dates1904.xlsx", kDates},
      {"gnumeric_dates1904.xls", kDates},
      // gnumeric sets a format on a whole column as the column's style and leaves the cells
      // without one: the dates of column A read as dates; the times of row 5 carry their own.
      {"gnumeric_column_dates.xlsx",
       "|  |  |  |\n| --- | --- | --- |\n|  | Amount |  |\n| 2024-01-01 | 5 |  |\n| 2024-03-05 | 7 |  |\n"
       "|  |  |  |\n|  | 12:00:00 | 18:00:00 |\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto md = dozavu::to_markdown(kDir / c.file);
    ASSERT_TRUE(md.ok()) << md.error().display();
    EXPECT_EQ(*md, c.markdown);
  }
}

// The workbook reader on LibreOffice's ODS: typed values, times and durations as their ISO text,
// the error as the text the cell shows, the merge read as separate cells.
TEST(DozavuWorkbookFiles, WorkbookReaderOnOpenDocument) {
  auto sheet = [](const char* file) {
    auto doc = dozavu::formats::sheet::parse(testing_support::read_file(kDir / file));
    EXPECT_TRUE(doc.ok()) << file << ": " << doc.error().display();
    return doc.ok() ? dozavu::render::markdown::document_to_markdown(*doc) : std::string();
  };
  EXPECT_EQ(sheet("lo_workbook.ods"), values_sheet("-PT01H30M00S", "#DIV/0!", "PT13H45M30S", "PT36H30M00S"));
  EXPECT_EQ(sheet("lo_dates1904.ods"), kDates);
}

// The OpenDocument reader takes the table as stored: from A1, with the empty rows and columns
// before the values, and each cell's shown text.
TEST(DozavuWorkbookFiles, OpenDocumentReaderOnTheSameWorkbook) {
  auto md = dozavu::to_markdown(kDir / "lo_workbook.ods");
  ASSERT_TRUE(md.ok()) << md.error().display();
  const std::string blank = "|  |  |  |  |  |\n";
  EXPECT_EQ(*md, "## Values\n\n" + blank + "| --- | --- | --- | --- | --- |\n" + blank + blank + blank + blank +
                     "|  |  | Kind | Value |  |\n|  |  | integer | 42 |  |\n|  |  | sum | 0.3 | merged below |\n"
                     "|  |  | large | 1E+021 |  |\n|  |  | fraction | -2.5 |  |\n|  |  | boolean | TRUE |  |\n"
                     "|  |  | error | #DIV/0! |  |\n|  |  | date | 2024-02-29 |  |\n|  |  | time | 13:45:30 |  |\n"
                     "|  |  | long | 36:30 |  |\n|  |  | negative | -1:30 |  |\n\n"
                     "## Secret\n\n|  |  |\n| --- | --- |\n| hidden | 7 |\n");
  // Styled empty cells to column XFD and row 1048576, stored as repeats: the tails add nothing
  // and cost nothing.
  auto t0 = std::chrono::steady_clock::now();
  auto tails = dozavu::to_markdown(kDir / "lo_tails.ods");
  ASSERT_TRUE(tails.ok()) << tails.error().display();
  EXPECT_EQ(*tails, "| Bird | Count |\n| --- | --- |\n| owl | 4 |\n");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
}
