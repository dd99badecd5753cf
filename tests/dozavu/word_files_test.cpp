// DOCX, DOC, RTF and EPUB files that LibreOffice (and calibre, when installed) wrote from our flat
// sources in tests/dozavu/fixtures (the build's fixtures step): what each reader makes of one
// document, and where the formats' readers part ways on the same source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/formats.hpp"
#include "test_support.hpp"

namespace {
namespace fs = std::filesystem;
const fs::path kDir = DOZAVU_OFFICE_DIR;

std::string markdown(const char* file) {
  auto md = dozavu::to_markdown(kDir / file);
  EXPECT_TRUE(md.ok()) << file << ": " << md.error().display();
  return md.ok() ? *md : std::string();
}

// features.fodt as the DOCX reader gives it: the Title style as a heading, contents entries
// linking the headings' bookmarks, a bold paragraph style under runs that toggle bold by style
// and set it directly, a two-level numbering with 1.1. labels and a restarted list, both kinds
// of notes, an external link, the tracked insertion kept and the deletion dropped, a content
// control's text, a repeated header row over a horizontal and a vertical merge with a nested
// table, a described picture, a text box, a page break and a chart as its title and data.
const std::string kFeaturesHead = "[Birds](#birds)\n\n[Tables](#tables)\n\n# Birds\n\n";
const std::string kFeaturesLists =
    "### Plain outline level\n\n1. Watch\n\n   - 1.1. Morning\n   - 1.2. Evening\n\n2. Count\n\nAgain from one:\n\n";
const std::string kFeaturesNotes = "A foot[^1] and an end[^2]; see [the site](https://example.org/birds).\n\n";
const std::string kFeaturesDocx =
    "# Field guide\n\n" + kFeaturesHead +
    "**Bold paragraph with a bold style run and** ***direct italics*** **and** ***styled italics*****.**\n\n" +
    kFeaturesLists + "1. Restart\n\n" + kFeaturesNotes +
    "Kept added text.\n\nChoose: inside control.\n\n# Tables\n\n"
    "| Kind | Seen |  |\n| --- | --- | --- |\n| Owl | 1 | 2 |\n|  | 3 | a / b |\n\n"
    "Picture: A small green dot\n\nBox:\n\nInside the box\n\nAfter the break.\n\nChart:\n\n**Sightings**\n\n"
    "|  | Owls | Crows |\n| --- | --- | --- |\n| May | 4 | 9 |\n| June | 6 | 2.5 |\n\n"
    "[^1]: Foot body.\n\n[^2]: End body.\n";
const std::string kNotesTail = "[^1]: Foot body.\n\n[^2]: End body.\n";
}  // namespace

TEST(DozavuWordFiles, LibreOfficeDocxOfEachSource) {
  EXPECT_EQ(markdown("lo_features.docx"), kFeaturesDocx);
  // outline.fodt: outline numbers in the headings, continued numbering around a plain
  // paragraph, internal links to a bookmark and a heading; the picture has a title but no
  // description, so it leaves no text.
  EXPECT_EQ(markdown("lo_outline.docx"),
            "# 1. Introduction\n\n**All bold** except this **here.**\n\nA note[^1] and an end[^2].\n\n## 1.1. Scope\n\n"
            "1. Plan\n2. Build\n\nIn between.\n\n3. Test\n\nA header inside\n\n4. Ship\n\n## 1.2. Terms\n\n"
            "See [the scope](#11-scope) and [the introduction](#1-introduction).\n\n# 2. Pictures\n\nDot:\n\nBox:\n\n"
            "Inside the box\n\n[^1]: Foot text.\n\n[^2]: End text.\n");
  // The pictures are kept as assets under their package names.
  for (const char* file : {"lo_features.docx", "lo_outline.docx"}) {
    SCOPED_TRACE(file);
    const std::string bytes = testing_support::read_file(kDir / file);
    auto doc = dozavu::formats::parse(bytes, dozavu::Format::Docx);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    ASSERT_EQ(doc->assets.size(), 1u);
    EXPECT_EQ(doc->assets[0].key, "word/media/image1.png");
    EXPECT_TRUE(doc->assets[0].data.starts_with("\x89PNG"));
  }
}

// One source through four word-processor formats. The OpenDocument, binary Word and RTF readers
// differ from the DOCX reader where their formats or their rules do, each difference listed
// beside its case.
TEST(DozavuWordFiles, OneSourceThroughDocxOdtDocAndRtf) {
  // report.fodt: heading, emphasis, non-ASCII text, bullets, a table and a footnote agree.
  EXPECT_EQ(markdown("lo_report.rtf"), markdown("lo_report.docx"));

  // The OpenDocument text: Title is a paragraph style like any other, the picture's text is its
  // title, and the chart (an object sub-document) gives nothing.
  std::string odt = kFeaturesDocx;
  odt.erase(0, 2);
  odt.replace(odt.find("A small green dot"), 17, "Green dot");
  odt.erase(odt.find("\n\n**Sightings**"), odt.find("\n\n[^1]") - odt.find("\n\n**Sightings**"));
  EXPECT_EQ(markdown("lo_features.odt"), odt);

  // The binary Word reader knows heading levels only from outline levels and styles named
  // "heading N" (so Title is a paragraph), keeps no bookmarks (so links into the document lose
  // their targets and become text), reads revision marks as text (the deletion stays), writes a
  // nested table's paragraphs one per line, and drops text boxes and charts; a character style
  // replaces the paragraph style's bold on its run.
  EXPECT_EQ(markdown("lo_features.doc"),
            "Field guide\n\nBirds\n\nTables\n\n# Birds\n\n"
            "**Bold paragraph with a bold style run and** ***direct italics*** **and** *styled italics***.**\n\n" +
                kFeaturesLists + "1. Restart\n\n" + kFeaturesNotes +
                "Kept added gone words text.\n\nChoose: inside control.\n\n# Tables\n\n"
                "| Kind | Seen |  |\n| --- | --- | --- |\n| Owl | 1 | 2 |\n|  | 3 | a<br>b |\n\n"
                "Picture:\n\nBox:\n\nAfter the break.\n\nChart:\n\n" + kNotesTail);
  EXPECT_EQ(markdown("lo_outline.doc"),
            "# 1. Introduction\n\n**All bold** except this **here.**\n\nA note[^1] and an end[^2].\n\n## 1.1. Scope\n\n"
            "1. Plan\n2. Build\n\nIn between.\n\n3. Test\n\nA header inside\n\n4. Ship\n\n## 1.2. Terms\n\n"
            "See the scope and the introduction.\n\n# 2. Pictures\n\nDot:\n\nBox:\n\n[^1]: Foot text.\n\n[^2]: End text.\n");

  // RTF: Title is no heading, the restarted list goes on counting (LibreOffice writes it under
  // the first list's override, \ls2, with nothing that restarts it), the deletion stays, the
  // repeated header row is a body row under an empty header, the picture's description is not
  // read, the text box comes before its anchor paragraph and the chart is gone. LibreOffice
  // never closes the outer row after a nested table (no \cell or \row follows \nestrow), so the
  // row holding it is unfinished and left out.
  EXPECT_EQ(markdown("lo_features.rtf"),
            "Field guide\n\n" + kFeaturesHead +
                "**Bold paragraph with a bold style run and** ***direct italics*** **and** ***styled italics*****.**\n\n" +
                kFeaturesLists + "3. Restart\n\n" + kFeaturesNotes +
                "Kept added gone words text.\n\nChoose: inside control.\n\n# Tables\n\n"
                "|  |  |  |\n| --- | --- | --- |\n| Kind | Seen |  |\n| Owl | 1 | 2 |\n\n"
                "Picture:\n\nInside the box\n\nBox:\n\nAfter the break.\n\nChart:\n\n" + kNotesTail);
}

// Cyrillic and Japanese text: the binary Word file's text and emphasis match the DOCX. The RTF
// matches too except the Japanese bold, which LibreOffice writes as \ab (bold of the associated
// double-byte font), a control word this reader does not take.
TEST(DozavuWordFiles, CyrillicAndJapaneseInEachFormat) {
  const std::string docx =
      "# Съешь ещё этих булок\n\nМягких **французских** булок, да выпей же чаю.\n\n- Первый пункт\n- Второй пункт\n\n"
      "# 日本語の見出し\n\nこれは**太字**のテキストです。\n\n- いち\n- に\n";
  EXPECT_EQ(markdown("lo_scripts.docx"), docx);
  EXPECT_EQ(markdown("lo_scripts.doc"), docx);
  std::string rtf = docx;
  rtf.replace(rtf.find("**太字**"), std::string("**太字**").size(), "太字");
  EXPECT_EQ(markdown("lo_scripts.rtf"), rtf);
}

// The pictures of LibreOffice's binary Word files come from BLIPs in the Data stream, named by
// their offset there; the RTF keeps the PNG and the chart's replacement picture.
TEST(DozavuWordFiles, PicturesOfBinaryWordAndRtf) {
  struct Case {
    const char* file;
    dozavu::Format format;
    std::vector<std::string> key_prefixes;
  };
  const std::vector<Case> cases = {
      {"lo_outline.doc", dozavu::Format::Doc, {"data/pic"}},
      {"lo_features.doc", dozavu::Format::Doc, {"data/pic"}},
      {"lo_features.rtf", dozavu::Format::Rtf, {"pict/0.png", "pict/1.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto doc = dozavu::formats::parse(testing_support::read_file(kDir / c.file), c.format);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    ASSERT_EQ(doc->assets.size(), c.key_prefixes.size());
    for (size_t i = 0; i < c.key_prefixes.size(); ++i) {
      EXPECT_TRUE(doc->assets[i].key.starts_with(c.key_prefixes[i])) << doc->assets[i].key;
      EXPECT_TRUE(doc->assets[i].key.ends_with(".png")) << doc->assets[i].key;
      EXPECT_EQ(doc->assets[i].media_type, "image/png");
      EXPECT_TRUE(doc->assets[i].data.starts_with("\x89PNG"));
    }
  }
}

// A binary Word file named .docx converts by its content; handed to the DOCX reader as DOCX it
// is not a package.
TEST(DozavuWordFiles, BinaryWordNamedDocx) {
  const std::string bytes = testing_support::read_file(kDir / "lo_outline.doc");
  ASSERT_FALSE(bytes.empty());
  auto dir = fs::temp_directory_path() / ("dozavu-named-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "outline.docx", std::ios::binary) << bytes;
  auto md = dozavu::to_markdown(dir / "outline.docx");
  fs::remove_all(dir);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md, markdown("lo_outline.doc"));
  auto as_docx = dozavu::formats::parse(bytes, dozavu::Format::Docx);
  ASSERT_FALSE(as_docx.ok());
  EXPECT_EQ(as_docx.error().display(),
            "malformed document: OLE compound document where an OOXML package was expected (legacy binary format?)");
}

// EPUBs: LibreOffice writes headings and links as styled spans (so they come out as text, its
// bold through a CSS class), its notes as anchored back-links, and its picture without alt
// text; calibre keeps the book's headings, the link between its two chapter files, the CSS
// classes that make emphasis and one copy of the picture shown twice.
TEST(DozavuWordFiles, EpubsOfLibreOfficeAndCalibre) {
  const std::string note1 = "oebps-sections-section0001-xhtml-", note = "<a id=\"" + note1;
  EXPECT_EQ(markdown("lo_outline.epub"),
            "# Unknown Title\n\nIntroduction\n\n**All bold** except this **here.**\n\nA note" + note +
                "calledf1\"></a>[1](#" + note1 + "dataf1) and an end" + note + "calledf2\"></a>[i](#" + note1 +
                "dataf2).\n\nScope\n\nPlan\n\nBuild\n\nIn between.\n\nTest\n\nA header inside\n\nShip\n\nTerms\n\n"
                "See the scope and the introduction.\n\n" + note + "dataf1\"></a>\n\n[1](#" + note1 +
                "calledf1)Foot text.\n\n" + note + "dataf2\"></a>\n\n[i](#" + note1 +
                "calledf2)End text.\n\nPictures\n\nDot: OEBPS/images/image0001.png\n\nInside the box\n\nBox:\n");
  if (!fs::exists(kDir / "calibre_book.epub")) GTEST_SKIP() << "calibre (ebook-convert) is not installed";
  EXPECT_EQ(markdown("calibre_book.epub"),
            "# Birds of the Coast\n\n# Gulls\n\nGulls are **loud** and *curious*.\n\nGreen dot\n\n# Terns\n\n"
            "Terns dive. Compare with [the gulls](#gulls).\n\nGreen dot again\n");
  auto doc = dozavu::formats::parse(testing_support::read_file(kDir / "calibre_book.epub"), dozavu::Format::Epub);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  ASSERT_EQ(doc->assets.size(), 1u);
  EXPECT_EQ(doc->assets[0].key, "dot.png");
}
