// Status and debug panels, the skills list, theme help, modes with their remembered models,
// the agent choice and the external editor's draft.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "agents/agents.hpp"
#include "app_state/data_dir.hpp"
#include "cli/app/app.hpp"
#include "cli/entry.hpp"
#include "cli/screen/capture.hpp"
#include "cli/skills_panel.hpp"
#include "core/unicode.hpp"

namespace cli::app {

void App::show_status() {
  char cost[64];
  std::snprintf(cost, sizeof cost, "%.3f", cost_total);
  system("mode     " + mode + "\nagent    " + agent + "\nmodel    " + model + " · " + provider + "\ncwd      " + cwd +
         "\ntokens   " + std::to_string(tokens_in) + " in / " + std::to_string(tokens_out) + " out\ncost     $" +
         cost + "\nguard    " + guard);
}

void App::show_debug() {
  // Both counts stay 0 when there is no application state. The two stores are visited one after
  // the other, not as one consistent snapshot.
  size_t sessions = 0, providers = 0;
  if (api.app) {
    sessions = api.app->sessions.with([](auto& s) { return s.list_sessions("").size(); });
    providers = api.app->providers.with([](auto& s) { return s.list().size(); });
  }
  std::string version(core::text::trim(kVersionLine));
  const char* zaz = std::getenv("TOLVANE_ZAZ");
  // Only the exact value "0" reads as off; an unset or empty variable, or a word such as "false",
  // reads as on.
  bool off = zaz && std::string_view(zaz) == "0";
  system(version + "\npid       " + std::to_string(::getpid()) + "\ndata dir  " +
         app_state::resolve_data_dir().string() + "\nproviders " + std::to_string(providers) + "\nsessions  " +
         std::to_string(sessions) + "\nzaz       " + (off ? "off" : "on"));
}

void App::show_skills() { system(skills_panel_text(api)); }

void App::show_themes() {
  system("Themes are set with TOLVANE_*_RGB env vars — change and restart:");
  system(
      "  TOLVANE_ACCENT_RGB=\"122;162;247\"  default blue\n"
      "  TOLVANE_ACCENT_RGB=\"158;206;106\"  green\n"
      "  TOLVANE_ACCENT_RGB=\"224;175;104\"  amber\n"
      "  TOLVANE_ACCENT_RGB=\"243;139;168\"  pink\n"
      "  TOLVANE_TEXT_RGB / TOLVANE_BG_RGB / TOLVANE_PANEL_RGB / TOLVANE_BORDER_RGB also apply.");
}

// Switches the mode and brings back the model last picked in it. Only the model id is remembered,
// so its provider is looked up again, and the first provider that lists the id is used. An unknown
// mode name is refused before anything changes.
void App::set_mode(std::string_view name) {
  if (name != "build" && name != "plan" && name != "debug") {
    system("unknown mode `" + std::string(name) + "` — use `build`, `plan`, or `debug`");
    return;
  }
  mode = std::string(name);
  const std::string& remembered = mode == "plan" ? plan_model : mode == "debug" ? debug_model : build_model;
  if (remembered.empty()) {
    model = "(none)";
    system("→ mode: " + mode + " — no model picked yet, `/models` to choose one");
    return;
  }
  std::optional<models::Provider> found;
  if (api.app) {
    // The return type is spelled out because the lambda returns both a provider and nullopt. The
    // provider is copied out, so it can be used after the store is released.
    found = api.app->providers.with([&](const stores::providers::ProviderStore& st) -> std::optional<models::Provider> {
      for (const auto& p : st.list())
        for (const auto& m : p.models)
          if (m.id == remembered) return p;
      return std::nullopt;
    });
  }
  std::string id = remembered;
  if (!found) {
    model = id;
    system("→ mode: " + mode + " · model: " + id + " (no longer in providers)");
    return;
  }
  {
    // Provider, model, key and address change together under the config lock, as in
    // switch_model_with, and the lock ends before the message is shown.
    std::unique_lock g(config->mu);
    config->config.provider = found->name;
    config->config.model = id;
    config->config.api_key = found->api_key.empty() ? std::nullopt : std::optional<std::string>(found->api_key);
    config->config.api_base = found->base_url.empty() ? std::nullopt : std::optional<std::string>(found->base_url);
  }
  model = id;
  provider = found->name;
  system("→ mode: " + mode + " · model: " + id + " · " + provider);
}

// Goes build, plan, debug and back to build; any other mode value also leads to build.
void App::toggle_mode() { set_mode(mode == "plan" ? "debug" : mode == "build" ? "plan" : "build"); }

void App::set_agent(std::string_view name) {
  agent = std::string(name);
  // The agent's definition decides the mode. Without application state there is no data folder to
  // resolve it from, so the current mode stays.
  if (api.app) mode = agents::resolve(api.app->data_dir(), name).mode;
  system("→ agent: " + agent + " · mode: " + mode);
}

// Writes the current input to a draft file and records its path in `editor_request`; no editor is
// started here. It is refused during a run. finish_editor later reads the draft back through
// `draft_file_`.
void App::open_editor() {
  if (busy) {
    system("wait for the current run to finish before opening the editor");
    return;
  }
  auto p = screen::write_private_temp(draft_file_, "tolvane-draft-", ".txt", input);
  if (!p) {
    system("could not write the editor draft: " + p.error().message);
    return;
  }
  editor_request = p->string();
}

void App::finish_editor() {
  if (!draft_file_) return;
  std::ifstream f(*draft_file_, std::ios::binary);
  // A draft that can't be opened leaves the input as it was.
  if (!f) return;
  // Trailing line breaks are removed after reading, because editors commonly end a file with one:
  // "hi\n" comes back as "hi". Breaks inside the text stay.
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Repair comes before the cursor is set, since it can change the length. The editing functions
  // step by UTF-8 characters, while a file may hold any bytes.
  input = core::text::repair_utf8(text);
  cursor = input.size();
  dirty = true;
}

}  // namespace cli::app
