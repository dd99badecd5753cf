// Whole-file reads and writes for the agent files under the git folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace agent_core::fsutil {

std::optional<std::string> read_file(const std::filesystem::path& p);
core::Status write_file(const std::filesystem::path& p, std::string_view bytes);

}  // namespace agent_core::fsutil
