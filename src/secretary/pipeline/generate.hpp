// Skill generation: the app's learnt skill folder "webapp-<id>" checkpointed in git, its
// action and input adapters authored, rolled back to the checkpoint when adapter.json no
// longer validates, SKILL.md written from the record, the skill installed, committed and
// announced; and the capability lists and closing summary of a learning run.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/webapp.hpp"

namespace secretary::pipeline {

core::Status generate_skill(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits = {});

// The text of SKILL.md for the record, the folder telling which adapter scripts exist.
std::string skill_markdown(const webapp::WebApp& app, const std::filesystem::path& dir, const std::string& boss);

// (actions text, inputs text): "- `{name}` — {description or title}\n" per entry.
std::pair<std::string, std::string> capability_lists(const webapp::WebApp& app);
// The closing message of a learning run in "fa", "zh" or English.
std::string pipeline_summary(const webapp::WebApp& app, const std::string& lang);

}  // namespace secretary::pipeline
