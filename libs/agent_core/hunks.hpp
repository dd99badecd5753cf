// Splices selected hunks of a change into the old version of a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_core/types.hpp"
#include "core/result.hpp"

namespace agent_core::hunks {

core::Result<std::string> apply_hunks(std::string_view old_text, std::string_view new_text,
                                      const std::vector<types::HunkHeader>& hunks);

}  // namespace agent_core::hunks
