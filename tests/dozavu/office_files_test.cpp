// RTF and PPT files written by LibreOffice and pandoc (made by the build's fixtures step from
// tests/dozavu/fixtures): what the readers make of real producers' output.
#include <gtest/gtest.h>

#include <filesystem>

#include "dozavu/dozavu.hpp"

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!std::filesystem::exists(dir / c.file)) {
      ASSERT_STREQ(c.file, "pandoc_report.rtf") << "LibreOffice fixtures are always made";
      continue;  // pandoc is optional
    }
    auto md = dozavu::to_markdown(dir / c.file);
    ASSERT_TRUE(md.ok()) << md.error().display();
    EXPECT_EQ(*md, c.markdown);
  }
}
