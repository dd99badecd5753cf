// The reducer's two entry points: whether it takes a command line, and the text to show
// for a finished command's output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zaz::engine {

// The command in the reducer's form, or nothing when the reducer does not take it.
std::optional<std::string> rewrite(std::string_view command);
// The output, or a reduced text whose estimated token count is not larger.
std::string filter_output(std::string_view command, std::string_view output);

using ReducerFn = std::function<std::string(std::string_view)>;

// The per-tool reducers that filter_output chooses from. Until they are registered the
// choice finds none and every output comes back unchanged.
struct OutputReducers {
  std::function<std::optional<ReducerFn>(std::string_view output)> auto_detect_filter;
  // `full_command` is the command that shows the same diff unreduced, named by a cut digest.
  std::function<std::string(std::string_view diff, size_t max_lines, std::string_view full_command)> compact_diff;
  std::function<std::string(std::string_view log, size_t limit, bool show_all, bool user_format)> filter_log_output;
};
void set_output_reducers(OutputReducers reducers);

// At most one reducer for the command's words (and the output when needed).
std::optional<ReducerFn> select_filter(std::string_view command, std::string_view output);
// The command that shows what `git diff <args>` shows, left whole by the reducer: the same
// arguments after "git --no-pager diff", each quoted for the shell where it needs it. The
// words stop at the first shell operator.
std::string full_diff_command(const std::vector<std::string>& words);
// Bytes times 0.25, rounded up.
uint64_t estimate_tokens(std::string_view text);

}  // namespace zaz::engine
