// The skills panel both terminal screens show: the empty text, then one row per skill with
// its description and stored status.
#include <gtest/gtest.h>

#include "cli/skills_panel.hpp"
#include "core/tempfile.hpp"
#include "test_support.hpp"

namespace {

TEST(CliSkillsPanel, ListsTheSkillsOfTheDataDirectory) {
  auto dir = core::TempDir::create("tv-skills-panel");
  ASSERT_TRUE(dir.ok());
  const auto data = dir->path();
  EXPECT_EQ(cli::skills_panel_text(data), "No skills installed yet — add a skill under ~/.tolvane/ai/skills.");

  const auto skills = data / "config" / "ai" / "skills";
  testing_support::write_file(skills / "pdf-tools" / "SKILL.md",
                              "---\nname: pdf-tools\ndescription: Split and merge PDF files\n---\nUse it.\n");
  testing_support::write_file(skills / "state.json",
                              R"({"pdf-tools":{"status":"installed","error":null,"port":0,"setup_done":true,"updated_at":""}})");
  const std::string text = cli::skills_panel_text(data);
  EXPECT_EQ(text.rfind("Skills (1):\n  pdf-tools  Split and merge PDF files  [", 0), 0u) << text;
  EXPECT_NE(text.find("[installed]"), std::string::npos) << text;
}

}  // namespace
