/*
 * Implements the short commands that inspect or reset local data, and the launcher of the
 * full-screen interface. The listing commands share a shape: open the app state or the data
 * folder, answer an empty list with a short message and code 0, and otherwise print rows to
 * standard output. The launcher instead parses flags, lays them over the resolved model
 * configuration and hands control to app::run, whose result becomes the exit code.
 */
#include "cli/subcommands.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/app/app.hpp"
#include "cli/entry.hpp"
#include "cli/writer.hpp"
#include "core/unicode.hpp"
#include "app_state/app_state.hpp"
#include "memory/service.hpp"
#include "agents/agents.hpp"
#include "app_state/data_dir.hpp"
#include "app_state/services.hpp"
#include "mcp/manager.hpp"
#include "mcp/mod.hpp"

namespace cli::cmd {

namespace {

// Opens the data folder as a guest when a manager already owns it, and as the owner otherwise.
// Commands that need the app state go through here, so they make the same choice.
std::shared_ptr<app_state::AppState> own_state() {
  auto mode = manager_owns_data_dir() ? app_state::AppState::OpenMode::Guest : app_state::AppState::OpenMode::Owner;
  return app_state::AppState::new_in_dir(app_state::resolve_data_dir(), mode);
}

// The first `n` bytes of a key, cut back to the last whole character.
std::string key_head(const std::string& key, size_t n) {
  if (key.size() <= n) return key;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. For "abcdeéf" and n = 6, the cut falls
  // on the second byte of "é", steps back to 5 and gives "abcde". The size test above keeps
  // key[cut] within the string.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;
  return key.substr(0, cut);
}

}  // namespace

std::string debug_quoted(const std::string& text) { return core::text::debug_quoted(text); }

int cmd_models() {
  auto app = own_state();
  // The lambda returns the list by value, so the rows are built after the access through with has
  // ended.
  auto providers = app->providers.with([](auto& s) { return s.list(); });
  if (providers.empty()) {
    out("No providers configured in " + providers_file().string() +
        ".\n"
        "Add one (name, base_url, api_key, models) to start using the CLI.\n");
    return 0;
  }
  std::string text;
  for (const auto& p : providers) {
    text += p.name + "\n";
    if (!p.base_url.empty()) text += "  base_url: " + p.base_url + "\n";
    if (!p.api_key.empty()) text += "  api_key:  " + key_head(p.api_key, 6) + "…\n";
    if (p.models.empty()) text += "  (no models)\n";
    for (const auto& m : p.models) text += "  - " + m.id + "\n";
  }
  out(text);
  return 0;
}

int cmd_sessions() {
  auto app = own_state();
  auto sessions = app->sessions.with([](auto& s) { return s.list_sessions(""); });
  if (sessions.empty()) {
    out("No sessions yet.\n");
    return 0;
  }
  std::string text = "Recent sessions:\n";
  // Shows at most 20 rows, in the order list_sessions delivers them; no sorting happens here.
  for (size_t i = 0; i < sessions.size() && i < 20; ++i) {
    const auto& s = sessions[i];
    char cost[64];
    // Three decimals: a cost of 0.01234 prints as $0.012. snprintf cuts anything longer than the
    // buffer.
    std::snprintf(cost, sizeof cost, "%.3f", s.cost);
    // The title is cut to 40 characters before quoting, so an escape such as \" cannot be split.
    // The quoted form can therefore be longer than 40.
    text += "  " + s.id + "  " + debug_quoted(std::string(core::text::take_chars(s.title, 40))) + "  " +
            std::to_string(s.message_count) + " msgs  $" + cost + "\n";
  }
  out(text);
  return 0;
}

int cmd_memory(const std::vector<std::string>& words) {
  // Handled before the memory service is opened, so the folder is removed without this command
  // having opened it.
  if (!words.empty() && words[0] == "clear") {
    // Removal errors (a missing folder included) are ignored by design.
    std::error_code ec;
    std::filesystem::remove_all(app_state::resolve_data_dir() / "ai" / "memory", ec);
    out("Memory cleared.\n");
    return 0;
  }
  const auto memory = memory::MemoryService::open_for(app_state::resolve_data_dir(), "default");
  if (!words.empty() && words[0] == "stats") {
    out(memory.stats() + "\n");
    return 0;
  }
  // Reached with no words and also with a first word that is neither "clear" nor "stats", so an
  // unknown word shows the list.
  const auto entries = memory.list();
  if (entries.empty()) {
    out("No memories stored yet.\n");
    return 0;
  }
  std::string text = "Memories (" + std::to_string(entries.size()) + "):\n";
  for (const auto& e : entries) text += "  " + e.to_row() + "\n";
  out(text);
  return 0;
}

int cmd_agents(const std::vector<std::string>& words) {
  const auto dir = app_state::resolve_data_dir();
  // An empty first word counts as no name and leads to the list.
  if (!words.empty() && !words[0].empty()) {
    out("# agent `" + words[0] + "`\n\n" + agents::persona(dir, words[0]) + "\n");
    return 0;
  }
  std::vector<std::string> names;
  // Built-in agents are left out, so a setup that has only those reports that there are no agent
  // files.
  for (const auto& a : agents::list(dir))
    if (!a.builtin) names.push_back(a.name);
  if (names.empty()) {
    out("No agent files in " + agents::personas_dir(dir).string() +
        ". Add `<name>.md` (frontmatter + persona) to install one.\n");
    return 0;
  }
  out("Installed agents (" + std::to_string(names.size()) + "):\n");
  for (const auto& n : names) out("  - " + n + "\n");
  return 0;
}

// Returns 2 for a guard problem and otherwise what app::run returns. Words that are no known flag
// are passed over, and the last of several guard flags wins: "--allow --guard deny" ends as deny.
int cmd_app(const std::vector<std::string>& words) {
  // The flags are read first so that a bad --guard value is refused before anything else.
  std::string guard_mode = "confirm";
  std::optional<std::string> dir, model, provider, api_key, api_base;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool takes_value = w == "--dir" || w == "--cwd" || w == "--model" || w == "--provider" ||
                             w == "--api-key" || w == "--api-base" || w == "--guard";
    if (w == "--allow") guard_mode = "allow";
    else if (w == "--deny") guard_mode = "deny";
    else if (takes_value) {
      // Among the flags that take a value, only --guard is refused when it is the last word. The
      // others are dropped and keep their resolved setting.
      if (i + 1 >= words.size()) {
        if (w == "--guard") {
          err("tolvane: --guard needs a value: allow, confirm or deny\n");
          return 2;
        }
        break;
      }
      // The next word is taken as the value whatever it looks like: "--model --deny" sets the
      // model to "--deny" and leaves the guard mode alone.
      ++i;
      if (w == "--guard") guard_mode = words[i];
      else if (w == "--dir" || w == "--cwd") dir = words[i];
      else if (w == "--model") model = words[i];
      else if (w == "--provider") provider = words[i];
      else if (w == "--api-key") api_key = words[i];
      else if (w == "--api-base") api_base = words[i];
    }
  }
  if (!valid_guard_mode(guard_mode)) {
    err("tolvane: unknown guard mode `" + guard_mode + "` — use allow, confirm or deny\n");
    return 2;
  }
  api::ApiState engine = api_state();
  ModelConfig config = ModelConfig::resolve(*engine.app);
  // Applied after resolve so that the command line overrides it. An optional that was set replaces
  // the value even when the given word is empty.
  if (model) config.model = *model;
  if (provider) config.provider = *provider;
  if (api_key) config.api_key = *api_key;
  if (api_base) config.api_base = *api_base;
  std::string cwd = working_dir(dir).string();
  // The engine is moved away here, so everything that reads it, such as resolving the
  // configuration, has to come earlier.
  return app::run(std::move(engine), config, cwd, guard_mode);
}

int cmd_mcp() {
  auto app = own_state();
  auto mgr = app->services.get<mcp::manager::McpManager>(app_state::service_name::mcp);
  const std::string folder = (app->data_dir() / "config" / "ai" / "mcp").string();
  std::vector<std::string> names;
  if (mgr) {
    // Connecting comes first, so the names, states and tools below are read after the attempt.
    mgr->ensure_connected();
    names = mgr->server_names();
  }
  std::stable_sort(names.begin(), names.end());
  // Also covers a missing manager: names stays empty then, and the code below can use mgr without
  // a test.
  if (names.empty()) {
    out("No MCP servers declared. Drop a `<server>.toml` (JSON-RPC stdio or HTTP) into " + folder +
        " to register one.\nMCP tool calls surface as mcp_<server>_<tool> once connected.\n");
    return 0;
  }
  std::string text = "MCP servers (configs in " + folder + "):\n";
  for (const auto& name : names) {
    const std::string status = mgr->server_status(name).display();
    text += "  - " + name + "  [" + status + "]\n";
    // A server without a client keeps its status row and simply lists no tools.
    if (auto c = mgr->client(name))
      for (const auto& t : c->tools) text += "      " + mcp::prefixed_tool_name(c->server_name, t.name) + "\n";
  }
  out(text);
  return 0;
}

}  // namespace cli::cmd
