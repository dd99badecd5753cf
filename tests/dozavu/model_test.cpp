// The model's shared helpers (emptiness, plain text, list numbers) and the routing cases of
// the entry that the convert tests do not already cover.
#include <gtest/gtest.h>

#include <limits>

#include "builders.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/formats.hpp"

using namespace dozavu_test;
using dozavu::Format;
using MK = dozavu::model::list::MarkerKind;

// Pins which inlines count as content. A note reference, an image and a link with a target count
// even when they carry no text. Anchors and line breaks never do, and a link without a target is
// judged by its children alone. White space includes the no-break space, the ideographic space and
// the line separator.
TEST(DozavuModel, EmptinessByInlineKind) {
  struct Case { const char* name; Inlines ins; bool empty; };
  const std::vector<Case> cases = {
      {"nothing", {}, true},
      {"anchor and line break", {anchor("a"), br()}, true},
      {"note reference", {ref("fn1")}, false},
      {"image without alt text", {image("")}, false},
      {"url link without children", {url("x", {})}, false},
      {"targetless link of spaces", {url("", {T("   ")})}, true},
      {"targetless link with a word", {url("", {T("w")})}, false},
      {"bold white space only", {B(" \t")}, true},
      {"no-break and ideographic spaces", {T("\u00A0\u3000\u2028")}, true},
      {"text after an anchor", {anchor("a"), T("x")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(m::inline_::inlines_are_empty(c.ins), c.empty) << c.name;
}

TEST(DozavuModel, PlainTextSkipsReferencesAndKeepsBreaks) {
  // Traced in order: "a", a newline for the break, "b" from inside the link, "c" from the image's
  // alt text, nothing for the reference and the anchor, then " d " with its spaces untrimmed.
  Inlines ins = {T("a"), br(), url("u", {T("b")}), image("c"), ref("fn1"), anchor("x"), B(" d ")};
  EXPECT_EQ(m::inline_::inlines_to_plain_text(ins), "a\nbc d ");
}

TEST(DozavuModel, MarkerLabelsAndOrdinals) {
  struct Case { MK kind; uint64_t n; std::string label; };
  // Letters count in base 26 without a zero digit: 52 is 1*26+26, so "az", and 702 is 26*26+26, so
  // "zz", after which 703 needs a third letter. Zero has no letter or Roman form and Roman
  // numerals stop at 3999, so those cases fall back to decimal digits. A bullet ignores its
  // number.
  const std::vector<Case> cases = {
      {MK::Decimal, 0, "0."},         {MK::LowerAlpha, 0, "0."},        {MK::UpperAlpha, 28, "AB."},
      {MK::UpperRoman, 1994, "MCMXCIV."}, {MK::LowerRoman, 4000, "4000."}, {MK::Bullet, 5, "-"},
      {MK::LowerAlpha, 1, "a."},      {MK::LowerAlpha, 26, "z."},      {MK::LowerAlpha, 27, "aa."},
      {MK::LowerAlpha, 52, "az."},    {MK::LowerAlpha, 53, "ba."},     {MK::LowerAlpha, 702, "zz."},
      {MK::LowerAlpha, 703, "aaa."},  {MK::LowerRoman, 3999, "mmmcmxcix."}, {MK::LowerRoman, 0, "0."},
      {MK::Decimal, std::numeric_limits<uint64_t>::max(), "18446744073709551615."},
  };
  for (const auto& c : cases) EXPECT_EQ(m::list::label(c.kind, c.n), c.label) << c.n;
  EXPECT_EQ(m::list::ordinal(MK::Bullet, 3), "-");
  // The largest number still gives letters (14 of them), not a wrap-around.
  EXPECT_EQ(m::list::alpha(std::numeric_limits<uint64_t>::max()).size(), 14u);
}

TEST(DozavuRouting, ExtensionsPathsAndSignatures) {
  struct Ext { const char* text; std::optional<Format> f; };
  // The extension is matched whole, ignoring case, and must come without its dot. Nothing is
  // trimmed, so a trailing space is enough to make it unknown.
  for (const auto& c : std::vector<Ext>{{"dOcX", Format::Docx}, {"DOCM", Format::Docx}, {"xLs", Format::Spreadsheet},
                                        {"XLSB", Format::Spreadsheet}, {"Pps", Format::Ppt}, {"ppsm", Format::Pptx},
                                        {"csv", Format::Csv}, {"", std::nullopt}, {".docx", std::nullopt},
                                        {"dotx", std::nullopt}, {"docx ", std::nullopt}, {"txt", std::nullopt}})
    EXPECT_EQ(Format::from_extension(c.text), c.f) << c.text;

  struct Path { const char* path; std::optional<Format> f; };
  // Only the last path component is searched, from its last dot. A name whose sole dot comes
  // first, such as ".csv", has no extension, while "..csv" has the stem "." and does. A final dot
  // leaves an empty extension.
  for (const auto& c : std::vector<Path>{{"a/b.tar.CSV", Format::Csv}, {"noext", std::nullopt},
                                         {".csv", std::nullopt}, {"dir.csv/readme", std::nullopt},
                                         {"..csv", Format::Csv}, {"a.", std::nullopt}})
    EXPECT_EQ(Format::from_path(c.path), c.f) << c.path;

  // The five-byte signature must lie wholly within the first 1024 bytes: 1019+5 ends exactly at
  // the limit, and 1020+5 is one byte over it.
  std::string pdf_at_700 = std::string(700, 'x') + "%PDF-1.4";
  std::string pdf_at_1019 = std::string(1019, 'x') + "%PDF-";
  std::string pdf_at_1020 = std::string(1020, 'x') + "%PDF-1.4";
  struct Sniff { const char* name; std::string bytes; std::optional<Format> f; };
  // A PDF signature wins over a zip header in front of it. A zip header alone names only the
  // container, so it yields no format. The RTF signature, unlike extensions, is case-sensitive.
  const std::vector<Sniff> sniffs = {
      {"pdf after other text", pdf_at_700, Format::Pdf},
      {"pdf ending at byte 1024", pdf_at_1019, Format::Pdf},
      {"pdf ending past byte 1024", pdf_at_1020, std::nullopt},
      {"pdf signature alone", "%PDF-", Format::Pdf},
      {"four bytes", "%PDF", std::nullopt},
      {"rtf", "{\\rtf1 x}", Format::Rtf},
      {"rtf in capitals", "{\\RTF1 x}", std::nullopt},
      {"zip carrying a pdf signature", std::string("PK\x03\x04", 4) + "name%PDF-.pdf", Format::Pdf},
      {"bare zip header", std::string("PK\x03\x04", 4), std::nullopt},
      {"short", "ab", std::nullopt},
  };
  for (const auto& c : sniffs) EXPECT_EQ(Format::from_bytes(c.bytes), c.f) << c.name;
}

TEST(DozavuRouting, AGivenFormatIsNeverSniffed) {
  // RTF bytes named as DOCX go to the DOCX reader; RTF bytes named as DOC go to the RTF reader.
  EXPECT_EQ(dozavu::to_markdown_bytes("{\\rtf1 x}", Format::Docx).error().display(),
            "malformed document: not a readable zip archive: Not a zip archive");
  auto rtf = dozavu::to_markdown_bytes("{\\rtf1 x}", Format::Doc);
  ASSERT_TRUE(rtf.ok());
  EXPECT_EQ(*rtf, "x\n");
  // These bytes begin with the signature that detection would take for PDF. Finding them in the
  // output shows that they were read as CSV text.
  auto csv = dozavu::to_markdown_bytes("%PDF-1.7,x\n", Format::Csv);
  ASSERT_TRUE(csv.ok());
  EXPECT_NE(csv->find("%PDF-1.7"), std::string::npos);
}

TEST(DozavuRouting, ErrorDisplayAndDebugForms) {
  using E = dozavu::ConvertError;
  struct Case { E e; std::string display; };
  // Part and limit names go in parentheses before the colon. A malformed error without a part
  // leaves the parentheses out instead of printing an empty pair.
  const std::vector<Case> cases = {
      {E::unsupported("x"), "unsupported input: x"},
      {E::malformed_part("word/document.xml", "no document body"),
       "malformed document (word/document.xml): no document body"},
      {E::malformed("bad"), "malformed document: bad"},
      {E::encrypted(), "document is encrypted"},
      {E::resource_limit("max_expansion", "too big"), "resource limit exceeded (max_expansion): too big"},
      {E::missing_part("xl/workbook.xml"), "missing required part: xl/workbook.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.display);
  // The debugging form names the kind first and keeps part before detail, limit before detail.
  std::string dbg = E::malformed_part("p", "d").debug();
  EXPECT_TRUE(dbg.starts_with("Malformed")) << dbg;
  // The detail is searched with its quotes because a bare d would already match the end of
  // "Malformed".
  EXPECT_LT(dbg.find("p"), dbg.find("\"d\"")) << dbg;
  dbg = E::resource_limit("max_xml_depth", "deep").debug();
  EXPECT_TRUE(dbg.starts_with("ResourceLimit")) << dbg;
  EXPECT_LT(dbg.find("max_xml_depth"), dbg.find("deep")) << dbg;
  // Only the prefix is compared, since the wording of a system error differs between platforms.
  EXPECT_TRUE(E::io(std::make_error_code(std::errc::permission_denied)).display().starts_with("io error: "));
}
