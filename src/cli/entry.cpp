/*
 * Routes the words after `cli`: a known first word goes to its own function, and other input is
 * read as a one-shot prompt. For a prompt, run reads the flags, checks the guard mode, opens the
 * engine, takes a model from the provider store, lays the flags over it and hands the result to
 * ask. dispatch_subcommand keeps a separate table for lines already split into words, so a new
 * subcommand has to be added to both to be reachable from both. Other subcommands build their
 * engine and model through the same api_state and ModelConfig::resolve.
 */
#include "cli/entry.hpp"

#include <unistd.h>

#include <cstdlib>

#include "cli/ask.hpp"
#include "cli/subcommands.hpp"
#include "cli/writer.hpp"
#include "core/unicode.hpp"
#include "manager_process/lock.hpp"
#include "app_state/data_dir.hpp"

namespace cli {

namespace {

constexpr const char* kUsage =
    "usage: tolvane cli [--command | --agent <name>] [--mode plan|build|debug] \"<prompt>\"\n"
    "       tolvane cli agent | job | loop | flow | memory | mcp | sessions\n";
// Built at call time because the path depends on the data directory in use.
std::string no_model_text() {
  return "tolvane: no model/key configured. Add a provider with a model in " + providers_file().string() +
         ",\n"
         "or pass --model --provider --api-key.\n";
}

// The optional fields stay unset when their flag is absent, which lets run override only what was
// given; the plain strings hold the defaults.
struct Options {
  std::vector<std::string> words;
  bool command = false;
  std::optional<std::string> dir;
  std::string mode = "build";
  std::string guard = "confirm";
  std::optional<std::string> agent, model, provider, api_key, api_base;
};

// Flags and prompt words may be mixed in any order. An argument that matches no flag, unknown
// flags included, becomes part of the prompt: `fix --mode plan it` gives the mode plan and the
// words fix and it.
Options read_flags(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    // Takes the next argument, whatever it looks like, and moves i past it so that the loop does
    // not read it again. At the end of the list it gives nothing and leaves i alone.
    auto value = [&]() -> std::optional<std::string> {
      if (!has_value) return std::nullopt;
      return args[++i];
    };
    if (a == "-c" || a == "--command") o.command = true;
    else if (a == "--dir" || a == "--cwd") o.dir = value();
    else if (a == "--mode") o.mode = value().value_or("build");
    else if (a == "--guard") o.guard = value().value_or("");
    else if (a == "--allow") o.guard = "allow";
    else if (a == "--deny") o.guard = "deny";
    else if (a == "--agent") o.agent = value();
    else if (a == "--model") o.model = value();
    else if (a == "--provider") o.provider = value();
    else if (a == "--api-key") o.api_key = value();
    else if (a == "--api-base") o.api_base = value();
    else o.words.push_back(a);
  }
  return o;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += " ";
    out += words[i];
  }
  return out;
}

// Needs at least one argument, since begin() + 1 is undefined on an empty vector; both callers
// return early on an empty list.
std::vector<std::string> rest_of(const std::vector<std::string>& args) {
  return std::vector<std::string>(args.begin() + 1, args.end());
}

// An empty mode is what read_flags leaves when --guard is the last argument, hence the separate
// message.
int guard_mode_error(const std::string& mode) {
  if (mode.empty()) err("tolvane: --guard needs a value: allow, confirm or deny\n");
  else err("tolvane: unknown guard mode `" + mode + "` — use allow, confirm or deny\n");
  return 2;
}

}  // namespace

// ask and block are accepted too, although the error text offers just the other three.
bool valid_guard_mode(const std::string& mode) {
  return mode == "allow" || mode == "confirm" || mode == "deny" || mode == "ask" || mode == "block";
}

std::filesystem::path working_dir(const std::optional<std::string>& dir) {
  if (dir) return std::filesystem::path(*dir);
  if (const char* env = std::getenv("TOLVANE_CWD"); env && *env) return std::filesystem::path(env);
  // With the error_code form, a current directory that has been deleted gives the empty path
  // instead of an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return std::filesystem::path(core::text::repair_utf8(cwd.string()));
}

std::filesystem::path providers_file() { return app_state::resolve_data_dir() / "config" / "providers.json"; }

bool manager_owns_data_dir() { return manager_process::lock_owner_running(); }

api::ApiState api_state() {
  auto mode = manager_owns_data_dir() ? app_state::AppState::OpenMode::Guest : app_state::AppState::OpenMode::Owner;
  auto app = app_state::AppState::new_in_dir(app_state::resolve_data_dir(), mode);
  return api::ApiState::make(std::move(app));
}

// Takes the first enabled model in store order: if the first provider has only disabled models,
// the search goes on to the second. With no enabled model the result is a default ModelConfig.
ModelConfig ModelConfig::resolve(app_state::AppState& app) {
  auto providers = app.providers.with([](auto& store) { return store.list(); });
  for (const auto& p : providers) {
    for (const auto& m : p.models) {
      if (!m.enabled) continue;
      ModelConfig c;
      c.model = m.id;
      c.provider = p.name;
      // An empty key is left unset, so callers find a missing key with one test of the optional.
      if (!p.api_key.empty()) c.api_key = p.api_key;
      if (!p.base_url.empty()) c.api_base = p.base_url;
      return c;
    }
  }
  return {};
}

int dispatch_subcommand(const std::vector<std::string>& words) {
  if (words.empty()) return 0;
  const std::string& w = words[0];
  auto rest = rest_of(words);
  // The comma runs the call and then yields 0, so these subcommands end with success whatever they
  // print.
  if (w == "ls" || w == "sessions") return cmd::cmd_sessions(), 0;
  if (w == "-V" || w == "version" || w == "--version") return out(kVersionLine), 0;
  if (w == "-h" || w == "help" || w == "--help") return out(help_text()), 0;
  if (w == "job" || w == "jobs") return cmd::cmd_job(rest);
  if (w == "mem" || w == "memory") return cmd::cmd_memory(rest), 0;
  if (w == "mcp") return cmd::cmd_mcp(), 0;
  if (w == "loop") return cmd::cmd_loop(rest);
  if (w == "flow") return cmd::cmd_flow(rest);
  if (w == "agent" || w == "agents") return cmd::cmd_agents(rest), 0;
  if (w == "model" || w == "models") return cmd::cmd_models(), 0;
  // Names that exist only in the full-screen interface get a hint and exit code 0, while an
  // unknown word gets 2.
  static const std::vector<std::string> kFullScreen = {"new",    "undo",    "redo",     "copy",     "export",
                                                       "rename", "themes",  "review",   "compact",  "sidebar",
                                                       "timeline", "summarize", "timestamps"};
  for (const auto& f : kFullScreen)
    if (w == f) {
      err("`/" + w + "` is a full-screen TUI command — run `tolvane cli` (no args) to use it.\n");
      return 0;
    }
  err("unknown command `" + w + "` — try `/help`\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return cmd::cmd_app({});
  // Only the first argument can select a subcommand: `job list` reaches cmd_job with list, but
  // `--mode plan job` is a prompt that reads job.
  const std::string& first = args[0];
  auto rest = rest_of(args);
  if (first == "app") return cmd::cmd_app(rest);
  if (first == "job" || first == "jobs") return cmd::cmd_job(rest);
  if (first == "mem" || first == "memory") return cmd::cmd_memory(rest), 0;
  if (first == "mcp") return cmd::cmd_mcp(), 0;
  if (first == "auth") return cmd::cmd_auth(rest);
  if (first == "loop") return cmd::cmd_loop(rest);
  if (first == "flow") return cmd::cmd_flow(rest);
  if (first == "repl") return repl();
  if (first == "help" || first == "--help" || first == "-h") return out(help_text()), 0;
  if (first == "agent" || first == "agents") return cmd::cmd_agents(rest), 0;
  if (first == "model" || first == "models") return cmd::cmd_models(), 0;
  if (first == "version" || first == "--version" || first == "-V") return out(kVersionLine), 0;
  if (first == "sessions" || first == "ls") return cmd::cmd_sessions(), 0;

  Options o = read_flags(args);
  std::string prompt = join(o.words);
  // The trimmed text serves this test alone; the prompt itself is passed on with its spaces.
  if (core::text::trim(prompt).empty()) {
    err(kUsage);
    return 2;
  }
  // A guard mode nobody understands would silently mean "allow" further down; refuse it.
  if (!valid_guard_mode(o.guard)) return guard_mode_error(o.guard);

  api::ApiState engine = api_state();
  ModelConfig model = ModelConfig::resolve(*engine.app);
  // Flags replace single fields and leave the others as the store gave them. The key is tested
  // after this, so --api-key is enough when the store has none.
  if (o.model) model.model = *o.model;
  if (o.provider) model.provider = *o.provider;
  if (o.api_key) model.api_key = *o.api_key;
  if (o.api_base) model.api_base = *o.api_base;
  if (!model.api_key) {
    err(no_model_text());
    return 2;
  }

  AskRequest req;
  req.prompt = prompt;
  req.model = model;
  req.workdir = working_dir(o.dir);
  req.guard_mode = o.guard;
  // Command mode runs as build even when --mode says plan.
  req.mode = o.command ? "build" : o.mode;
  req.agent = o.agent;
  req.command_mode = o.command;
  return ask(engine, req);
}

}  // namespace cli
