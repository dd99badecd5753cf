// The skills panel both terminal screens show, read through GET /api/skills: the empty text,
// then one row per skill with its description, stored status and error, and the folder.
#include <gtest/gtest.h>

#include "api/state.hpp"
#include "app_state/app_state.hpp"
#include "cli/skills_panel.hpp"
#include "test_support.hpp"

namespace {

class CliSkillsPanel : public testing_support::DataDirTest {};

TEST_F(CliSkillsPanel, ListsTheSkillsOfTheApi) {
  auto api = api::ApiState::make(app_state::AppState::new_in_dir(dir()));
  EXPECT_EQ(cli::skills_panel_text(api), "No skills installed yet — add a skill under ~/.tolvane/ai/skills.");

  const auto skills = dir() / "config" / "ai" / "skills";
  testing_support::write_file(skills / "pdf-tools" / "SKILL.md",
                              "---\nname: pdf-tools\ndescription: Split and merge PDF files\n---\nUse it.\n");
  testing_support::write_file(skills / "broken" / "SKILL.md", "---\nname: broken\ndescription: Fails\n---\nB\n");
  testing_support::write_file(
      skills / "state.json",
      R"({"pdf-tools":{"status":"installed","error":null,"port":0,"setup_done":true,"updated_at":""},)"
      R"("broken":{"status":"error","error":"Setup agent timed out.","port":0,"setup_done":false,"updated_at":""}})");
  // A folder added by hand shows at the next look, without a restart.
  EXPECT_EQ(cli::skills_panel_text(api),
            "Skills (2):\n  broken  Fails  [error]  Setup agent timed out.\n  pdf-tools  Split and merge PDF files  "
            "[installed]\nFolder: " + skills.string());
  EXPECT_EQ(cli::skills_panel_from_json(core::json::Json::object()), "The skill list could not be read.");
}

}  // namespace
