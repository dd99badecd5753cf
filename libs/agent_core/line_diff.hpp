// Line diff of two byte strings: histogram algorithm, indentation heuristic for sliding
// changed runs, zero-context hunks. Lines end after each "\n"; a last line without one counts.
#pragma once

#include <string_view>
#include <vector>

#include "agent_core/types.hpp"

namespace agent_core::line_diff {

// Every maximal run of changed lines as one hunk, in file order. An empty side's start is
// the number of the line that follows the gap (never 0).
std::vector<types::HunkHeader> diff_hunks(std::string_view old_text, std::string_view new_text);

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace agent_core::line_diff
