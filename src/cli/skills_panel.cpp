#include "cli/skills_panel.hpp"

#include "skills/manager.hpp"

namespace cli {

std::string skills_panel_text(const std::filesystem::path& data_dir) {
  auto manager = skills::SkillManager::new_with_dir(data_dir / "config" / "ai" / "skills");
  const auto skills = manager->snapshot();
  if (skills.empty()) return "No skills installed yet — add a skill under ~/.tolvane/ai/skills.";
  std::string rows;
  for (const auto& s : skills) {
    if (!rows.empty()) rows += '\n';
    rows += "  " + s.name + "  " + s.description + "  [" + s.state.status + "]";
  }
  return "Skills (" + std::to_string(skills.size()) + "):\n" + rows;
}

}  // namespace cli
