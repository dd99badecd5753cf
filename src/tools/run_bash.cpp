// The run_bash tool: guard gate, secrets put back, the run in its sandbox, and secrets
// hidden again.
#include "core/unicode.hpp"
#include "guard/places.hpp"
#include "tools/bash_runner.hpp"
#include "tools/tools.hpp"

namespace tools {

core::Result<std::optional<sandbox::Confinement>> Tools::child_confinement(
    const std::vector<std::filesystem::path>& granted) const {
  if (policy == guard::Policy::Allow) return std::optional<sandbox::Confinement>();
  std::error_code ec;
  std::filesystem::path wd = ctx.workdir && !ctx.workdir->empty() ? *ctx.workdir : std::filesystem::current_path(ec);
  std::filesystem::path real = guard::real_location(wd);
  auto hidden = guard::reserved_places(data_dir()).inside(real);
  auto kind = sandbox::available();
  if (kind == sandbox::Kind::Landlock && !hidden.empty()) {
    // Landlock can only grant, never carve a hole: hiding the program's settings inside the
    // working folder takes bubblewrap.
    if (!sandbox::bubblewrap_works())
      return core::fail("the working folder " + real.string() + " holds " + hidden.front().string() +
                        ", which a sandboxed command must not reach, and only bubblewrap (not installed here) can "
                        "hide it; nothing was run");
    kind = sandbox::Kind::Bubblewrap;
  }
  if (kind == sandbox::Kind::None) return std::optional<sandbox::Confinement>();
  auto c = sandbox::Confinement::prepare(real, kind, hidden, granted);
  if (!c) return std::move(c).error();
  return std::optional<sandbox::Confinement>(std::move(*c));
}

std::vector<std::filesystem::path> Tools::approved_places(const std::string& command) const {
  // Under confirm a command that names places outside the workspace only runs once the user
  // allowed it; the sandbox then lets it reach them (the place itself, or the folder where a
  // new one is to be made).
  std::vector<std::filesystem::path> out;
  if (policy != guard::Policy::Confirm) return out;
  for (auto& [word, real] : places_outside(command, false)) {
    std::error_code ec;
    out.push_back(std::filesystem::exists(real, ec) ? real : real.parent_path());
  }
  return out;
}

std::string Tools::unconfined_note() const {
  if (policy == guard::Policy::Allow || sandbox::available() != sandbox::Kind::None) return {};
  if (unconfined_noted_->exchange(true)) return {};
  return sandbox::kUnconfinedNote;
}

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

  auto confinement = child_confinement(approved_places(command));
  if (!confinement) return "Error: " + confinement.error().message;
  zaz::RunOptions opts;
  opts.timeout_secs = timeout_secs.value_or(120);
  opts.abort = interrupt;
  if (*confinement) opts.prepare_child = [&c = **confinement](core::process::Options& o) { c.apply(o); };
  auto out = zaz::run_bash_command(to_run, raw, ctx.workdir, opts);
  if (!out) return "Error: " + out.error().message;
  std::string text = zaz::format_output(*out);
  if (auto note = unconfined_note(); !note.empty()) text = note + "\n" + text;
  return guard ? guard->hide(text) : guard::redact_process_secrets(std::string(text));
}

}  // namespace tools
