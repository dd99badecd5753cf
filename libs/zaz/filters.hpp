// Declarative filter files: reading their command patterns, and the process-wide set of
// patterns that widens the commands the rewriter takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace re2 { class RE2; }

namespace zaz::filters {

// The match_command of every filter, in filter-name order; empty for any fault in the file.
std::vector<std::string> match_patterns_in(std::string_view text);

// The filter file compiled into the program.
std::string_view builtin_filters_text();

// The patterns of the admitted project and user files and the built-in ones, in that order.
std::vector<std::string> collect_patterns();

// True when some admitted pattern matches somewhere in `command`; the set is built on the
// first call of the process.
bool command_matches_filter(std::string_view command);
// How many patterns the process-wide set holds (building it when needed).
size_t match_set_size();

// ZAZ_NO_TOML is exactly "1"; read on every call.
bool toml_disabled();
bool is_zaz_reserved_command(std::string_view word);

}  // namespace zaz::filters
