// The run_bash tool: guard gate, secrets put back, the run, and secrets hidden again.
#include "core/unicode.hpp"
#include "tools/bash_runner.hpp"
#include "tools/tools.hpp"

namespace tools {

std::string Tools::run_bash_sync(const std::string& command, std::optional<uint64_t> timeout_secs) const {
  if (core::text::is_blank(command))
    return "Error: run_bash was called with an empty `command` argument, so nothing was executed. Send the tool call "
           "again with the command you want to run.";
  if (interrupt && interrupt->load()) return "Error: run aborted — the user stopped the session.";
  if (auto refused = guard_gate(guard::Act::run(command))) return *refused;

  std::string to_run = command;
  if (guard) {
    auto ready = guard->ready_command(command);
    if (!ready) return ready.error().message;
    to_run = std::move(*ready);
  }
  // The reducer's rewritten form only tells whether it handles the command; the command
  // that runs is always the one above.
  bool raw = !(zaz::enabled() && zaz::rewrite(to_run).has_value());

  zaz::RunOptions opts;
  opts.timeout_secs = timeout_secs.value_or(120);
  opts.abort = interrupt;
  auto out = zaz::run_bash_command(to_run, raw, ctx.workdir, opts);
  if (!out) return "Error: " + out.error().message;
  std::string text = zaz::format_output(*out);
  return guard ? guard->hide(text) : guard::redact_process_secrets(std::string(text));
}

}  // namespace tools
