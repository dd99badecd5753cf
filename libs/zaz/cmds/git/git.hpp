// Digests of git output run in an agent's shell: a unified diff with capped hunks and
// per-file counts, and a one-line-per-commit log cut to a number of lines.
#pragma once

#include <string>
#include <string_view>

namespace zaz::cmds::git::git {

// The command a cut digest's closing note names when the caller does not give one: git with
// an option before "diff", so the reducer leaves its output whole.
inline constexpr std::string_view kFullDiffCommand = "git --no-pager diff";

// The diff's digest. A cut digest ends with "[full diff: <full_command>]", the command that
// shows the same diff whole.
std::string compact_diff(std::string_view diff, size_t max_lines, std::string_view full_command = kFullDiffCommand);
std::string filter_log_output(std::string_view log, size_t limit);
std::string truncate_line(std::string_view line, size_t width);

}  // namespace zaz::cmds::git::git
