/*
 * Checks that a file's format is found from its bytes alone. Small packages and compound files are
 * built in memory, with helpers that write the relationships, content types and manifest parts,
 * and go to Format::from_bytes; name_of turns the result into text, so that "no format" can stand
 * in a table of cases like any other answer. One test goes through to_markdown_bytes to show that
 * the detected format picks the converter. The last two read files made by real programs, where a
 * missing file fails the test unless its maker is optional.
 */
#include <gtest/gtest.h>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/formats.hpp"
#include "zip_builder.hpp"

using namespace dozavu;

namespace {
// Stops inside the open Target attribute; rels_to() adds the target and closes the attribute, the
// element and the part.
const std::string kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    "officeDocument\" Target=\"";
std::string rels_to(const std::string& target) { return kRels + target + "\"/></Relationships>"; }
std::string types(const std::string& inner) {
  return "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">" + inner + "</Types>";
}
// The entry for "/" carries the package's own type and comes second on purpose of the check: a
// reader that takes the first media type would get text/xml from content.xml.
std::string manifest(const std::string& media) {
  return "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">"
         "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
         "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"" + media + "\"/></manifest:manifest>";
}
std::string name_of(std::optional<Format> f) { return f ? std::string(f->name()) : "unknown"; }
}  // namespace

// The cases fix which evidence counts before which. A declared mimetype beats part names. With a
// root relationship, the type of its target is looked up in the overrides and then the defaults,
// both without regard to case, and after that come the target's root namespace and its folder.
// Part names such as xl/workbook.bin decide only when there is no relationship to follow, so a
// target with an unrelated root stays unknown even beside word/document.xml.
TEST(Sniffing, PackagesAndCompoundFiles) {
  struct Case { std::string what, bytes, expect; };
  // The five-byte marker starts at offset 1020 and its last byte is at 1024, one past the first
  // 1024 bytes. It must lie wholly within them, as the marker at 700 does.
  std::string pdf_late = std::string(1020, ' ') + "%PDF-1.4";
  // Zip entry names are stored uncompressed near the start of the file, so a name that begins with
  // %PDF- is found by the PDF check, which wins over the zip. The RTF marker is case-sensitive,
  // whereas the WORDDOCUMENT stream matches in upper case.
  std::vector<Case> cases = {
      {"pdf at 700", std::string(700, 'x') + "%PDF-1.7", "Pdf"},
      {"pdf ending past 1024", pdf_late, "unknown"},
      {"pdf in a zip name", fixture::make_zip({{"%PDF-.txt", "x"}}), "Pdf"},
      {"rtf", "{\\rtf1 hi}", "Rtf"},
      {"upper rtf", "{\\RTF1 hi}", "unknown"},
      {"4-byte PK", std::string("PK\x03\x04", 4), "unknown"},
      {"ole WORDDOCUMENT", fixture::make_ole({{"WORDDOCUMENT", "x"}}), "Doc"},
      {"ole workbook", fixture::make_ole({{"Workbook", "x"}}), "Spreadsheet"},
      {"ole ppt", fixture::make_ole({{"Current User", "x"}, {"PowerPoint Document", "x"}}), "Ppt"},
      {"ole encrypted", fixture::make_ole({{"EncryptionInfo", "x"}, {"EncryptedPackage", "x"}}), "unknown"},
      {"odt template", fixture::make_zip({{"mimetype", "application/vnd.oasis.opendocument.text-template\n"}}), "Odt"},
      {"graphics wins over word part",
       fixture::make_zip({{"mimetype", "application/vnd.oasis.opendocument.graphics"}, {"word/document.xml", "<x/>"}}),
       "unknown"},
      {"override with upper-case WORD",
       fixture::make_zip({{"_rels/.rels", rels_to("word/document.xml")},
                          {"[Content_Types].xml",
                           types("<Override PartName=\"/WORD/document.xml\" ContentType=\"application/"
                                 "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>")}}),
       "Docx"},
      {"default by extension",
       fixture::make_zip({{"_rels/.rels", rels_to("/main/book.xml")},
                          {"[Content_Types].xml", types("<Default Extension=\"XML\" ContentType=\"application/"
                                                        "vnd.ms-excel.main+xml\"/>")}}),
       "Spreadsheet"},
      {"root namespace decides",
       fixture::make_zip({{"_rels/.rels", rels_to("other/main.xml")},
                          {"other/main.xml",
                           "<p:presentation xmlns:p=\"http://purl.oclc.org/ooxml/presentationml/main\"/>"}}),
       "Pptx"},
      {"unrelated root: no fallback to part names",
       fixture::make_zip({{"_rels/.rels", rels_to("other/main.xml")},
                          {"other/main.xml", "<x xmlns=\"urn:x\"/>"},
                          {"word/document.xml", "<x/>"}}),
       "unknown"},
      {"prefix decides", fixture::make_zip({{"_rels/.rels", rels_to("ppt/p.xml")}}), "Pptx"},
      {"no rels, workbook.bin", fixture::make_zip({{"xl/workbook.bin", "x"}}), "Spreadsheet"},
      {"manifest media type", fixture::make_zip({{"META-INF/manifest.xml", manifest("application/vnd.oasis.opendocument.presentation")}}), "Odp"},
      {"epub without mimetype", fixture::make_zip({{"META-INF/container.xml", "<container/>"}}), "Epub"},
      {"plain zip", fixture::make_zip({{"a.txt", "x"}}), "unknown"},
  };
  for (auto& c : cases) EXPECT_EQ(name_of(Format::from_bytes(c.bytes)), c.expect) << c.what;
}

TEST(Sniffing, ContentBeatsTheExtensionAtTheEntry) {
  // The part name alone makes this a Docx, and its root is no Word document. The error from the
  // Docx reader, which names the part, proves that this converter was chosen.
  auto docx = fixture::make_zip({{"word/document.xml", "<w/>"}});
  auto r = to_markdown_bytes(docx, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "malformed document (word/document.xml): no document body");
}

#include <filesystem>
#include <fstream>

TEST(Sniffing, FilesMadeByLibreOfficeAndPandoc) {
  const std::filesystem::path dir = DOZAVU_CONVERTED_DIR;
  struct Case { std::string file, expect; bool optional; };
  std::vector<Case> cases = {
      {"lo_sheet.xlsx.bin", "Spreadsheet", false}, {"lo_sheet.ods.bin", "Ods", false},
      {"lo_sheet.xls.bin", "Spreadsheet", false},  {"pandoc.docx.bin", "Docx", true},
      {"pandoc.odt.bin", "Odt", true},             {"pandoc.epub.bin", "Epub", true},
  };
  for (auto& c : cases) {
    // Only absence is excused: an optional file that exists is checked like the rest.
    if (c.optional && !std::filesystem::exists(dir / c.file)) continue;  // pandoc not installed
    std::ifstream in(dir / c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(name_of(Format::from_bytes(bytes)), c.expect) << c.file;
  }
}

// The text, presentation and PDF files the test build makes with LibreOffice's writer and
// impress (and pandoc), read without their names: the bytes alone decide.
TEST(Sniffing, WriterImpressAndPdfFilesWithoutTheirNames) {
  // The formats within a family are the hard part here: .doc, .ppt and .xls are all compound
  // files, and the Office, OpenDocument and EPUB files are all zips, so the first bytes cannot
  // tell them apart.
  const std::filesystem::path office = DOZAVU_OFFICE_DIR, docs = DOZAVU_DOC_FIXTURES, pdfs = DOZAVU_PDF_FIXTURES;
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {office / "lo_outline.odt", "Odt"},   {office / "lo_slides.odp", "Odp"},
      {office / "lo_slides.pptx", "Pptx"},  {office / "lo_deck.ppt", "Ppt"},
      {office / "lo_report.rtf", "Rtf"},    {office / "pandoc_report.pptx", "Pptx"},
      {office / "pandoc_report.odt", "Odt"}, {docs / "lo_report.doc", "Doc"},
      {pdfs / "lo_report.pdf", "Pdf"},       {office / "lo_features.docx", "Docx"},
      {office / "lo_features.doc", "Doc"},   {office / "lo_outline.epub", "Epub"},
      {office / "lo_slides.ppt", "Ppt"},     {office / "lo_workbook.xlsx", "Spreadsheet"},
      {office / "gnumeric_workbook.xls", "Spreadsheet"}, {office / "lo_workbook.ods", "Ods"},
      {pdfs / "img2pdf_scan.pdf", "Pdf"},
  };
  for (const auto& [file, expect] : cases) {
    // pandoc and img2pdf are optional; LibreOffice's and gnumeric's files are always made.
    const std::string name = file.filename().string();
    if ((name.starts_with("pandoc_") || name.starts_with("img2pdf_")) && !std::filesystem::exists(file)) continue;
    std::ifstream in(file, std::ios::binary);
    // Stops the whole test at the first required file that cannot be opened, so the files after it
    // are not checked in that run.
    ASSERT_TRUE(in) << file;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the contents are passed on; the path serves for the failure message.
    EXPECT_EQ(name_of(Format::from_bytes(bytes)), expect) << file;
  }
}
