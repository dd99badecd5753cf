// Workbooks to tables: value texts, sheets and headings, merged areas, encrypted and damaged
// workbooks, and the budgets that keep a small hostile workbook from expanding without bound.
// The XLSX fixtures are written here part by part; the real files come from the fixtures step.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/sheet/sheet.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

namespace {
using dozavu::ConvertError;
using dozavu::formats::sheet::format_float;

const char* kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The three strings are raw XML pasted into the parts without escaping, so a name or a cell text
// with a special character has to be written as markup already. An empty merges leaves the
// mergeCells element out altogether.
struct SheetSpec {
  std::string name;
  std::string data;        // the sheetData content
  std::string merges;      // mergeCell elements
};

// A minimal XLSX: workbook, relationships, shared strings and a style table whose formats
// 0..4 are General, a date (14), a time (21), an elapsed time (46) and a custom date.
std::string xlsx(const std::vector<SheetSpec>& sheets, const std::vector<std::string>& strings = {},
                 bool date1904 = false) {
  std::vector<fixture::Entry> e;
  std::string wb = std::string("<workbook xmlns=\"") + kNs +
                   "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
                   (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/>"
      "<Relationship Id=\"rY\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>";
  // The sheet at index i gets the number n = i + 1, which ties three places together: the r:id in
  // the workbook, the Id of the relationship and the part name worksheets/sheet<n>.xml. For the
  // second sheet these are r2, r2 and sheet2.xml. If one of them is changed alone, the sheet no
  // longer leads to its part.
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"r" + n + "\"/>";
    rels += "<Relationship Id=\"r" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" + n + ".xml\"/>";
    std::string ws = std::string("<worksheet xmlns=\"") + kNs + "\"><sheetData>" + sheets[i].data + "</sheetData>";
    if (!sheets[i].merges.empty()) ws += "<mergeCells>" + sheets[i].merges + "</mergeCells>";
    e.push_back({"xl/worksheets/sheet" + n + ".xml", ws + "</worksheet>"});
  }
  e.push_back({"xl/workbook.xml", wb + "</sheets></workbook>"});
  e.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  std::string sst = std::string("<sst xmlns=\"") + kNs + "\">";
  // Position in the list is the index that str() cites. The text goes in as markup, so a test can
  // pass caf&#xE9; and leave the decoding to the reader.
  for (const auto& s : strings) sst += "<si><t>" + s + "</t></si>";
  e.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  // The s attribute of a cell is a zero-based position in cellXfs, not a format id: s="4" picks
  // the fifth xf, and its numFmtId 164 leads to the custom code above it. A new style belongs at
  // the end of the list, since one put in earlier would shift the numbers the tests pass to num().
  e.push_back({"xl/styles.xml", std::string("<styleSheet xmlns=\"") + kNs +
                                    "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd&quot;T&quot;\"/>"
                                    "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"21\"/>"
                                    "<xf numFmtId=\"46\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>"});
  e.push_back({"[Content_Types].xml",
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
               "PartName=\"/xl/workbook.xml\" "
               "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>"});
  e.push_back({"_rels/.rels",
               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
               "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
               "Target=\"xl/workbook.xml\"/></Relationships>"});
  return fixture::make_zip(e);
}

// A failed conversion comes back as text starting with ERROR, so a comparison with an expected
// table prints the reason instead of reading an empty result.
std::string md(const std::string& bytes) {
  auto r = dozavu::to_markdown_bytes(bytes, dozavu::Format::Spreadsheet);
  return r ? *r : "ERROR " + r.error().debug();
}

// Writes no r attribute, so the row's number is left to its position. The tests use it for the
// first row only and spell the number out for later ones.
std::string row(const std::string& cells) { return "<row>" + cells + "</row>"; }
// Writes the s attribute even for style 0, which makes General the cell's own style. A cell that
// has to take its style from the row is written out by hand without s.
std::string num(const std::string& ref, const std::string& v, int style = 0) {
  return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\"><v>" + v + "</v></c>";
}
// The index counts from zero into the strings given to xlsx(). No style is written.
std::string str(const std::string& ref, int index) { return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>"; }
std::string typed(const std::string& ref, const std::string& t, const std::string& v) {
  return "<c r=\"" + ref + "\" t=\"" + t + "\"><v>" + v + "</v></c>";
}
}  // namespace

// The limit is fifteen significant digits: 0.1 + 0.2 is 0.30000000000000004 as a double and rounds
// back to 0.3, while 1/3 keeps fifteen threes. Very large and very small values are written out in
// full, because a cell should show 0.00000025 and not 2.5e-7. Values that are not finite get a
// word.
TEST(DozavuSheet, FormatFloatKeepsFifteenDigitsAndWritesNoExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1 + 0.2, "0.3"},  {1.0, "1"},         {1e21, "1000000000000000000000"},
      {2.5e-7, "0.00000025"}, {-42.5, "-42.5"}, {1.0 / 3, "0.333333333333333"},
      {NAN, "NaN"},         {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << v;
}

// Puts all the cases into one sheet, a row for each, and then looks for each row in the finished
// table. The label in column A ties a text to its case, so two cases with the same text cannot
// stand in for one another.
TEST(DozavuSheet, ValueTextsOfEveryKind) {
  // Row 1 holds labels so the values below are the body; each later row is one case.
  struct Case { std::string cell; std::string text; };
  // The reference "B" is a placeholder that the loop below completes with the row number. Date
  // serials count days and the fraction is the time: 0.573038194444 of a day is 49510.5 seconds,
  // hence 13:45:10. Elapsed time does not wrap at a day, so 1.5 gives 36:00:00. Serials 59 and 61
  // stand on both sides of 60, the 29 February 1900 that spreadsheets count although it did not
  // exist.
  const std::vector<Case> cases = {
      {num("B", "42"), "42"},
      {num("B", "0.30000000000000004"), "0.3"},
      {num("B", "1E+21"), "1000000000000000000000"},
      {typed("B", "b", "1"), "TRUE"},
      {typed("B", "b", "0"), "FALSE"},
      {typed("B", "e", "#DIV/0!"), "#Div0"},
      {typed("B", "e", "#N/A"), "#NA"},
      {num("B", "45356", 1), "2024-03-05"},                   // midnight: the date alone
      {num("B", "45356.573038194444", 4), "2024-03-05 13:45:10"},  // 13:45:10.5, fraction cut
      {num("B", "0.5", 2), "12:00:00"},
      {num("B", "1.5", 3), "36:00:00"},
      {num("B", "1.12718750", 3), "27:03:09"},
      {num("B", "-0.25", 3), "-6:00:00"},
      {num("B", "59", 1), "1900-02-28"},
      {num("B", "61", 1), "1900-03-01"},
      {typed("B", "str", "formula text"), "formula text"},
      {"<c r=\"B\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>", "inline"},
      {typed("B", "d", "2024-03-05T10:00:00"), "2024-03-05T10:00:00"},
      {str("B", 0), "shared a b"},
  };
  // Both labels are shared strings. A first row made of text becomes the table's header, which
  // leaves the cases in the body.
  std::string data = row(str("A1", 1) + str("B1", 1));
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string cell = cases[i].cell;
    const std::string r = std::to_string(i + 2);
    // The five characters replaced are r="B" with its quotes, so case 0 becomes r="B2" beside the
    // label in A2. A case without this exact text would make replace() throw, because find()
    // returns npos.
    cell.replace(cell.find("r=\"B\""), 5, "r=\"B" + r + "\"");
    data += "<row r=\"" + r + "\">" + typed("A" + r, "str", "case" + std::to_string(i)) + cell + "</row>";
  }
  const std::string out = md(xlsx({{"S", data, ""}}, {"shared\na b", "label"}));
  // The bar after the label keeps "case1" from matching the row of "case10", and the line break at
  // the end proves that nothing follows the value.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_NE(out.find("| case" + std::to_string(i) + " | " + cases[i].text + " |\n"), std::string::npos)
        << cases[i].text << "\n" << out;
}

// A cell without a style of its own takes its row's style only when the row says customFormat;
// a cell's own style, even General, wins. (Column styles: gnumeric's file in workbook_files_test.)
TEST(DozavuSheet, CellsWithoutAStyleTakeTheirRowsCustomFormat) {
  // 45292 is the serial of 2024-01-01. A1 has no style and takes the row's date format; B1 carries
  // s="0" from num() and stays a number. Row 2 names the same style without customFormat, so its
  // cells stay plain.
  const std::string data =
      "<row r=\"1\" s=\"1\" customFormat=\"1\"><c r=\"A1\"><v>45292</v></c>" + num("B1", "45292") + "</row>" +
      "<row r=\"2\" s=\"1\"><c r=\"A2\"><v>45292</v></c><c r=\"B2\"><v>1</v></c></row>";
  EXPECT_EQ(md(xlsx({{"S", data, ""}})), "|  |  |\n| --- | --- |\n| 2024-01-01 | 45292 |\n| 45292 | 1 |\n");
}

// With date1904 set the day count starts 1462 days later than in the 1900 system: 43890 + 1462 =
// 45352, which is 2024-03-01. Serial 0 comes out as a time alone, even though its style is a date.
TEST(DozavuSheet, DatesInThe1904System) {
  const std::string out = md(xlsx({{"S", row(str("A1", 0)) + "<row r=\"2\">" + num("A2", "0", 1) + "</row>" +
                                              "<row r=\"3\">" + num("A3", "43890", 1) + "</row>", ""}},
                                  {"when"}, true));
  EXPECT_EQ(out, "| when |\n| --- |\n| 00:00:00 |\n| 2024-03-01 |\n");
}

// The empty sheet leaves neither a heading nor a table. In the third, C9 has a style but no value,
// so the range ends at row 6 and runs from C5 to D6. Its first row is all text and becomes the
// header; the first sheet has a number in B1, so its header is blank and the row stays in the
// body.
TEST(DozavuSheet, SheetsHeadingsAndRangeOrigin) {
  // Three sheets, the middle one empty; the third's values start at C5.
  const std::string out =
      md(xlsx({{"First", row(str("A1", 0) + num("B1", "1")) + "<row r=\"2\">" + str("A2", 1) + num("B2", "2") + "</row>", ""},
               {"Empty", "", ""},
               {"Third", "<row r=\"5\">" + str("C5", 0) + str("D5", 1) + "</row><row r=\"6\">" + num("C6", "3") +
                             num("D6", "4") + "</row><row r=\"9\"><c r=\"C9\" s=\"0\"/></row>",
                ""}},
              {"x", "y"}));
  EXPECT_EQ(out,
            "## First\n\n|  |  |\n| --- | --- |\n| x | 1 |\n| y | 2 |\n\n"
            "## Third\n\n| x | y |\n| --- | --- |\n| 3 | 4 |\n");
  // One sheet: no heading. (A table without a header row gets an empty one.)
  EXPECT_EQ(md(xlsx({{"Only", row(num("A1", "7")), ""}})), "|  |\n| --- |\n| 7 |\n");
}

TEST(DozavuSheet, MergedAreasSpanAndAreClippedToTheRange) {
  auto first_table = [](const std::string& bytes) {
    // A workbook with a single sheet gets no heading, so the table is the first block of the
    // document.
    auto doc = dozavu::formats::sheet::parse(bytes);
    EXPECT_TRUE(doc.ok());
    return std::get<dozavu::model::table::Table>(doc->blocks.at(0).v);
  };
  // A1:C1 merged: B1 and C1 hold values that are not read.
  auto t = first_table(xlsx({{"S", row(str("A1", 0) + str("B1", 1) + str("C1", 1)) + "<row r=\"2\">" + num("A2", "1") +
                                       num("B2", "2") + num("C2", "3") + "</row>",
                              "<mergeCell ref=\"A1:C1\"/>"}},
                            {"wide", "hidden"}));
  // A merged row keeps its full width: the anchor cell holds the span, and Covered entries fill
  // the other positions. Column indexes therefore still match the sheet's columns.
  ASSERT_EQ(t.rows.at(0).size(), 3u);
  EXPECT_EQ(std::get<dozavu::model::table::Cell>(t.rows[0][0]).col_span, 3u);
  EXPECT_TRUE(std::holds_alternative<dozavu::model::table::Covered>(t.rows[0][1]));
  EXPECT_TRUE(std::holds_alternative<dozavu::model::table::Covered>(t.rows[0][2]));
  EXPECT_EQ(md(xlsx({{"S", row(str("A1", 0) + str("B1", 1) + str("C1", 1)), "<mergeCell ref=\"A1:C1\"/>"}}, {"wide", "hidden"}))
                .find("hidden"),
            std::string::npos);
  // B1:B4 merged, but the values start in row 3: the clipped area starts at row 3.
  t = first_table(xlsx({{"S", "<row r=\"3\">" + num("A3", "1") + "</row><row r=\"4\">" + num("A4", "2") + "</row>" +
                                 "<row r=\"5\">" + num("A5", "3") + num("B5", "4") + "</row>",
                         "<mergeCell ref=\"B1:B4\"/>"}}));
  // The values span rows 3 to 5, so rows[0] is sheet row 3. Of B1:B4 only B3 and B4 lie inside,
  // which gives a span of 2 with the anchor moved to B3, although that cell is not in the markup.
  // B5 lies below the area and keeps its own value.
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(std::get<dozavu::model::table::Cell>(t.rows[0][1]).row_span, 2u);
  EXPECT_TRUE(std::holds_alternative<dozavu::model::table::Covered>(t.rows[1][1]));
}

TEST(DozavuSheet, EncryptedAndUnreadableWorkbooks) {
  // The streams hold filler bytes only, so it is their names that mark the workbook as encrypted.
  // Callers get a kind of its own here, apart from damaged input.
  auto enc = dozavu::formats::sheet::parse(fixture::make_ole({{"EncryptionInfo", std::string(64, '\1')},
                                                              {"EncryptedPackage", std::string(512, '\2')}}));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().kind, ConvertError::Kind::Encrypted);

  auto junk = dozavu::formats::sheet::parse("PK not really a zip");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().kind, ConvertError::Kind::Malformed);
  EXPECT_TRUE(junk.error().detail.starts_with("unreadable workbook: ")) << junk.error().detail;

  // A worksheet part that is missing: the sheet is skipped, and with it every sheet.
  LogCapture logs;
  // There is no relationships part, so r1 leads nowhere. One lost sheet is logged and passed over;
  // the parse fails only because no sheet is left.
  std::vector<fixture::Entry> e = {
      {"xl/workbook.xml", std::string("<workbook xmlns=\"") + kNs +
                              "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                              "<sheets><sheet name=\"Gone\" r:id=\"r1\"/></sheets></workbook>"}};
  auto none = dozavu::formats::sheet::parse(fixture::make_zip(e));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().detail, "no sheet in the workbook could be read");
  EXPECT_EQ(logs.count("skipping unreadable sheet \"Gone\": "), 1u);
}

// Damage may give an error or still parse; what counts is that the call returns. The undamaged
// workbook is checked first, so the later rounds start from input that reaches the cell, shared
// string, date and merge handling.
TEST(DozavuSheet, TruncatedAndCorruptedWorkbooksNeverCrash) {
  const std::string good = xlsx({{"S", row(str("A1", 0) + num("B1", "1.5", 1)), "<mergeCell ref=\"A1:B2\"/>"}}, {"x"});
  ASSERT_TRUE(dozavu::formats::sheet::parse(good).ok());
  LogCapture quiet;
  // Starts with the empty input and goes on in steps of 7 bytes. A cut file must not be reported
  // as encrypted, which would send the user looking for a password.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    auto r = dozavu::formats::sheet::parse(good.substr(0, cut));
    if (!r.ok()) {
      EXPECT_NE(r.error().kind, ConvertError::Kind::Encrypted);
    }
  }
  // A fixed seed makes the same damage in every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition. The seed carries on from round to round, while the bytes start
  // again from the good workbook; eight writes follow, each with its position taken from the seed
  // modulo the size and its value from bits 16 to 23.
  uint32_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    std::string bad = good;
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245 + 12345;
      bad[seed % bad.size()] = static_cast<char>(seed >> 16);
    }
    (void)dozavu::formats::sheet::parse(bad);
  }
}

// Two values at opposite corners span 1,048,576 rows by 16,384 columns, about 17 billion cells,
// from a tiny file. The limit has to be applied to the size of the range before the grid is
// filled, and the two-second bound catches a version that fills it first.
TEST(DozavuSheet, FarApartValuesFailOnTheExpansionBudgetFast) {
  const auto start = std::chrono::steady_clock::now();
  auto r = dozavu::formats::sheet::parse(
      xlsx({{"S", row(num("A1", "1")) + "<row r=\"1048576\">" + num("XFD1048576", "2") + "</row>", ""}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ConvertError::Kind::ResourceLimit);
  EXPECT_EQ(r.error().limit, "max_expansion");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A declared dimension is not the range: only cells with values count.
  EXPECT_EQ(md(xlsx({{"S", "<row r=\"1\">" + num("A1", "1") + "<c r=\"XFD1\" s=\"0\"/></row>", ""}})), "|  |\n| --- |\n| 1 |\n");
}

// The string is stored once and each cell only cites it, so the file stays small while the text
// copied into cells grows. The two halves place the budget between 39 and 99 MiB of repeated text;
// a change of the limit outside these bounds breaks one of them.
TEST(DozavuSheet, RepeatedSharedStringCountsAgainstTheTextBudget) {
  // One 1 MiB string cited 100 times in one sheet: 99 MiB of repeated text.
  const std::string big(1 << 20, 'x');
  std::string data;
  for (int i = 1; i <= 100; ++i) data += "<row r=\"" + std::to_string(i) + "\">" + str("A" + std::to_string(i), 0) + "</row>";
  auto r = dozavu::formats::sheet::parse(xlsx({{"S", data, ""}}, {big}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().limit, "max_expansion_text_bytes");
  // Cited 40 times (39 MiB repeated) it still reads.
  data.clear();
  for (int i = 1; i <= 40; ++i) data += "<row r=\"" + std::to_string(i) + "\">" + str("A" + std::to_string(i), 0) + "</row>";
  EXPECT_TRUE(dozavu::formats::sheet::parse(xlsx({{"S", data, ""}}, {big})).ok());
}

#ifdef DOZAVU_CONVERTED_DIR
TEST(DozavuSheet, LibreOfficeWorkbookOfTheSourceSheet) {
  const std::filesystem::path dir = DOZAVU_CONVERTED_DIR;
  std::ifstream in(dir / "lo_sheet.xlsx.bin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that could not be opened also ends up as an empty string, so this check covers a
  // missing fixture too.
  ASSERT_FALSE(ss.str().empty());
  auto out = dozavu::to_markdown_bytes(ss.str(), std::nullopt);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(*out,
            "| Name | City | Amount | Note |\n"
            "| --- | --- | --- | --- |\n"
            "| Zoë | Köln | 12.5 | plain |\n"
            "| Ann | Paris, FR | 3 | say \"hi\" |\n"
            "| Bob | Linz | 1000 | two lines |\n"
            "| Émile | a;b | 7 | n/a |\n");
}
#endif

// The first half covers markup that a simple tag scan would get wrong: the <c> inside the comment
// opens no cell, the phonetic text and the whitespace between runs are dropped, and &#49;2 reads
// as 12. The backslash in x\<y is added by the Markdown writer.
TEST(DozavuSheet, WorksheetMarkupVariantsAndSheetsBeyondTheTreeNodeLimit) {
  // Comments, CDATA, entities, phonetic runs and indentation between runs.
  const std::string data =
      "<!-- a comment with <c> inside -->"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is>\n  <r><t>a &amp; b</t></r>\n"
      "  <rPh><t>skip</t></rPh>\n</is></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"str\"><v><![CDATA[x<y]]></v></c><c r=\"B2\"><v>&#49;2</v></c></row>";
  EXPECT_EQ(md(xlsx({{"S", data, ""}}, {"caf&#xE9;"})), "| café | a & b |\n| --- | --- |\n| x\\<y | 12 |\n");
  // 150,000 rows of five cells: more elements than one XML tree may hold, read all the same.
  std::string big = row(str("A1", 0) + str("B1", 0) + str("C1", 0) + str("D1", 0) + str("E1", 0));
  // A row makes 11 elements, the row itself and five cells with a value each, so the sheet holds
  // 1,650,000 in all.
  for (int r = 2; r <= 150'000; ++r) {
    const std::string n = std::to_string(r);
    big += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><v>1</v></c><c r=\"C" + n +
           "\"><v>2</v></c><c r=\"D" + n + "\"><v>3</v></c><c r=\"E" + n + "\"><v>4</v></c></row>";
  }
  const std::string out = md(xlsx({{"S", big, ""}}, {"h"}));
  // The last row shows that reading went through to the end. On failure only the first 200
  // characters are printed, enough for an error text without dumping the whole table.
  EXPECT_TRUE(out.ends_with("| 150000 | 1 | 2 | 3 | 4 |\n")) << out.substr(0, 200);
}
