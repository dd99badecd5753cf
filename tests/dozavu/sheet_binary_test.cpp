// Legacy (XLS, BIFF8) and binary (XLSB, BIFF12) workbooks written record by record here: the
// same kinds of values as the XLSX tests, strings split across CONTINUE records, merged cells
// (read in XLS, left separate in XLSB), password protection and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/sheet/sheet.hpp"
#include "log_capture.hpp"
#include "zip_builder.hpp"

namespace {
using dozavu::ConvertError;

// Low byte first, the order both workbook formats use; le32 likewise writes the low half first.
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16)); }
// Copies the double in host byte order, so the fixtures are right only on a little-endian machine.
std::string f64(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}

// ---- BIFF8 ----
std::string rec(uint16_t type, const std::string& data) { return le16(type) + le16(uint16_t(data.size())) + data; }
std::string cell(uint16_t r, uint16_t c, uint16_t xf) { return le16(r) + le16(c) + le16(xf); }
// A 16-bit character count, a flag byte of 0 for one byte per character, then the text. The count
// is taken from bytes, so the argument must be single-byte text and not UTF-8.
std::string ustr(const std::string& latin) { return le16(uint16_t(latin.size())) + std::string(1, '\0') + latin; }

struct XlsOptions {
  bool password = false;
  bool date1904 = false;
  std::string sheet2;  // a second sheet's records, when not empty
};

// Globals: one FORMAT (164, "[h]:mm") and XFs 0 General, 1 date (14), 2 elapsed (164);
// an SST of three strings whose second crosses into a CONTINUE record as UTF-16.
std::string xls(const std::string& sheet_records, const XlsOptions& o = {}) {
  std::string globals = rec(0x0809, le16(0x0600) + le16(0x0005) + std::string(12, '\0'));
  if (o.password) globals += rec(0x002F, std::string(54, '\0'));
  globals += rec(0x0022, le16(o.date1904 ? 1 : 0));
  globals += rec(0x041E, le16(164) + ustr("[h]:mm"));
  // Order matters: a cell's XF index is the position in this run, so index 2 picks format 164.
  for (uint16_t f : {0, 14, 164}) globals += rec(0x00E0, le16(0) + le16(f) + std::string(16, '\0'));
  // SST: "Name", then "Köln" split after "Kö" with the rest in UTF-16, then "x".
  std::string sst = le32(3) + le32(3) + ustr("Name") + le16(4) + std::string(1, '\0') + "K\xF6";
  // The rest of a split string starts with a fresh flag byte. Here 1 switches the last two
  // characters to two bytes each, and the explicit length 4 keeps their NULs. The string x then
  // has a count and flag of its own.
  std::string cont = std::string(1, '\1') + std::string("l\0n\0", 4) + ustr("x");
  globals += rec(0x00FC, sst) + rec(0x003C, cont);
  const size_t sheets = o.sheet2.empty() ? 1 : 2;
  // The 14 data bytes are the offset (4), two zero bytes, two single bytes and the six letters of
  // Sheet1. A sheet name of another length would break the offsets.
  const size_t bound_len = (4 + 14) * sheets;         // header and data of each BOUNDSHEET
  // Each BOUNDSHEET stores an absolute stream offset, so the first sheet's start is worked out
  // before those records are appended: 18 bytes for one sheet or 36 for two, plus 4 for the empty
  // EOF. Another globals record added after this line would have to be counted too.
  const size_t first = globals.size() + bound_len + 4;  // after the globals' EOF
  const std::string body1 = rec(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0')) + sheet_records + rec(0x000A, "");
  globals += rec(0x0085, le32(uint32_t(first)) + std::string("\0\0", 2) + std::string(1, '\6') + std::string(1, '\0') + "Sheet1");
  if (sheets == 2)
    globals += rec(0x0085, le32(uint32_t(first + body1.size())) + std::string("\0\0", 2) + std::string(1, '\6') +
                               std::string(1, '\0') + "Sheet2");
  globals += rec(0x000A, "");
  std::string stream = globals + body1;
  if (sheets == 2)
    stream += rec(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0')) + o.sheet2 + rec(0x000A, "");
  return fixture::make_ole({{"Workbook", stream}});
}

// Parses first so that a failure comes back as ERROR text and shows in the comparison, then
// converts the same bytes again from the start.
std::string md(const std::string& bytes) {
  auto r = dozavu::formats::sheet::parse(bytes);
  if (!r) return "ERROR " + r.error().debug();
  return *dozavu::to_markdown_bytes(bytes, dozavu::Format::Spreadsheet);
}

std::string xls_values() {
  std::string s;
  s += rec(0x00FD, cell(0, 0, 0) + le32(0));                       // A1 "Name"
  s += rec(0x00FD, cell(0, 1, 0) + le32(1));                       // B1 "Köln"
  s += rec(0x0203, cell(1, 0, 0) + f64(0.1 + 0.2));                // A2 0.3
  // The low two bits of an RK value are flags: 2 means integer, 1 means divide by 100. So 42 is
  // stored as 42 * 4 + 2 = 170.
  s += rec(0x027E, cell(1, 1, 0) + le32((42u << 2) | 2));          // B2 RK integer 42
  // One record for several cells: row, first column, an XF and RK pair for each cell, last column.
  // 1234 with both flags set is 1234 / 100 = 12.34.
  s += rec(0x00BD, le16(2) + le16(0) + le16(0) + le32((1234u << 2) | 3) + le16(1) + le32((45356u << 2) | 2) + le16(1));
                                                                    // A3 12.34, B3 date 2024-03-05
  s += rec(0x0205, cell(3, 0, 0) + std::string("\1\0", 2));        // A4 TRUE
  // The second byte tells an error code (1) from a boolean (0).
  s += rec(0x0205, cell(3, 1, 0) + std::string("\x07\1", 2));      // B4 #Div0
  s += rec(0x0006, cell(4, 0, 2) + f64(1.5) + le16(0) + le32(0) + le16(0));  // A5 36:00:00
  // FF FF at the end says the stored result is not a number, and the leading 0 says it is text
  // held in the next record, which therefore has to come right after this one.
  s += rec(0x0006, cell(4, 1, 0) + std::string("\0\0\0\0\0\0\xFF\xFF", 8) + le16(0) + le32(0) + le16(0));
  s += rec(0x0207, ustr("made"));                                   // B5 formula text
  return s;
}
}  // namespace

TEST(DozavuSheetXls, ValuesStringsAcrossContinueAndMergedCells) {
  EXPECT_EQ(md(xls(xls_values())),
            "| Name | Köln |\n| --- | --- |\n| 0.3 | 42 |\n| 12.34 | 2024-03-05 |\n| TRUE | #Div0 |\n"
            "| 36:00:00 | made |\n");
  // MERGEDCELLS A1:B1: B1's value is not read.
  auto doc = dozavu::formats::sheet::parse(xls(xls_values() + rec(0x00E5, le16(1) + le16(0) + le16(0) + le16(0) + le16(1))));
  ASSERT_TRUE(doc.ok());
  const auto& t = std::get<dozavu::model::table::Table>(doc->blocks.at(0).v);
  EXPECT_EQ(std::get<dozavu::model::table::Cell>(t.rows[0][0]).col_span, 2u);
  EXPECT_TRUE(std::holds_alternative<dozavu::model::table::Covered>(t.rows[0][1]));
}

// The 1904 system starts 1462 days after the usual one, so 43890 here is the day that 45352 is
// elsewhere. Sheet2's value sits at D3, and the blank rows and columns before it are not printed.
TEST(DozavuSheetXls, DateSystemSheetsAndFailures) {
  // 1904: serial 43890 is 2024-03-01.
  EXPECT_EQ(md(xls(rec(0x0203, cell(0, 0, 1) + f64(43890)), {.date1904 = true})), "|  |\n| --- |\n| 2024-03-01 |\n");
  // Two sheets: headings; an empty second sheet adds nothing.
  EXPECT_EQ(md(xls(rec(0x0203, cell(0, 0, 0) + f64(1)), {.sheet2 = rec(0x0203, cell(2, 3, 0) + f64(2))})),
            "## Sheet1\n\n|  |\n| --- |\n| 1 |\n\n## Sheet2\n\n|  |\n| --- |\n| 2 |\n");
  auto enc = dozavu::formats::sheet::parse(xls(xls_values(), {.password = true}));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().kind, ConvertError::Kind::Encrypted);
  auto no_stream = dozavu::formats::sheet::parse(fixture::make_ole({{"Other", "x"}}));
  ASSERT_FALSE(no_stream.ok());
  EXPECT_TRUE(no_stream.error().detail.starts_with("unreadable workbook: ")) << no_stream.error().detail;
  // A record cut short inside the sheet: contained, never a crash.
  LogCapture logs;
  // The record's length field matches its data, but three bytes stand where the eight of a double
  // belong. The merged-cell listing runs into this and logs once.
  auto cut = dozavu::formats::sheet::parse(xls(rec(0x0203, cell(0, 0, 0) + "abc")));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().detail, "unreadable workbook (parser aborted)");
  EXPECT_EQ(logs.count("spreadsheet parser panicked during merged-cell listing on malformed input"), 1u);
}

TEST(DozavuSheetXls, CorruptedStreamsNeverCrash) {
  const std::string good = xls(xls_values() + rec(0x00E5, le16(1) + le16(0) + le16(0) + le16(0) + le16(1)));
  LogCapture quiet;
  // A fixed seed makes each run corrupt the same bytes, so a crash can be repeated.
  uint32_t seed = 777;
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    for (int k = 0; k < 6; ++k) {
      seed = seed * 1103515245 + 12345;
      // Aim at the stream, which gsf places after the 512-byte header.
      size_t at = 512 + seed % (bad.size() - 512);
      // The new value comes from bits 16 to 23 of the seed. The parse result is ignored, since a
      // damaged file may still be readable; only a crash or an escaping exception fails the test.
      bad[at] = static_cast<char>(seed >> 16);
    }
    (void)dozavu::formats::sheet::parse(bad);
  }
}

// ---- BIFF12 ----
namespace {
// Seven bits per byte, lowest first, with the top bit set when more follow: 153 becomes 99 01 in
// hex. Record types stop after two bytes, so they must fit in 14 bits.
std::string varint(uint32_t v, bool type) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += char(b);
  } while (v && (!type || out.size() < 2));
  return out;
}
std::string brec(uint32_t type, const std::string& data) { return varint(type, true) + varint(uint32_t(data.size()), false) + data; }
std::string wide(const std::string& ascii) {
  std::string s = le32(uint32_t(ascii.size()));
  for (char c : ascii) s += std::string{c, '\0'};
  return s;
}
// Holds no row number: the row comes from the type 0 record before it, so that must precede its
// cells.
std::string bcell(uint32_t col, uint32_t style) { return le32(col) + le32(style); }

std::string xlsb(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& third = "x") {
  std::vector<fixture::Entry> e;
  std::string wb = brec(153, le32(0) + le32(0));
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.bin\"/>"
                     "<Relationship Id=\"rY\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.bin\"/>";
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The relationship id must match the Id written into rels on the next line, as that ties a
    // sheet's name to its part.
    wb += brec(156, le32(0) + le32(uint32_t(i + 1)) + wide("r" + n) + wide(sheets[i].first));
    rels += "<Relationship Id=\"r" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".bin\"/>";
    e.push_back({"xl/worksheets/sheet" + n + ".bin", sheets[i].second});
  }
  e.push_back({"xl/workbook.bin", wb});
  e.push_back({"xl/_rels/workbook.bin.rels", rels + "</Relationships>"});
  e.push_back({"xl/sharedStrings.bin", brec(19, std::string(1, '\0') + wide("Name")) + brec(19, std::string(1, '\0') + wide("Amount")) +
                                          brec(19, std::string(1, '\0') + wide(third))});
  // Cell styles: 0 General, 1 date (14), 2 elapsed (custom 164 "[h]:mm:ss"); one style XF before them is ignored.
  std::string styles = brec(44, le16(164) + wide("[h]:mm:ss")) + brec(626, "") + brec(47, le16(0) + le16(14)) + brec(627, "");
  // Cell styles are the XF records between 617 and 618, so style 0 is the first one written here
  // and not the one above.
  styles += brec(617, "");
  for (uint16_t f : {0, 14, 164}) styles += brec(47, le16(0xFFFF) + le16(f));
  styles += brec(618, "");
  e.push_back({"xl/styles.bin", styles});
  e.push_back({"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"});
  return fixture::make_zip(e);
}
}  // namespace

TEST(DozavuSheetXlsb, ValuesOfEveryKind) {
  std::string s = brec(0, le32(0)) + brec(7, bcell(0, 0) + le32(0)) + brec(7, bcell(1, 0) + le32(1));
  s += brec(0, le32(1)) + brec(5, bcell(0, 0) + f64(0.1 + 0.2)) + brec(2, bcell(1, 0) + le32((42u << 2) | 2));
  s += brec(0, le32(2)) + brec(4, bcell(0, 0) + "\1") + brec(3, bcell(1, 0) + "\x2A");
  // 45356.5 is noon on 2024-03-05. Style 2 shows -0.25 days as elapsed time, minus six hours.
  s += brec(0, le32(3)) + brec(5, bcell(0, 1) + f64(45356.5)) + brec(9, bcell(1, 2) + f64(-0.25));
  s += brec(0, le32(4)) + brec(6, bcell(0, 0) + wide("inline")) + brec(8, bcell(1, 0) + wide("formula"));
  EXPECT_EQ(md(xlsb({{"Data", s}})),
            "| Name | Amount |\n| --- | --- |\n| 0.3 | 42 |\n| TRUE | #NA |\n| 2024-03-05 12:00:00 | -6:00:00 |\n"
            "| inline | formula |\n");
  // Two sheets, the second starting at C3.
  EXPECT_EQ(md(xlsb({{"A", brec(0, le32(0)) + brec(2, bcell(0, 0) + le32((1u << 2) | 2))},
                     {"B", brec(0, le32(2)) + brec(2, bcell(2, 0) + le32((2u << 2) | 2))}})),
            "## A\n\n|  |\n| --- |\n| 1 |\n\n## B\n\n|  |\n| --- |\n| 2 |\n");
}

TEST(DozavuSheetXlsb, CitationsBudgetAndDamage) {
  // A 1 MiB shared string cited 100 times in one sheet passes the repeated-text budget.
  std::string s;
  // The text is stored once but would expand to 100 MiB of cells, so the limit has to count each
  // citation.
  for (uint32_t r = 0; r < 100; ++r) s += brec(0, le32(r)) + brec(7, bcell(0, 0) + le32(2));
  auto bomb = dozavu::formats::sheet::parse(xlsb({{"S", s}}, std::string(1 << 20, 'y')));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().limit, "max_expansion_text_bytes");
  s.clear();
  for (uint32_t r = 0; r < 3; ++r) s += brec(0, le32(r)) + brec(7, bcell(0, 0) + le32(0));
  EXPECT_TRUE(dozavu::formats::sheet::parse(xlsb({{"S", s}})).ok());
  const std::string good = xlsb({{"S", s + brec(5, bcell(1, 1) + f64(2))}});
  LogCapture quiet;
  // Cuts at every 11th byte, starting with empty input. Success and error are both accepted as
  // long as the call returns.
  for (size_t cut = 0; cut < good.size(); cut += 11) (void)dozavu::formats::sheet::parse(good.substr(0, cut));
  // A string count larger than its record is contained as a damaged sheet.
  auto bad = dozavu::formats::sheet::parse(xlsb({{"S", brec(0, le32(0)) + brec(6, bcell(0, 0) + le32(1000) + "ab")}}));
  // The count of 1000 calls for 2000 bytes, while two are present.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().detail, "unreadable workbook (parser aborted)");
}

#ifdef DOZAVU_CONVERTED_DIR
TEST(DozavuSheetXls, LibreOfficeLegacyWorkbookOfTheSourceSheet) {
  // Binary mode keeps the bytes unchanged; a missing file leaves the stream empty and fails the
  // check below.
  std::ifstream in(std::filesystem::path(DOZAVU_CONVERTED_DIR) / "lo_sheet.xls.bin", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_FALSE(ss.str().empty());
  // No format is given, so it has to be detected from the content.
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
