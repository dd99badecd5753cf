/*
 * Fills the engine's table of output reducers with lambdas that adapt the git and pipe functions
 * to the signatures the table expects.
 */
#include "zaz/cmds/registry.hpp"

#include "zaz/cmds/git/git.hpp"
#include "zaz/cmds/system/pipe_cmd.hpp"

namespace zaz::cmds {

engine::OutputReducers output_reducers() {
  engine::OutputReducers r;
  // The optional is filled on every call, since detection falls back to the identity filter.
  r.auto_detect_filter = [](std::string_view output) -> std::optional<engine::ReducerFn> {
    return engine::ReducerFn(system::pipe_cmd::auto_detect_filter(output));
  };
  r.compact_diff = [](std::string_view diff, size_t max_lines, std::string_view full_command) {
    return git::git::compact_diff(diff, max_lines, full_command);
  };
  r.filter_log_output = [](std::string_view log, size_t limit, bool, bool) {
    return git::git::filter_log_output(log, limit);
  };
  return r;
}

}  // namespace zaz::cmds
