// Digests of git output run in an agent's shell: a unified diff with capped hunks and
// per-file counts, and a one-line-per-commit log cut to a number of lines.
#pragma once

#include <string>
#include <string_view>

namespace zaz::cmds::git::git {

// The note closing a cut digest: a command whose output the reducer leaves whole.
inline constexpr std::string_view kFullDiffNote = "[full diff: git --no-pager diff]";

std::string compact_diff(std::string_view diff, size_t max_lines);
std::string filter_log_output(std::string_view log, size_t limit);
std::string truncate_line(std::string_view line, size_t width);

}  // namespace zaz::cmds::git::git
