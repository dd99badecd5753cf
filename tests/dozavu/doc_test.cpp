// Whole binary Word documents built in the test: the main text's paragraphs, headings, fields,
// note references and tables, note bodies, and the reader's failures.
#include <gtest/gtest.h>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/doc/doc.hpp"
#include "dozavu/render/markdown/markdown.hpp"
#include "zip_builder.hpp"

namespace m = dozavu::model;
using dozavu::ConvertError;

namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }

struct Seg {
  std::u16string text;
  uint16_t prm = 0;
};

// A document of 16-bit pieces, one per segment; `main` segments form the main text and the
// rest the footnote subdocument. `refs` are footnote reference CPs, `bodies` the text PLC.
std::string make_doc(const std::vector<Seg>& main, const std::vector<Seg>& notes, std::vector<uint32_t> refs = {},
                     std::vector<uint32_t> bodies = {}, uint16_t flags = 0, const std::string& chpx = "",
                     const std::string& data = "") {
  std::string word(1024, '\0');
  word.replace(0, 2, le16(0xA5EC));
  word.replace(6, 2, le16(0x0409));
  word.replace(10, 2, le16(flags));
  std::string text;
  std::string cps, pcds;
  uint32_t cp = 0, ccp_text = 0, ccp_ftn = 0;
  auto add = [&](const Seg& s) {
    cps += le32(cp);
    pcds += le16(0) + le32(static_cast<uint32_t>(1024 + text.size())) + le16(s.prm);
    for (char16_t c : s.text) text += le16(c);
    cp += static_cast<uint32_t>(s.text.size());
  };
  for (const auto& s : main) add(s);
  ccp_text = cp;
  for (const auto& s : notes) add(s);
  ccp_ftn = cp - ccp_text;
  cps += le32(cp);
  std::string plc = cps + pcds;
  std::string clx = "\x02" + le32(static_cast<uint32_t>(plc.size())) + plc;
  std::string table = clx;
  word.replace(76, 8, le32(ccp_text) + le32(ccp_ftn));
  word.replace(418, 8, le32(0) + le32(static_cast<uint32_t>(clx.size())));
  if (!refs.empty()) {
    std::string ref_plc;
    for (uint32_t r : refs) ref_plc += le32(r);
    ref_plc += le32(ccp_text);
    for (size_t k = 0; k < refs.size(); ++k) ref_plc += le16(0);
    word.replace(170, 8, le32(static_cast<uint32_t>(table.size())) + le32(static_cast<uint32_t>(ref_plc.size())));
    table += ref_plc;
    std::string txt_plc;
    for (uint32_t b : bodies) txt_plc += le32(b);
    word.replace(178, 8, le32(static_cast<uint32_t>(table.size())) + le32(static_cast<uint32_t>(txt_plc.size())));
    table += txt_plc;
  }
  std::string stream = word + text;
  if (!chpx.empty()) {
    // One character run over the whole text with `chpx`, on a page of its own.
    stream.resize((stream.size() + 511) / 512 * 512, '\0');
    const uint32_t pn = static_cast<uint32_t>(stream.size() / 512);
    std::string page(512, '\0');
    page.replace(0, 8, le32(1024) + le32(static_cast<uint32_t>(1024 + text.size())));
    page[8] = static_cast<char>(480 / 2);
    page[480] = static_cast<char>(chpx.size());
    page.replace(481, chpx.size(), chpx);
    page[511] = 1;
    stream += page;
    std::string bte = le32(1024) + le32(static_cast<uint32_t>(1024 + text.size())) + le32(pn);
    stream.replace(250, 8, le32(static_cast<uint32_t>(table.size())) + le32(static_cast<uint32_t>(bte.size())));
    table += bte;
  }
  std::vector<std::pair<std::string, std::string>> streams = {{"WordDocument", stream}, {"1Table", table}};
  if (!data.empty()) streams.emplace_back("Data", data);
  return fixture::make_ole(streams);
}

constexpr uint16_t kOutline0 = 120 << 1;           // Prm0 sprmPOutLvl 0: a level-1 heading
constexpr uint16_t kBold = (85 << 1) | (1 << 8);   // Prm0 sprmCFBold 1

}  // namespace

TEST(DocReader, MainTextNotesAndTables) {
  const std::u16string field = u"\x13 HYPERLINK \"https://e.x\" \x14site\x15";
  std::vector<Seg> main = {
      {u"Title\r", kOutline0},
      {u"Hello\tworld\x0b"},
      {u"bold", kBold},
      {u"\r" + field + u"\x02\r"},
      {u"a\x07" u"b\x07"},
      {u"after\x1e" u"end\x1f\r"},
  };
  const uint32_t ref_cp = static_cast<uint32_t>(6 + 12 + 4 + 1 + field.size());
  std::vector<Seg> notes = {{u"\x02 Note body.\r"}, {u"x\r"}};
  auto doc = dozavu::formats::doc::parse(make_doc(main, notes, {ref_cp}, {0, 13}, 0x0200));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  std::string md = dozavu::render::markdown::document_to_markdown(*doc);
  EXPECT_EQ(md,
            "# Title\n\n"
            "Hello world\\\n**bold**\n\n"
            "[site](https://e.x)[^1]\n\n"
            "|  |  |\n| --- | --- |\n| a | b |\n\n"
            "after-end\n\n"
            "[^1]: Note body.\n");
  ASSERT_EQ(doc->notes.size(), 1u);
  EXPECT_EQ(doc->notes[0].id, "fn0");
}

// Note bodies that run backwards or overlap an earlier body are not read again.
TEST(DocReader, OverlappingNoteBodiesAreReadOnce) {
  auto doc = dozavu::formats::doc::parse(make_doc({{u"abc\r"}}, {{u"n1\r"}}, {0, 1, 2}, {0, 3, 1, 3}));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  ASSERT_EQ(doc->notes.size(), 1u);
  EXPECT_EQ(doc->notes[0].id, "fn0");
  EXPECT_EQ(dozavu::render::markdown::document_to_markdown(*doc), "[^1]\n\n[^1]: n1\n");  // references without a note render nothing
}

TEST(DocReader, FailuresAndEmptyDocuments) {
  auto enc = dozavu::formats::doc::parse(make_doc({{u"x\r"}}, {}, {}, {}, 0x0100));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().kind, ConvertError::Kind::Encrypted);

  std::string w31 = le16(0xA5EC) + std::string(29, '\0');
  auto empty = dozavu::formats::doc::parse(fixture::make_ole({{"WordDocument", w31}}));
  ASSERT_TRUE(empty.ok()) << empty.error().debug();
  EXPECT_TRUE(empty->blocks.empty() && empty->notes.empty() && empty->assets.empty());

  auto not_ole = dozavu::to_markdown_bytes("definitely not a compound file", dozavu::Format::Doc);
  ASSERT_FALSE(not_ole.ok());
  EXPECT_TRUE(not_ole.error().detail.starts_with("not an OLE2 compound file: ")) << not_ole.error().debug();
  // RTF given as a .doc goes to the RTF reader, not this one.
  auto rtf = dozavu::to_markdown_bytes("{\\rtf1 hi}", dozavu::Format::Doc);
  ASSERT_TRUE(rtf.ok());
  EXPECT_EQ(*rtf, "hi\n");
}

// A DOC written by LibreOffice from tests/dozavu/fixtures/report.html: headings from styles,
// emphasis, a numbered list, a table, Cyrillic and Japanese text and a hyperlink field.
TEST(DocReader, LibreOfficeDocument) {
  std::filesystem::path path = std::filesystem::path(DOZAVU_DOC_FIXTURES) / "lo_report.doc";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
  auto md = dozavu::to_markdown(path);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md,
            "# Quarterly report\n\n"
            "Plain text with **bold**, *italic* and ~~struck~~ words.\n\n"
            "## Items\n\n"
            "1. first\n2. second\n3. third\n\n"
            "| **Name** | **Qty** |\n| --- | --- |\n| apples | 3 |\n| pears | 5 |\n\n"
            "Привет, мир. Съешь ещё этих мягких булок.\n\n"
            "日本語のテキストです。\n\n"
            "See [the site](https://example.org/).\n");
}

// Picture marks whose character run names one Data offset share one asset; a
// location past the Data stream gives no image and no error.
TEST(DocReader, PicturesFromTheDataStream) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  std::string blip_body = std::string(16, 'U') + "\xFF" + png;
  std::string blip = le16(0x6E00) + le16(0xF01E) + le32(static_cast<uint32_t>(blip_body.size())) + blip_body;
  std::string picf = le32(static_cast<uint32_t>(68 + blip.size())) + le16(68) + std::string(62, '\0');
  std::string data = picf + blip;
  std::string at0 = le16(0x6A03) + le32(0);
  auto doc = dozavu::formats::doc::parse(make_doc({{u"a\x01\x01" u"b\x01\r"}}, {}, {}, {}, 0, at0, data));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].key, "data/pic0.png");
  EXPECT_EQ(doc->assets[0].data, png);
  auto& ins = std::get<m::block::Paragraph>(doc->blocks.at(0).v).inlines;
  size_t images = 0;
  for (auto& in : ins) images += std::holds_alternative<m::inline_::Image>(in.v);
  EXPECT_EQ(images, 3u);

  auto past = dozavu::formats::doc::parse(make_doc({{u"a\x01\r"}}, {}, {}, {}, 0, le16(0x6A03) + le32(5000), data));
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->assets.empty());
  EXPECT_EQ(dozavu::render::markdown::document_to_markdown(*past), "a\n");
}
