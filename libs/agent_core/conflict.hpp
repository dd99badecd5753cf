// The marks of a conflicted commit's message: the "[conflict] " prefix and the
// "Stackloom-Conflict" trailer header.
#pragma once

#include <string>
#include <string_view>

namespace agent_core::conflict {

// The 524-byte header text, "\n" line ends, no line end after its last line.
extern const std::string_view kHeader;

std::string add_conflict_markers(std::string_view message);
std::string strip_conflict_markers(std::string_view message);
bool message_is_conflicted(std::string_view message);
std::string_view line_ending_for(std::string_view message);
void push_with_line_endings(std::string& buffer, std::string_view line_end);

}  // namespace agent_core::conflict
