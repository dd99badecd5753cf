// RTF, PPT, PPTX, ODP and ODT files written by LibreOffice and pandoc (made by the build's fixtures step from
// tests/dozavu/fixtures): what the readers make of real producers' output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dozavu/dozavu.hpp"
#include "dozavu/formats/formats.hpp"

namespace {
const std::string kSlidesTail =
    "| Item | Q1 | Q2 |\n| --- | --- | --- |\n| Rent | 10 each |  |\n| Staff | 5 | 6 |\n|  | 7 | 8 |\n\n"
    "> Explain the rent\n>\n> Then the staff\n\n";
const std::string kSlidesPptx =
    "## **Annual plan**\n\nTeam review\n\n<a id=\"slide-2\"></a>\n\n## **Agenda**\n\n"
    "- Goals\n\n  - Growth\n\n    - Hiring\n\n- Risks\n\nNo bullet here\n\n"
    "## **Numbers**\n\n1. First\n2. Second\n\nBetween\n\n3. Third\n\n- a) Option\n- b) Other\n\n"
    "- III. Third\n- IV. Fourth\n\n## **Budget**\n\n" + kSlidesTail +
    "## **Backup**\n\nGreen dot\n\nBack to the [agenda](#slide-2)\n";
const std::string kSlidesOdp =
    "## Annual plan\n\nTeam review\n\n## Agenda\n\n"
    "- Goals\n\n- - Growth\n\n- - - Hiring\n- Risks\n\nNo bullet here\n\n"
    "## Numbers\n\n1. First\n2. Second\n\nBetween\n\n3. Third\n\n- (a) Option\n- (b) Other\n\n"
    "- III. Third\n- IV. Fourth\n\n## Budget\n\n" + kSlidesTail +
    "## Backup\n\nGreen dot\n\nBack to the [agenda](#agenda)\n";
const std::string kOutlineOdt =
    "# 1. Introduction\n\n**All bold** except this **here.**\n\nA note[^1] and an end[^2].\n\n## 1.1. Scope\n\n"
    "1. Plan\n2. Build\n\nIn between.\n\n3. Test\n\n   A header inside\n\n4. Ship\n\n## 1.2. Terms\n\n"
    "See [the scope](#11-scope) and [the introduction](#1-introduction).\n\n# 2. Pictures\n\nDot: Green dot\n\n"
    "Box:\n\nInside the box\n\n[^1]: Foot text.\n\n[^2]: End text.\n";
}  // namespace

TEST(DozavuOfficeFiles, RealProducersConvert) {
  const std::filesystem::path dir = DOZAVU_OFFICE_DIR;
  const std::string body =
      "Plain text with **bold words** and Zo\xC3\xAB.\n\n";
  const std::string rest =
      "| Name | City |\n| --- | --- |\n| Ann | Paris |\n\nClosing[^1].\n\n[^1]: A footnote.\n";
  struct Case {
    const char* file;
    std::string markdown;
  };
  const std::vector<Case> cases = {
      // LibreOffice: outline-level heading style, \listtext bullets, a table, a footnote.
      {"lo_report.rtf", "# Report title\n\n" + body + "- First point\n- Second point\n\n" + rest},
      // pandoc writes the heading's bold as direct formatting and its bullets as literal text.
      {"pandoc_report.rtf",
       "# **Report title**\n\n" + body + "\xE2\x80\xA2 First point\n\n\xE2\x80\xA2 Second point\n\n" + rest},
      // LibreOffice keeps slide text in the drawings (text type "other"), bullets from the master,
      // and the speaker notes of the first slide right after it.
      {"lo_deck.ppt",
       "Quarterly review\n\n- Revenue up\n- Costs down\n\n> Mention the new office\n\nNext steps\n\n"
       "- Hire two engineers\n"},
      // With the deck's page layouts naming its placeholders, LibreOffice writes each title as a
      // title placeholder: titles become level-2 headings, bullets come from the master, the
      // notes follow their slide. Its binary deck keeps no numbering schemes (every list is
      // bulleted), and writes the table as one text box per cell.
      {"lo_slides.ppt",
       "## Annual plan\n\nTeam review\n\n## Agenda\n\n- Goals\n\n  - Growth\n\n    - Hiring\n\n- Risks\n\n"
       "No bullet here\n\n## Numbers\n\n- First\n- Second\n\nBetween\n\n- Third\n\n- Option\n- Other\n\n"
       "- Third\n- Fourth\n\n## Budget\n\nItem\n\nQ1\n\nQ2\n\nRent\n\n10 each\n\nStaff\n\n5\n\n6\n\n7\n\n8\n\n"
       "> Explain the rent\n>\n> Then the staff\n\n## Backup\n\nBack to the agenda\n"},
      // A chart: its title in bold over a table of the categories and one column per series. The
      // binary deck keeps it as an embedded object and the OpenDocument one as an object
      // sub-document, neither of which the readers turn into text.
      {"lo_chart.pptx",
       "Bird counts\n\n**Sightings**\n\n|  | Owls | Crows |\n| --- | --- | --- |\n| May | 4 | 9 |\n| June | 6 | 2.5 |\n"},
      {"lo_chart.ppt", "Bird counts\n"},
      {"lo_chart.odp", "Bird counts\n"},
      // pandoc puts the report on a layout whose text placeholder has no bullets, and the
      // footnote on a third slide that the reference jumps to.
      {"pandoc_report.pptx",
       "## Report title\n\nPlain text with **bold words** and Zo\xC3\xAB.\n\nFirst point\n\nSecond point\n\n"
       "| Name | City |\n| --- | --- |\n| Ann | Paris |\n\nClosing[1](#slide-3).\n\n<a id=\"slide-3\"></a>\n\n"
       "## Notes\n\n1\\. A footnote.\n"},
      // pandoc makes the table header bold.
      {"pandoc_report.odt",
       "# Report title\n\n" + body + "- First point\n- Second point\n\n| **Name** | **City** |\n| --- | --- |\n"
       "| Ann | Paris |\n\nClosing[^1].\n\n[^1]: A footnote.\n"},
      // LibreOffice writes the title style's bold on every title run, numbering in one text
      // box continues across a plain paragraph, "(a)" loses its opening parenthesis, merges
      // become covered cells, the hidden slide stays, and its link jumps to the agenda slide.
      {"lo_slides.pptx", kSlidesPptx},
      {"lo_slides.odp", kSlidesOdp},
      // Outline numbers, a bold paragraph with a span turning bold off, notes of both kinds,
      // continued numbering (LibreOffice folds the list header into the item before it),
      // internal links to a bookmark and a heading, a picture and a text box; the annotation
      // and the tracked deletion leave nothing.
      {"lo_outline.odt", kOutlineOdt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!std::filesystem::exists(dir / c.file)) {
      ASSERT_TRUE(std::string(c.file).starts_with("pandoc_")) << "LibreOffice fixtures are always made";
      continue;  // pandoc is optional
    }
    auto md = dozavu::to_markdown(dir / c.file);
    ASSERT_TRUE(md.ok()) << md.error().display();
    EXPECT_EQ(*md, c.markdown);
  }
}

// The pictures of the LibreOffice files are kept as assets, and the hidden slide is read.
TEST(DozavuOfficeFiles, PicturesBecomeAssets) {
  const std::filesystem::path dir = DOZAVU_OFFICE_DIR;
  for (const char* file : {"lo_slides.pptx", "lo_slides.odp", "lo_outline.odt", "lo_slides.ppt"}) {
    SCOPED_TRACE(file);
    std::ifstream in(dir / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto format = dozavu::formats::detect::from_bytes(ss.str());
    ASSERT_TRUE(format);
    auto doc = dozavu::formats::parse(ss.str(), *format);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    ASSERT_EQ(doc->assets.size(), 1u);
    EXPECT_EQ(doc->assets[0].media_type, "image/png");
    EXPECT_TRUE(doc->assets[0].data.starts_with("\x89PNG"));
    if (*format == dozavu::Format::Ppt) EXPECT_EQ(doc->assets[0].key, "pictures/1.png");
  }
}
