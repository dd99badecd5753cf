/*
 * Assembles the system prompt and the extra sections that go with it. build_system_prompt copies
 * the fixed template, adds the environment, swaps each placeholder for the text that suits the
 * surface, agent and settings, and then appends the optional sections. The channel, tool-server
 * and skill hints open with their own blank line, so a caller can append them directly. The goal
 * excerpt and the language test read run memory and the account record. No state is kept between
 * calls.
 */
#include "agent/prompt.hpp"

#include "auth_tolvane/auth.hpp"
#include "browser_agent/prompts.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "tools/platform.hpp"

namespace agent::prompt {
namespace {

std::string_view surface_label(app_state::Surface s) {
  switch (s) {
    case app_state::Surface::Desktop: return "desktop (browser visible in the app sidebar)";
    case app_state::Surface::Web: return "web (browser is headless)";
    case app_state::Surface::Cli: return "cli (browser is headless)";
    case app_state::Surface::Manager: return "manager (browser is headless)";
  }
  // Reached only by a value that matches no case. Leaving out a default label lets compilers that
  // check switches report a new enumerator.
  return "desktop (browser visible in the app sidebar)";
}

std::string string_member(const core::json::Json& o, const char* key) {
  return core::json::get_string(o, key).value_or("");
}

}  // namespace

std::string build_system_prompt(const AgentConfig& config, bool persian, std::string_view agent_name) {
  const bool secretary = agent_name == "secretary";
  const bool desktop = config.surface == app_state::Surface::Desktop;
  std::string text(kMainTemplate);
  text += "\n\n" + platform::env_block(config.working_dir) + "\n";
  text += "\n  UI surface: " + std::string(surface_label(config.surface)) + "\n";
  // The secretary gets an empty block, which leaves a blank line in the tool list. For other
  // agents the argument is true on every surface except Desktop.
  core::text::replace_all(text, "__BROWSER_PY_BLOCK__", secretary ? std::string() : browser_agent::prompts::browser_python_block(!desktop));
  core::text::replace_all(text, "__MEMORY_RULE__", config.memory ? kMemoryRule : std::string_view());
  // The secretary's note replaces both the browsing text and the connected-apps rule; other agents
  // get the two joined.
  std::string browsing = secretary ? std::string(kSecretaryBrowsingNote)
                                   : std::string(desktop ? kDesktopBrowsingText : kHeadlessBrowsingText) +
                                         std::string(kConnectedAppsRule);
  core::text::replace_all(text, "__BROWSING_RULES__", browsing);
  core::text::replace_all(text, "__PERSIAN_PY_BLOCK__", persian ? kPersianBlock : std::string_view());
  text += kVersionControlSection;
  if (!config.reasoning) text += kReasoningDisabledSection;
  std::string_view directives = core::text::trim(config.directives);
  // Directives go in after the replacements, so a marker such as __MEMORY_RULE__ typed there stays
  // as written. Directives of only whitespace add no section.
  if (!directives.empty()) text += "\n\n=== AGENT DIRECTIVES ===\n" + std::string(directives) + "\n===";
  if (config.auto_mode) text += kAutoModeSection;
  return text;
}

std::string format_goal_context(const std::vector<MemoryStep>& steps, size_t count) {
  // The comparison keeps the unsigned subtraction from wrapping: 10 steps with count 4 start at
  // index 6, while 3 steps start at 0. The window counts entries, not output lines, so steps that
  // print nothing still use it up.
  size_t from = steps.size() > count ? steps.size() - count : 0;
  std::string out;
  auto add = [&](std::string line) { out += (out.empty() ? "" : "\n") + line; };
  for (size_t i = from; i < steps.size(); ++i) {
    if (auto* t = std::get_if<TaskStep>(&steps[i])) {
      add("User: " + core::text::truncate(t->text, 400));
    } else if (auto* a = std::get_if<ActionStep>(&steps[i])) {
      // Intermediate actions are passed over, as is a final answer whose model output is blank.
      if (a->is_final_answer && !core::text::is_blank(a->model_output))
        add("Assistant: " + core::text::truncate(a->model_output, 400));
    }
  }
  return out;
}

std::string channels_system_hint(std::string_view channel_catalog) {
  std::string text =
      "\n\n=== CONNECTED CHANNELS ===\nEach channel below is callable through the ONE unified `channel` tool: "
      "channel(operation=\"call\", channel=<id>, interface=<name>, args={...}) and channel(operation=\"send\", "
      "channel=<id>, to=<recipient>, text=<text>). Use channel(operation=\"list\") for the full JSON contract at any "
      "time.\n";
  text += channel_catalog;
  text += "\n===\n";
  // The rule depends on this literal text in the catalogue, so rewording the catalogue's interface
  // lines would silently drop it. An empty catalogue still yields the header and closing line.
  if (channel_catalog.find("interface ") != std::string_view::npos) {
    text +=
        "CONNECTED-APP RULE: every channel above is ALREADY logged in — it runs its own dedicated, always-connected "
        "browser session with saved cookies. For ANY task involving that app (read chats, send a message, check "
        "notifications, post, connect it in a conversation, ...), work through the channel's callable interfaces (or "
        "its `webapp-*` skill if one is installed) — NEVER open the app's URL with the browser tool and NEVER ask the "
        "user to log in again. If the app itself seems logged out (its interfaces fail with an auth error), report "
        "that the app's connection needs attention in Company → Zaderurud instead of attempting a login yourself.\n";
  }
  return text;
}

std::string mcp_tools_system_hint(const std::vector<llm::ToolDef>& server_tools) {
  if (server_tools.empty()) return {};
  std::string text =
      "\n\nYou also have access to the following MCP (Model Context Protocol) tools from external servers. Call "
      "them like regular Python functions using keyword arguments that match each tool's schema (see the native "
      "function-call definitions for exact parameter names):\n";
  for (const auto& def : server_tools) {
    std::string signature = def.name;
    const core::json::Json* props = core::json::get(def.parameters, "properties");
    // A tool without declared properties is listed by bare name. One with the single property "id"
    // becomes "- lookup(id) — ..." when its name is lookup.
    if (props && props->is_object() && !props->empty()) {
      signature += "(";
      bool first = true;
      for (const auto& [key, _] : props->items()) {
        signature += (first ? "" : ", ") + key;
        first = false;
      }
      signature += ")";
    }
    text += "- " + signature + " — " + def.description + "\n";
  }
  return text;
}

std::string skill_tools_system_hint(const std::vector<core::json::Json>& skills) {
  if (skills.empty()) return {};
  std::string text =
      "\n\nSkills are installed micro-apps with their own isolated environments. When the user's request matches a "
      "skill's purpose, load it with skill_load(name, args), then either follow its instructions, call its API with "
      "skill_call(name, path, payload), embed its interactive UI in the chat with skill_embed(name), or render an "
      "output with skill_output(name, path). Use skill_status to list skills.\n";
  bool interactive = false;
  for (const auto& s : skills) {
    text += "- " + string_member(s, "name") + " [" + string_member(s, "status") + "] — " +
            std::string(core::text::take_chars(string_member(s, "description"), 120)) + "\n";
    // One skill with an explicit true is enough for the closing paragraph; an absent value does
    // not count.
    if (core::json::get_bool(s, "interactive") == std::optional<bool>(true)) interactive = true;
  }
  if (interactive)
    text += "\nInteractive skills can embed a live widget in the chat via skill_embed; the user can interact with "
            "it and their actions arrive back as new user messages.\n";
  return text;
}

bool user_language_is_persian(const std::filesystem::path& data_dir) {
  // The account record of the maker's service keeps the user's language.
  std::string lowered = core::text::to_lower(core::text::trim(auth_tolvane::load_auth(data_dir).language));
  // Only the first two letters decide: " FA-ir " is trimmed and lowered to "fa-ir" and passes,
  // while "en" or an empty language does not.
  return lowered.size() >= 2 && lowered.compare(0, 2, "fa") == 0;
}

}  // namespace agent::prompt
