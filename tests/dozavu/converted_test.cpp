// CSV files written by LibreOffice, gnumeric and iconv from one source sheet (made by the build's
// fixtures step): each must give the same table, with its delimiter and encoding told from the
// bytes and the first row taken as the header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/csv.hpp"

namespace {
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(DozavuConverted, DelimiterEncodingAndHeaderOfRealFiles) {
  const std::filesystem::path dir = DOZAVU_CONVERTED_DIR;
  const std::string table =
      "| Name | City | Amount | Note |\n"
      "| --- | --- | --- | --- |\n"
      "| Zoë | Köln | 12.5 | plain |\n"
      "| Ann | Paris, FR | 3 | say \"hi\" |\n"
      "| Bob | Linz | 1000 | two lines |\n"
      "| Émile | a;b | 7 | n/a |\n";
  struct Case { const char* file; char delimiter; const char* raw_marker; };
  const std::vector<Case> cases = {
      {"lo_comma.csv", ',', "\"two\nlines\""},
      {"lo_semicolon.csv", ';', "\"a;b\""},
      {"lo_tab.csv", '\t', "\"Paris, FR\"\t"},
      {"gnumeric_bar.csv", '|', "\r\n"},
      {"utf16le.csv", ',', "\xFF\xFE"},
      {"latin1.csv", ';', "Zo\xEB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = read_bytes(dir / c.file);
    ASSERT_FALSE(bytes.empty());
    // The file really has the trait the case is about (quoting, line ends, encoding).
    EXPECT_NE(bytes.find(c.raw_marker), std::string::npos);
    EXPECT_EQ(dozavu::formats::csv::sniff_delimiter(dozavu::formats::csv::decode(bytes)), c.delimiter);
    auto md = dozavu::to_markdown(dir / c.file);
    ASSERT_TRUE(md.ok()) << md.error().display();
    EXPECT_EQ(*md, table);
  }
}
