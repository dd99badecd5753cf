// The skills panel of both terminal screens: the skills of the default company as GET
// /api/skills lists them, with their descriptions and status, sorted by name.
#pragma once

#include <filesystem>
#include <string>

#include "api/state.hpp"
#include "core/json.hpp"

namespace cli {

// The panel text of an answer of GET /api/skills.
std::string skills_panel_from_json(const core::json::Json& answer);
// Asks the API's skill list and renders it.
std::string skills_panel_text(const api::ApiState& api);

}  // namespace cli
