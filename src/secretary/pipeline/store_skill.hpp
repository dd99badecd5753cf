// A web application's published skill in the maker's add-on store: the lookup over the
// store's listing, the archive download, and its installation into the company's skills
// folder inside a git checkpoint that a failed unpack or a folder without SKILL.md rolls
// back to.
#pragma once

#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "addonstore/webapp.hpp"
#include "core/result.hpp"
#include "secretary/webapp.hpp"

namespace addonstore {

// The best listed skill for the app (score over its slugs, the first listed on a tie);
// nothing when the store is unreachable, answers badly or lists nothing that matches.
std::optional<WebappSkillMatch> find_webapp_skill(const secretary::webapp::WebApp& app);
// The archive bytes of the named skill, or "store unreachable: {}", "store http {}",
// "download failed: {}".
core::Result<std::string> download_store_archive(const std::string& name);
// Downloads and installs the named skill for the company; emits "skill.installed".
core::Status install_webapp_skill(app_state::AppState& state, const std::string& company_id, const std::string& name);

}  // namespace addonstore
