// The skills panel of both terminal screens: the skills under the data directory's
// config/ai/skills with their descriptions and status, in the skill manager's order.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

std::string skills_panel_text(const std::filesystem::path& data_dir);

}  // namespace cli
