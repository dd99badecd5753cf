// File helpers of skill installation: copying a skill folder, the dependencies a SKILL.md
// names and the setup document generated from them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace skills::util {

// Copies `from` into `to` recursively, every folder named "env" left out; stops at the
// first file-system error.
core::Status copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);
// The words of the fenced blocks under "## Dependencies", in order of first appearance.
std::vector<std::string> extract_dependencies(std::string_view skill_md);
// The text of setup.md for a SKILL.md text.
std::string setup_md_text(std::string_view skill_md);
// Writes setup.md in the folder from its SKILL.md; nothing without a readable SKILL.md.
void generate_setup_md(const std::filesystem::path& dir);

}  // namespace skills::util
