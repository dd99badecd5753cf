/*
 * Routes one terminal request to an agent turn or to a single direct model call, and runs a prompt
 * loop on top of the direct path. In the direct path the reply is collected, timing and token
 * counts are written, and the text is then searched for a suggested command. Such a command is
 * never executed here: it is put to the guard held by the shared engine state and printed as a
 * marker or a refusal. A request that gets no reply, or whose agent turn fails, ends with code 2.
 */
#include "cli/ask.hpp"

#include <chrono>
#include <cstdio>
#include <cctype>
#include <iostream>

#include "api/chat/chat.hpp"
#include "cli/agent_turn.hpp"
#include "cli/entry.hpp"
#include "cli/render_session.hpp"
#include "cli/stream.hpp"
#include "cli/style.hpp"
#include "cli/writer.hpp"
#include "core/unicode.hpp"
#include "guard/guard.hpp"
#include "guard/text.hpp"
#include "md/render.hpp"
#include "tools/platform.hpp"

namespace cli {

namespace {

std::string repl_no_key_text() {
  return "tolvane: no model/key configured. Add a provider with a model in " + providers_file().string() +
         "\n"
         "or pass --model --provider --api-key. Run `tolvane cli --help` for the full CLI.\n";
}

// The `RUN: ` form requested here is what find_run_line looks for, so the two must change
// together. The closing sentence points back to the shell described by env_block and therefore has
// to follow it.
std::string command_prompt(const std::filesystem::path& workdir) {
  return "You are the command assistant. Turn the user's request into EXACTLY ONE shell command you are "
         "confident about, and reply with a single line starting with `RUN: ` followed by the command. If no "
         "single command fits, answer in plain prose. Do not use code fences.\n\n" +
         platform::env_block(workdir) + "\nUse the syntax of the shell shown above.";
}

std::string coding_prompt(const std::filesystem::path& workdir, const std::string& guard_mode) {
  return "You are the coding assistant, working in the directory `" + workdir.string() +
         "`. Use the available tools when a task needs them (running commands, reading/writing files, "
         "searching). Answer in concise Markdown. Guard policy for this run: " +
         guard_mode + ".";
}

// "tolvane: <message>" on standard error. A provider's error text reaches the terminal
// without control characters or escape sequences.
void error_line(const std::string& message) { err("tolvane: " + md::render::clean_text(message, true) + "\n"); }

// Uses the steady clock so that a change to the system time during a request cannot distort the
// result.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Falls back to one default-constructed guard when the engine has none. That object is static
// because a reference to it is returned and must outlive the call.
const guard::Guard& guard_of(api::ApiState& engine) {
  static const guard::Guard kAllowAll;
  return engine.guard ? *engine.guard : kAllowAll;
}

}  // namespace

std::string footer(double seconds, uint64_t input, uint64_t output) {
  return "\n" + style::success() + " ✓ " + cmd::elapsed_text(seconds) + style::reset() + " · " +
         std::to_string(input) + "t in / " + std::to_string(output) + "t out\n";
}

// The prefix is case-sensitive and must open the trimmed line. For "Try this:\n  RUN: ls -la\r\n"
// the first pass ends at index 9, the second starts at 10 and yields "ls -la". A bare "RUN:" gives
// an empty string, not nullopt.
std::optional<std::string> find_run_line(const std::string& reply) {
  size_t start = 0;
  // A reply ending in a newline brings start up to size(), which is still a valid substr position;
  // that last empty line finds no newline and ends the loop.
  while (start <= reply.size()) {
    size_t nl = reply.find('\n', start);
    std::string_view line = std::string_view(reply).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.substr(0, 4) == "RUN:") return std::string(core::text::trim(line.substr(4)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

void print_command_markers(const guard::Guard& g, const std::string& command) {
  guard::Verdict verdict = g.judge(guard::Act::run(command));
  // The verdict is formed on the command as suggested, while the markers print the form from
  // ready_command. A failure here returns before the verdict is used, so *ready is only read when
  // it holds a value.
  auto ready = g.ready_command(command);
  if (!ready.ok()) {
    error_line(ready.error().message);
    out("# blocked by guard\n");
    return;
  }
  // A shell integration runs a "#TT-RUN#" line without asking, so a command on the built-in
  // risky list is only ever offered for confirmation, whatever the policy says.
  if (verdict.kind == guard::Verdict::Allow)
    if (auto risky = guard::builtin_risky(command)) verdict = guard::Verdict::confirm("it is a risky command — " + *risky);
  switch (verdict.kind) {
    case guard::Verdict::Deny:
      out("# blocked by guard: " + verdict.reason + "\n");
      break;
    case guard::Verdict::Confirm:
      out("#TT-CONFIRM# " + *ready + "  # " + verdict.reason + "\n");
      break;
    case guard::Verdict::Allow:
      out("#TT-RUN# " + *ready + "\n");
      break;
  }
}

int run_command(api::ApiState& engine, const std::string& prompt, const ModelConfig& model,
                const std::filesystem::path& workdir) {
  auto started = std::chrono::steady_clock::now();
  auto reply = cmd::stream_direct(model, command_prompt(workdir), prompt);
  if (!reply.ok()) {
    error_line(reply.error().message);
    return 2;
  }
  err(footer(seconds_since(started), reply->usage.input, reply->usage.output));
  // Prose without a RUN line adds nothing here; only a blank reply gets the notice. The result is
  // 0 even if the guard blocks the command.
  if (auto command = find_run_line(reply->text)) {
    print_command_markers(guard_of(engine), *command);
  } else if (core::text::trim(reply->text).empty()) {
    out("# the AI did not suggest a command\n");
  }
  return 0;
}

// guard_mode only shapes the prompt text; the judging below relies on the engine's guard.
int run_qna(const std::string& /*mode*/, api::ApiState& engine, const std::string& prompt, const ModelConfig& model,
            const std::filesystem::path& workdir, const std::string& guard_mode) {
  auto started = std::chrono::steady_clock::now();
  auto reply = cmd::stream_direct(model, coding_prompt(workdir, guard_mode), prompt);
  if (!reply.ok()) {
    error_line(reply.error().message);
    return 2;
  }
  err(footer(seconds_since(started), reply->usage.input, reply->usage.output));
  // A suggested command is judged like one of command mode: the run marker is printed only
  // for a command the guard allows, never for one it has not looked at.
  if (auto command = find_run_line(reply->text)) print_command_markers(guard_of(engine), *command);
  return 0;
}

int run_agent(api::ApiState& engine, const AskRequest& req, const std::string& agent_name) {
  // The fields are filled by position, so this order must match the declaration of AgentTurn.
  AgentTurn turn{req.prompt, agent_name, req.mode, req.guard_mode, req.workdir, req.model};
  auto started = follow_agent_turn(engine, turn);
  if (!started.ok()) {
    error_line(started.error().message);
    return 2;
  }
  return 0;
}

// The order sets precedence: a named agent wins over command mode, and command mode wins over
// mode. With neither, any mode other than "build" goes to the "main" agent.
int ask(api::ApiState& engine, const AskRequest& req) {
  if (req.agent) return run_agent(engine, req, *req.agent);
  if (req.command_mode) return run_command(engine, req.prompt, req.model, req.workdir);
  if (req.mode != "build") return run_agent(engine, req, "main");
  return run_qna(req.mode, engine, req.prompt, req.model, req.workdir, req.guard_mode);
}

int repl() {
  api::ApiState engine = api_state();
  ModelConfig model = ModelConfig::resolve(*engine.app);
  if (!model.api_key) {
    err(repl_no_key_text());
    return 2;
  }
  err("TolVane CLI — line REPL. Type a request, `/help`, or `exit` to leave.\n");
  const std::filesystem::path workdir = working_dir(std::nullopt);
  for (;;) {
    err("\n\nyou> ");
    std::string raw;
    // End of input leaves the loop just as `exit` does, with code 0.
    if (!std::getline(std::cin, raw)) break;
    std::string line(core::text::trim(raw));
    if (line.empty()) continue;
    if (line == ":q" || line == "exit" || line == "quit") break;
    // Each plain line is sent alone, without earlier lines or replies. Its result code is dropped,
    // so a failed request does not end the session.
    if (line.front() != '/') {
      (void)run_qna("build", engine, line, model, workdir, "confirm");
      continue;
    }
    std::string rest(core::text::trim(std::string_view(line).substr(1)));
    if (rest == "q" || rest == "exit" || rest == "quit") break;
    // Splits on whitespace only, with no quote handling: `/x "a b"` becomes x, "a and b". The
    // unsigned char casts are needed because isspace is undefined for negative char values, as
    // non-ASCII bytes can be.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      size_t s = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > s) words.push_back(rest.substr(s, i - s));
    }
    int code = dispatch_subcommand(words);
    if (code != 0) err("\n(exit code " + std::to_string(code) + ")\n");
  }
  return 0;
}

}  // namespace cli
