// PDF to Markdown through the real extractor child (the tolvane executable in its extractor
// mode with the Poppler module), on PDFs LibreOffice wrote from our HTML source and on small
// PDFs written by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/pdf/pdf.hpp"
#include "log_capture.hpp"
#include "pdf_builder.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pdf = dozavu::formats::pdf;
using Kind = dozavu::ConvertError::Kind;
using pdf_builder::Line;

class Pdf : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf::set_extractor_program(TOLVANE_BINARY);
    pdf::set_child_limits({});
  }
  void TearDown() override {
    pdf::set_child_limits({});
    pdf::set_extractor_program({});
  }

  static std::string fixture(const std::string& name) {
    const fs::path p = fs::path(DOZAVU_PDF_FIXTURES) / name;
    if (!fs::exists(p)) return {};
    return testing_support::read_file(p);
  }
};

TEST_F(Pdf, LibreOfficeReportGivesHeadingsTableListAndParagraphs) {
  const std::string bytes = fixture("lo_report.pdf");
  if (bytes.empty()) GTEST_SKIP() << "LibreOffice is not installed";
  auto md = pdf::to_markdown(bytes);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md,
            "# Quarterly report\n\n"
            "Sales grew in every region this quarter, led by the northern stores.\n\n"
            "## Regional figures\n\n"
            "| Region | Units | Revenue |\n"
            "| --- | --- | --- |\n"
            "| North | 1200 | 48000 |\n"
            "| South | 800 | 31000 |\n"
            "| West | 450 | 17500 |\n\n"
            "## Next steps\n\n"
            "- Open two stores in the west\n"
            "- Review the pricing of spare parts\n\n"
            "## Notes\n\n"
            "The western stores opened late in the quarter, so their figures cover only six weeks of trading. "
            "Next quarter will show a full season, and the planning team expects the western region to reach the "
            "level of the southern one before the end of the year.\n\n"
            // Centred headings over left-aligned cells, a wrapped cell beside a vertically centred one.
            "| Risk | Response |\n"
            "| --- | --- |\n"
            "| Supply | Two new suppliers for spare parts were signed, and the stock of the most requested parts now "
            "lasts for eight weeks instead of three. |\n"
            "| Staff | Hiring for the west is complete. |\n\n"
            "1. Confirm the budget\n"
            "2. Publish the plan\n\n"
            "Prepared by the planning team.\n");
  // The converter's byte-level entry hands PDF bytes to the same extractor, unchanged.
  auto via_bytes = dozavu::to_markdown_bytes(bytes, std::nullopt);
  ASSERT_TRUE(via_bytes.ok()) << via_bytes.error().display();
  EXPECT_EQ(*via_bytes, *md);
}

// img2pdf's two scanned pages are refused with their kind and count; qpdf's merge of the report
// and those pages converts the report's text and warns about the two pictures.
// Right-to-left text comes out in reading order. LibreOffice places the glyphs of Arabic and
// Hebrew words right to left, so the page's boxes hold them backwards; pdftotext (poppler-
// utils) on the same file is the reference for the lines in one direction. For the line that
// mixes English with Hebrew and Arabic, pdftotext orders the line as a right-to-left one with
// embedding marks; the reading order is the English sentence's.
TEST_F(Pdf, RightToLeftLinesReadInLogicalOrder) {
  const std::string bytes = fixture("lo_bidi.pdf");
  if (bytes.empty()) GTEST_SKIP() << "LibreOffice is not installed";
  auto md = dozavu::to_markdown_bytes(bytes, dozavu::Format::Pdf);
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md,
            "مرحبا بالعالم\n\nשלום עולם\n\nThe word שלום means peace and مرحبا means hello.\n\n"
            "الطلب رقم 2024 جاهز\n\nיש לנו 15 ספרים ו-3 מחברות\n\nPlain English closes the file.\n");

  core::process::Options opts;
  opts.argv = {"pdftotext", (fs::path(DOZAVU_PDF_FIXTURES) / "lo_bidi.pdf").string(), "-"};
  auto ran = core::process::run(opts);
  if (!ran || ran->status.code != 0) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  // pdftotext's lines without its directional marks and spaces (it leaves out the space
  // between a number and the right-to-left word after it), and ours the same way.
  std::vector<std::string> reference;
  std::string line;
  for (size_t i = 0; i <= ran->out.size(); ++i) {
    if (i == ran->out.size() || ran->out[i] == '\n') {
      std::string clean;
      for (size_t k = 0; k < line.size(); ++k) {
        // U+200E, U+200F and U+202A..U+202E are three bytes: E2 80 8E/8F/AA..AE.
        if (k + 2 < line.size() && line.compare(k, 2, "\xE2\x80") == 0) {
          const auto c = static_cast<unsigned char>(line[k + 2]);
          if (c == 0x8E || c == 0x8F || (c >= 0xAA && c <= 0xAE)) {
            k += 2;
            continue;
          }
        }
        if (line[k] != ' ') clean += line[k];
      }
      if (!clean.empty()) reference.push_back(clean);
      line.clear();
    } else {
      line += ran->out[i];
    }
  }
  std::string ours = *md;
  std::erase(ours, ' ');
  for (const char* same : {"مرحبابالعالم", "שלוםעולם", "الطلبرقم2024جاهز"}) {
    EXPECT_NE(std::find(reference.begin(), reference.end(), same), reference.end()) << same << " from pdftotext";
    EXPECT_NE(ours.find(std::string(same) + "\n"), std::string::npos) << same;
  }
}

TEST_F(Pdf, ScansOfImg2pdfAndAMergeOfQpdf) {
  const std::string scan = fixture("img2pdf_scan.pdf"), mixed = fixture("qpdf_mixed.pdf");
  if (scan.empty() || mixed.empty()) GTEST_SKIP() << "img2pdf or qpdf is not installed";
  {
    LogCapture log;
    auto md = pdf::to_markdown(scan);
    ASSERT_FALSE(md.ok());
    EXPECT_EQ(md.error().kind, Kind::Unsupported);
    EXPECT_EQ(md.error().detail, "PDF has no extractable text (Scanned, 2 pages): OCR is required");
    EXPECT_EQ(log.lines, std::vector<std::string>{"WARN dozavu::formats::pdf: 2 of 2 pages need OCR and were not extracted"});
  }
  LogCapture log;
  auto md = pdf::to_markdown(mixed);
  ASSERT_TRUE(md.ok()) << md.error().display();
  auto report = pdf::to_markdown(fixture("lo_report.pdf"));
  ASSERT_TRUE(report.ok()) << report.error().display();
  EXPECT_EQ(*md, *report);
  EXPECT_EQ(log.lines, std::vector<std::string>{"WARN dozavu::formats::pdf: 2 of 3 pages need OCR and were not extracted"});
}

TEST_F(Pdf, TextPicturesAndFontsDecideTheOutcome) {
  using pdf_builder::picture_page;
  using pdf_builder::text_page;
  pdf_builder::PageContent garbled = text_page({{12, "Quarterly figures are attached below"}});
  garbled.private_font = true;
  struct Case {
    const char* name;
    std::vector<pdf_builder::PageContent> pages;
    std::string markdown;  // the whole text, or
    std::string contains;  // a part of it
    std::string refusal;   // or the refusal
    std::vector<std::string> warnings;
  };
  std::vector<Line> columns = {{18, "Field notes from the northern and the southern stations"}};
  for (int i = 1; i <= 8; ++i) {
    columns.push_back({10, "north station reading " + std::to_string(i) + " was steady"});
    columns.push_back({10, "south station reading " + std::to_string(i) + " was rising", 320, true});
  }
  std::string north = "north station reading 1 was steady", south = "south station reading 1 was rising";
  for (int i = 2; i <= 8; ++i) {
    north += " north station reading " + std::to_string(i) + " was steady";
    south += " south station reading " + std::to_string(i) + " was rising";
  }
  // Columns closer than a wide gap, and a table that goes on at the top of the next page.
  auto stock_rows = [](std::vector<std::vector<std::string>> rows, std::vector<Line> into) {
    for (const auto& r : rows) {
      into.push_back({10, r[0]});
      into.push_back({10, r[1], 97, true});
      into.push_back({10, r[2], 124, true});
    }
    return into;
  };
  const auto stock1 = stock_rows({{"Item", "Units", "Value"}, {"bolts", "1200", "480"}, {"nails", "3500", "35"}},
                                 {{16, "Stock"}});
  const auto stock2 = stock_rows({{"pins", "3", "9"}, {"rivets", "40", "200"}, {"clips", "5", "15"}}, {});
  const std::vector<Case> cases = {
      {"narrow table across two pages",
       {text_page(stock1), text_page(stock2)},
       "# Stock\n\n| Item | Units | Value |\n| --- | --- | --- |\n| bolts | 1200 | 480 |\n| nails | 3500 | 35 |\n"
       "| pins | 3 | 9 |\n| rivets | 40 | 200 |\n| clips | 5 | 15 |\n",
       "",
       "",
       {}},
      {"two text columns read one after the other",
       {text_page(columns)},
       "# Field notes from the northern and the southern stations\n\n" + north + "\n\n" + south + "\n",
       "",
       "",
       {}},
      {"headings by size, escaped paragraph start",
       {text_page({{20, "Plan"}, {11, "# not a heading [x]"}, {15, "Costs"}, {11, "Fuel and_parts"}})},
       "# Plan\n\n\\# not a heading \\[x\\]\n\n## Costs\n\nFuel and\\_parts\n",
       "",
       "",
       {}},
      {"two of five pages are pictures",
       {text_page({{12, "one"}}), picture_page(), text_page({{12, "three"}}), picture_page(),
        text_page({{12, "five"}})},
       "one\n\nthree\n\nfive\n",
       "",
       "",
       {"WARN dozavu::formats::pdf: 2 of 5 pages need OCR and were not extracted"}},
      {"scanned pages only",
       {picture_page(), picture_page(), picture_page(), picture_page()},
       "",
       "",
       "PDF has no extractable text (Scanned, 4 pages): OCR is required",
       {"WARN dozavu::formats::pdf: 4 of 4 pages need OCR and were not extracted"}},
      {"small pictures without text",
       {pdf_builder::drawing_page(), pdf_builder::drawing_page()},
       "",
       "",
       "PDF has no extractable text (ImageBased, 2 pages): OCR is required",
       {"WARN dozavu::formats::pdf: 2 of 2 pages need OCR and were not extracted"}},
      {"a blank page is not a scan",
       {text_page({})},
       "",
       "",
       "PDF has no extractable text (TextBased, 1 pages): OCR is required",
       {}},
      {"codes mapped to private-use characters",
       {garbled},
       "",
       "\xEE\x81\x91",  // "Q" read as U+E051
       "",
       {"WARN dozavu::formats::pdf: broken font encodings detected; extracted text may be garbled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto md = pdf::to_markdown(pdf_builder::document(c.pages));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(md.ok());
      EXPECT_EQ(md.error().kind, Kind::Unsupported);
      EXPECT_EQ(md.error().detail, c.refusal);
    } else {
      ASSERT_TRUE(md.ok()) << md.error().display();
      if (!c.markdown.empty()) EXPECT_EQ(*md, c.markdown);
      EXPECT_NE(md->find(c.contains), std::string::npos) << *md;
    }
    EXPECT_EQ(log.lines, c.warnings);
  }
}

TEST_F(Pdf, ErrorsOfTheExtractor) {
  const std::string report = fixture("lo_report.pdf");
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string detail_start;
  };
  std::vector<Case> cases = {
      {"not a PDF", "hello, this is plain text", Kind::Malformed, "not a PDF: "},
      {"only a header", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<", Kind::Malformed, "invalid PDF structure"},
  };
  if (!report.empty())
    cases.push_back({"truncated halfway", report.substr(0, report.size() / 2), Kind::Malformed, "invalid PDF structure"});
  const std::string locked = fixture("lo_report_locked.pdf");
  if (!locked.empty()) cases.push_back({"encrypted with a user password", locked, Kind::Encrypted, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = pdf::to_markdown(c.bytes);
    ASSERT_FALSE(md.ok());
    EXPECT_EQ(md.error().kind, c.kind);
    EXPECT_TRUE(md.error().detail.starts_with(c.detail_start)) << md.error().detail;
  }
}

// A program that has not named an extractor never starts itself as one.
TEST_F(Pdf, WithoutAnExtractorProgramConversionIsUnavailable) {
  pdf::set_extractor_program({});
  auto md = pdf::to_markdown(pdf_builder::document({pdf_builder::text_page({{12, "text"}})}));
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().display(), "unsupported input: PDF conversion is unavailable: this program has no PDF extractor");
}

// An installation without the module beside the executable cannot convert PDF, and says why.
TEST_F(Pdf, WithoutItsModuleTheExtractorSaysConversionIsUnavailable) {
  auto dir = core::TempDir::create("tolvane-pdf-nomodule");
  ASSERT_TRUE(dir.ok());
  const fs::path exe = dir->path() / "tolvane";
  fs::copy_file(TOLVANE_BINARY, exe);
  pdf::set_extractor_program(exe);
  auto md = pdf::to_markdown(pdf_builder::document({pdf_builder::text_page({{12, "text"}})}));
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().kind, Kind::Unsupported);
  EXPECT_TRUE(md.error().detail.starts_with("PDF conversion is unavailable: the module " +
                                            (dir->path() / "libtolvane-pdf.so").string() + " cannot be loaded ("))
      << md.error().detail;
}

// Many pages of text cost the child far more than one second of CPU; the lowered limits end
// it, and this process goes on converting.
TEST_F(Pdf, ChildLimitsEndAHostileDocumentAsMalformed) {
  std::vector<pdf_builder::PageContent> pages;
  std::vector<Line> lines;
  for (int i = 0; i < 40; ++i) lines.push_back({10, "column " + std::to_string(i) + " words words words words words"});
  for (int i = 0; i < 20000; ++i) pages.push_back(pdf_builder::text_page(lines));
  const std::string hostile = pdf_builder::document(pages);

  pdf::ChildLimits cpu;
  cpu.cpu = std::chrono::seconds(1);
  pdf::set_child_limits(cpu);
  auto md = pdf::to_markdown(hostile);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().kind, Kind::Malformed);
  EXPECT_EQ(md.error().detail, "the PDF extractor exceeded its CPU time limit of 1 s");

  pdf::ChildLimits memory;
  memory.memory_bytes = 1u << 20;
  pdf::set_child_limits(memory);
  md = pdf::to_markdown(hostile);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().kind, Kind::Malformed);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator ends the process itself (with the sanitizer's exit code) when a
  // mapping is refused, before any bad_alloc reaches the extractor.
  EXPECT_TRUE(md.error().detail.starts_with("the PDF extractor failed (exit code ")) << md.error().detail;
#else
  EXPECT_EQ(md.error().detail, "the PDF extractor exceeded its memory limit of 1 MiB");
#endif

  pdf::ChildLimits wall;
  wall.wall = std::chrono::milliseconds(300);
  pdf::set_child_limits(wall);
  md = pdf::to_markdown(hostile);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().detail, "the PDF extractor did not finish within 300 ms and was stopped");

  pdf::set_child_limits({});
  md = pdf::to_markdown(pdf_builder::document({pdf_builder::text_page({{12, "still here"}})}));
  ASSERT_TRUE(md.ok()) << md.error().display();
  EXPECT_EQ(*md, "still here\n");
}

}  // namespace
