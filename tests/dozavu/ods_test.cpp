// OpenDocument spreadsheets: repeated rows and cells with their two budgets, typed values,
// durations, covered cells, header rows, and the package checks (encryption, body kind,
// missing content). Packages are written here; the real one comes from the fixtures step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/odf/odf.hpp"
#include "dozavu/formats/odf/table.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

namespace {
using dozavu::ConvertError;

// Declares the namespaces used by the test bodies and leaves the document and office:body elements
// open. ods_with appends the body and both closing tags, so a body passed to it must be balanced
// in itself.
const std::string kHead =
    "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><office:body>";

// Builds a package around any body, which lets the package tests supply one that is not a
// spreadsheet. The manifest entry is written only when text is given, so most packages here have
// none.
std::string ods_with(const std::string& body, const std::string& manifest = "") {
  std::vector<fixture::Entry> e = {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                                   {"content.xml", kHead + body + "</office:body></office:document-content>"}};
  if (!manifest.empty()) e.push_back({"META-INF/manifest.xml", manifest});
  return fixture::make_zip(e);
}
std::string ods(const std::string& tables) { return ods_with("<office:spreadsheet>" + tables + "</office:spreadsheet>"); }
std::string table(const std::string& name, const std::string& rows) {
  return "<table:table table:name=\"" + name + "\">" + rows + "</table:table>";
}
// The text goes into the XML unescaped, so it must not contain markup characters. The cell has no
// value type and is read from its visible paragraph.
std::string p(const std::string& t) { return "<table:table-cell><text:p>" + t + "</text:p></table:table-cell>"; }
// The attributes are joined directly to the tag name, so a non-empty string must begin with a
// space.
std::string row(const std::string& cells, const std::string& attrs = "") {
  return "<table:table-row" + attrs + ">" + cells + "</table:table-row>";
}

dozavu::Result<std::string> convert(const std::string& bytes) {
  return dozavu::to_markdown_bytes(bytes, dozavu::Format::Ods);
}
// A failure becomes text starting with ERROR, so a comparison with expected Markdown fails and
// shows the cause, and the empty result is never dereferenced.
std::string md(const std::string& bytes) {
  auto r = convert(bytes);
  return r ? *r : "ERROR " + r.error().debug();
}
}  // namespace

TEST(DozavuOds, DurationText) {
  // Days fold into hours, so P1DT2H gives 24+2 = 26. A month has no fixed number of hours, so P1M
  // comes back unchanged, while zero years and months do no harm. A fraction is printed as three
  // digits, and empty input counts as zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PT1H5M3S", "1:05:03"}, {"PT0.5S", "0:00:00.500"}, {"-PT1H", "-1:00:00"}, {"P1M", "P1M"},
      {"P1DT2H", "26:00:00"},  {"", "0:00:00"},           {"P0Y0M0DT12H30M00S", "12:30:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dozavu::formats::odf::table::duration_text(in), out) << in;
}

TEST(DozavuOds, TypedValuesAndVisibleText) {
  auto cell = [](const std::string& attrs) { return "<table:table-cell " + attrs + "/>"; };
  // Most value cells have attributes but no paragraph, so their text must be derived from the
  // typed value: 0.125 becomes 12.5%, 36 hours do not wrap at a day, and 1e21 is written out in
  // full. The last row has both forms, and its visible 12.50 wins over the stored 12.5.
  const std::string rows =
      row(p("kind") + p("value")) +
      row(p("float") + cell("office:value-type=\"float\" office:value=\"3\"")) +
      row(p("percent") + cell("office:value-type=\"percentage\" office:value=\"0.125\"")) +
      row(p("currency") + cell("office:value-type=\"currency\" office:value=\"12.5\" office:currency=\"EUR\"")) +
      row(p("date") + cell("office:value-type=\"date\" office:date-value=\"2024-03-05\"")) +
      row(p("time") + cell("office:value-type=\"time\" office:time-value=\"PT36H\"")) +
      row(p("bool") + cell("office:value-type=\"boolean\" office:boolean-value=\"true\"")) +
      row(p("big") + cell("office:value-type=\"float\" office:value=\"1e21\"")) +
      row(p("shown") + "<table:table-cell office:value-type=\"float\" office:value=\"12.5\"><text:p>12.50</text:p></table:table-cell>");
  EXPECT_EQ(md(ods(table("S", rows))),
            "| kind | value |\n| --- | --- |\n| float | 3 |\n| percent | 12.5% |\n| currency | 12.5 EUR |\n"
            "| date | 2024-03-05 |\n| time | 36:00:00 |\n| bool | TRUE |\n| big | 1000000000000000000000 |\n"
            "| shown | 12.50 |\n");
}

TEST(DozavuOds, RepeatsTailsSheetsAndHeaderRows) {
  // Empty tails of a million rows and a thousand columns cost nothing; three empty rows between
  // two rows with content stay.
  const std::string empty_cells = "<table:table-cell table:number-columns-repeated=\"1000\"/>";
  // Each row ends in 1000 empty cells, yet the table must come out two columns wide. The three
  // empty rows matter because content follows them, whereas the final 1,048,000 have none after
  // them and are dropped.
  const std::string first = row(p("a") + p("b") + empty_cells) + row(empty_cells, " table:number-rows-repeated=\"3\"") +
                            row(p("c") + p("d") + empty_cells) + row(empty_cells, " table:number-rows-repeated=\"1048000\"");
  const auto start = std::chrono::steady_clock::now();
  // Two sheets, the first empty: only the second with its heading.
  const std::string out = md(ods(table("Blank", row(empty_cells)) + table("Data", first)));
  // The time limit catches a reader that gives the right output but first expands the empty tails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Data keeps its heading although the blank sheet prints nothing. The documents built here with
  // a single sheet print no heading.
  EXPECT_EQ(out, "## Data\n\n|  |  |\n| --- | --- |\n| a | b |\n|  |  |\n|  |  |\n|  |  |\n| c | d |\n");
  // Explicit header rows and a covered cell under a span.
  auto doc = dozavu::formats::odf::parse(ods(table(
      "S", "<table:table-header-rows>" + row(p("h1") + p("h2")) + row(p("h3") + p("h4")) + "</table:table-header-rows>" +
               row("<table:table-cell table:number-columns-spanned=\"2\"><text:p>wide</text:p></table:table-cell>"
                   "<table:covered-table-cell/>"))));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  // The model is inspected directly because Markdown does not show the header row count or tell a
  // covered slot from an empty cell. Row 2 is the first after the two header rows; its wide cell
  // takes column 0 and the covered slot column 1.
  const auto& t = std::get<dozavu::model::table::Table>(doc->blocks.at(0).v);
  EXPECT_EQ(t.header_rows, 2u);
  EXPECT_EQ(std::get<dozavu::model::table::Cell>(t.rows[2][0]).col_span, 2u);
  EXPECT_TRUE(std::holds_alternative<dozavu::model::table::Covered>(t.rows[2][1]));
}

TEST(DozavuOds, HostileRepeatsFailFastOnTheirBudgets) {
  struct Case {
    std::string name, rows, limit;
  };
  const std::string hundred(100, 'x');
  // A nested table of a million covered slots and one letter, in a cell copied 100 times.
  const std::string nested_million =
      "<table:table-cell table:number-columns-repeated=\"100\"><table:table>" +
      row("<table:covered-table-cell table:number-columns-repeated=\"1000\"/>", " table:number-rows-repeated=\"1000\"") +
      row(p("z")) + "</table:table></table:table-cell>";
  // Each copy carries over 1 MiB of address and no visible text, so 100 copies pass 100 MiB only
  // if the link target is charged as well.
  const std::string long_url(1 << 20, 'u');
  // Repeats are charged to two budgets, one for the number of copies and one for the bytes they
  // hold. A million cells of 100 bytes make 100 million bytes and trip the byte budget, not the
  // count. The nested table has only one letter per copy, but 100 copies hold 100 million covered
  // slots, so the slots must weigh on the byte budget too.
  const std::vector<Case> cases = {
      {"five million repeated rows", row(p("a"), " table:number-rows-repeated=\"5000000\""), "max_expansion"},
      {"100 bytes in a million copies",
       row("<table:table-cell table:number-columns-repeated=\"1000\"><text:p>" + hundred + "</text:p></table:table-cell>",
           " table:number-rows-repeated=\"1000\""),
       "max_expansion_text_bytes"},
      {"an image URL of 1 MiB copied 100 times",
       row("<table:table-cell table:number-columns-repeated=\"100\"><text:p><draw:frame><draw:image xlink:href=\"https://h/" +
               long_url + "\"/></draw:frame></text:p></table:table-cell>"),
       "max_expansion_text_bytes"},
      {"a nested table of covered slots copied 100 times", row(nested_million), "max_expansion_text_bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = convert(ods(table("S", c.rows)));
    // The error is read below, so a conversion that succeeds has to end the test here.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConvertError::Kind::ResourceLimit);
    // Both budgets report the same error kind, so only the limit's name shows which one stopped
    // the input.
    EXPECT_EQ(r.error().limit, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

TEST(DozavuOds, PackageChecks) {
  // The content itself is plain XML. The encryption-data element in the manifest is enough for the
  // package to be reported as encrypted.
  const std::string manifest =
      "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"><manifest:file-entry "
      "manifest:full-path=\"content.xml\"><manifest:encryption-data/></manifest:file-entry></manifest:manifest>";
  auto enc = convert(ods_with("<office:spreadsheet/>", manifest));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().kind, ConvertError::Kind::Encrypted);

  // The package is still declared as a spreadsheet and read as Ods, so the failure comes from the
  // element found inside office:body.
  auto drawing = convert(ods_with("<office:drawing/>"));
  ASSERT_FALSE(drawing.ok());
  EXPECT_EQ(drawing.error().part, "content.xml");
  EXPECT_EQ(drawing.error().detail, "no recognized office body (text, spreadsheet, or presentation)");

  auto missing = convert(fixture::make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"styles.xml", "<x/>"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ConvertError::Kind::MissingPart);

  // The capture has to exist before the conversion, because lines logged earlier would not reach
  // it.
  LogCapture logs;
  // A covered cell with no span to its left still holds its column as an empty cell, so x stays in
  // the second column. The oddity is logged once and does not fail the conversion.
  EXPECT_EQ(md(ods(table("S", row("<table:covered-table-cell/>" + p("x"))))), "|  |  |\n| --- | --- |\n|  | x |\n");
  EXPECT_EQ(logs.count("covered table cell without a spanning origin"), 1u);
}

#ifdef DOZAVU_CONVERTED_DIR
TEST(DozavuOds, LibreOfficeSpreadsheetOfTheSourceSheet) {
  std::ifstream in(std::filesystem::path(DOZAVU_CONVERTED_DIR) / "lo_sheet.ods.bin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that could not be opened leaves the stream empty, so the test stops here and not with a
  // misleading conversion error.
  ASSERT_FALSE(ss.str().empty());
  // No format is passed, so this also checks that the package is recognized from its bytes.
  auto out = dozavu::to_markdown_bytes(ss.str(), std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out,
            "| Name | City | Amount | Note |\n"
            "| --- | --- | --- | --- |\n"
            "| Zoë | Köln | 12.5 | plain |\n"
            "| Ann | Paris, FR | 3 | say \"hi\" |\n"
            "| Bob | Linz | 1000 | two<br>lines |\n"
            "| Émile | a;b | 7 | n/a |\n");
}
#endif

// The same kind of package gives different results through this format: a covered cell's own value
// is printed, here TRUE beside 0.5, and a duration keeps its source form PT36H where the Ods
// format gives 36:00:00.
TEST(DozavuOds, SpreadsheetFormatReadsOpenDocumentThroughTheWorkbookReader) {
  auto as_sheet = [](const std::string& bytes) { return dozavu::to_markdown_bytes(bytes, dozavu::Format::Spreadsheet); };
  // Typed values, a span read as separate cells, and a million-row empty tail.
  const std::string rows =
      row(p("name") + p("when")) +
      row("<table:table-cell table:number-columns-spanned=\"2\" office:value-type=\"float\" office:value=\"0.5\"/>"
          "<table:covered-table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>") +
      row("<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-05\"/>"
          "<table:table-cell office:value-type=\"time\" office:time-value=\"PT36H\"/>") +
      row("<table:table-cell table:number-columns-repeated=\"1000\"/>", " table:number-rows-repeated=\"1048000\"");
  auto out = as_sheet(ods(table("S", rows)));
  ASSERT_TRUE(out.ok()) << out.error().debug();
  EXPECT_EQ(*out, "| name | when |\n| --- | --- |\n| 0.5 | TRUE |\n| 2024-03-05 | PT36H |\n");
  // Repeats count against both budgets.
  auto rows_bomb = as_sheet(ods(table("S", row(p("a"), " table:number-rows-repeated=\"5000000\""))));
  ASSERT_FALSE(rows_bomb.ok());
  EXPECT_EQ(rows_bomb.error().limit, "max_expansion");
  // As with the Ods format, a million copies of 100 bytes must stop at the byte budget and not at
  // the count.
  auto text_bomb = as_sheet(ods(table(
      "S", row("<table:table-cell table:number-columns-repeated=\"1000\"><text:p>" + std::string(100, 'x') +
                   "</text:p></table:table-cell>",
               " table:number-rows-repeated=\"1000\""))));
  ASSERT_FALSE(text_bomb.ok());
  EXPECT_EQ(text_bomb.error().limit, "max_expansion_text_bytes");
}
