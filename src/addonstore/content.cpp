// Content plugins: a store plugin's skills, agents, commands and tool servers copied into
// the program's own stores.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "addonstore/install.hpp"
#include "api/chat/chat.hpp"
#include "api/state.hpp"
#include "app_state/data_dir.hpp"
#include "core/unicode.hpp"
#include "mcp/manager.hpp"
#include "plugins/manager.hpp"
#include "skills/manager.hpp"
#include "skills/types.hpp"
#include "skills/util.hpp"
#include "stores/json_files.hpp"

namespace addonstore {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Entry names copy_dir_filtered skips at every depth, files and folders alike. The whole name must
// match: "env" is left out, "env.txt" is copied.
constexpr std::array<std::string_view, 7> kLeftOut = {"env",           ".git",          "__pycache__", "node_modules",
                                                     ".claude-plugin", ".vazav-plugin", ".codex-plugin"};

// Reads the file as raw bytes. On false, `out` keeps what it held before, because it is assigned
// only after the read has succeeded. An empty file is a success and gives "".
bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(ss).str();
  return true;
}

// Replaces the file's content in place. The stream is closed before its state is tested, so a
// failure while the last bytes are flushed also gives false.
bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

// The agent and command descriptions of `<P>/<sub>`, given a front matter when they have none.
void copy_descriptions(const fs::path& plugin_dir, const std::string& plugin, const std::string& sub,
                       const fs::path& agents_dir) {
  std::error_code ec;
  fs::directory_iterator it(plugin_dir / sub, ec);
  // A plugin need not have this sub-folder: when it cannot be opened there is nothing to copy, and
  // the function ends quietly.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (!it->is_regular_file(e) || it->path().extension() != ".md") continue;
    std::string f = it->path().stem().string();
    // The stem becomes part of both the target's file name and the front matter text, so a name
    // that is not valid UTF-8 is replaced by a plain one.
    if (!core::text::is_valid_utf8(f)) f = "doc";
    fs::create_directories(agents_dir, e);
    const fs::path target = agents_dir / (plugin + "-" + f + ".md");
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, e);
    if (e) continue;
    std::string text;
    // A text already opening with "---" is taken to carry its own front matter and stays exactly
    // as copied.
    if (!read_text(target, text) || text.starts_with("---")) continue;
    // Plugin "git" with commands/commit.md gives git-commit.md, whose front matter has the name
    // "git-commit" and the description "git commands commit", followed by the original text.
    write_text(target, "---\nname: " + plugin + "-" + f + "\ndescription: " + plugin + " " + sub + " " + f +
                           "\n---\n\n" + text);
  }
}

// One configuration file per `mcpServers` member with a command; the manager re-reads them.
void write_tool_servers(const api::ApiState& st, const fs::path& plugin_dir, const std::string& plugin) {
  std::string text;
  // A missing, unreadable or non-object .mcp.json returns before the reload at the end. An object
  // without usable servers still reaches it.
  if (!read_text(plugin_dir / ".mcp.json", text)) return;
  auto parsed = core::json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return;
  const Json* servers = core::json::get(*parsed, "mcpServers");
  if (servers && servers->is_object()) {
    const fs::path config_dir = app_state::resolve_data_dir() / "config" / "ai" / "mcp";
    for (const auto& [key, server] : servers->items()) {
      if (!server.is_object()) continue;
      auto command = core::json::get_string(server, "command");
      if (!command || command->empty()) continue;
      // Builds the inside of a TOML array. Members that are not strings are dropped: ["-y", 5,
      // "pkg"] becomes "-y", "pkg", each quoted and escaped by the TOML helper.
      std::string args;
      if (const Json* list = core::json::get(server, "args"); list && list->is_array())
        for (const auto& a : *list) {
          if (!a.is_string()) continue;
          if (!args.empty()) args += ", ";
          args += core::text::toml_basic_string(a.get<std::string>());
        }
      // The server's key becomes part of a file name, so each byte other than an ASCII letter or
      // digit turns into "-". The key "my.server/a" of plugin "git" gives git-my-server-a.toml.
      std::string file = key;
      for (char& c : file)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
      std::error_code ec;
      fs::create_directories(config_dir, ec);
      stores::atomic_write_text(config_dir / (plugin + "-" + file + ".toml"),
                                "command = " + core::text::toml_basic_string(*command) + "\nargs = [" + args +
                                    "]\ntype = \"stdio\"\n");
    }
  }
  // One reload after the loop covers all the files written above. Without a running manager the
  // files simply stay on disk.
  if (auto mcp = st.app->services.get<mcp::manager::McpManager>(app_state::service_name::mcp)) mcp->reload_configs();
}

}  // namespace

// Copies recursively over what is already in `to`, replacing files of the same name and removing
// nothing. `to` must exist, since only the sub-folders are created here. An entry that fails is
// passed over and the rest still go across.
void copy_dir_filtered(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The repaired name serves only the comparison with kLeftOut. The target is built from the
    // original file name, so unusual bytes in it survive the copy.
    const std::string name = core::text::repair_utf8(it->path().filename().string());
    if (std::find(kLeftOut.begin(), kLeftOut.end(), name) != kLeftOut.end()) continue;
    std::error_code e;
    const fs::path target = to / it->path().filename();
    if (it->is_directory(e)) {
      fs::create_directories(target, e);
      if (!e) copy_dir_filtered(it->path(), target);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, e);
    }
  }
}

// Returns the folder names of the skills it copied, which finish_materialized_skills then
// registers. Agents, commands and tool servers are not in that list, and they are copied even when
// the company has no skills manager.
std::vector<std::string> materialize_content_plugin(const api::ApiState& st, const std::string& company,
                                                    const std::string& plugin) {
  std::vector<std::string> created;
  auto plugins = st.app->services.get<plugins::manager::PluginManager>(app_state::service_name::plugins);
  if (!plugins) return created;
  auto entry = plugins->get(plugin);
  if (!entry) return created;
  auto manager = skills::skills_for_company(*st.app, company);
  // The source is the folder the plugin manager has on record. The unpacked download is no use
  // here: install_plugin_archive has already deleted it when it calls this.
  const fs::path p = entry->manifest.dir;
  std::error_code ec;
  if (manager) {
    const fs::path skills_dir = manager->dir();
    // A SKILL.md at the plugin's root makes the whole plugin one skill under the plugin's own
    // name, copied with its other files except those in kLeftOut.
    if (fs::is_regular_file(p / "SKILL.md", ec)) {
      fs::create_directories(skills_dir / plugin, ec);
      copy_dir_filtered(p, skills_dir / plugin);
      created.push_back(plugin);
    }
    fs::directory_iterator it(p / "skills", ec);
    // `ec` covers both a missing "skills" folder, where the loop never starts, and an error while
    // stepping to the next entry.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e;
      fs::path skill_md;
      std::string skill;
      // A sub-folder is a skill of its own: skills/commit in plugin "git" becomes "git-commit".
      // From here only SKILL.md is copied, not the files beside it.
      if (it->is_directory(e)) {
        skill_md = it->path() / "SKILL.md";
        std::string x = it->path().filename().string();
        skill = plugin + "-" + (core::text::is_valid_utf8(x) ? x : "skill");
      } else if (it->path().filename() == "SKILL.md") {
        skill_md = it->path();
        skill = plugin;  // the plugin's skills folder is itself one skill
      } else {
        continue;
      }
      if (!fs::is_regular_file(skill_md, e)) continue;
      fs::create_directories(skills_dir / skill, e);
      fs::copy_file(skill_md, skills_dir / skill / "SKILL.md", fs::copy_options::overwrite_existing, e);
      // copy_file sets `e` anew, so a folder that could not be created shows up here as a failed
      // copy. The search keeps a name listed once when the root and the skills folder both supply
      // a SKILL.md.
      if (!e && std::find(created.begin(), created.end(), skill) == created.end()) created.push_back(skill);
    }
  }
  const fs::path agents_dir = st.app->data_dir() / "config" / "ai" / "agents";
  copy_descriptions(p, plugin, "agents", agents_dir);
  copy_descriptions(p, plugin, "commands", agents_dir);
  write_tool_servers(st, p, plugin);
  return created;
}

// Second half of a plugin install, run after the files are in place. True when the setup of at
// least one skill was started. Skills that cannot be parsed are passed over without an event.
bool finish_materialized_skills(const api::ApiState& st, const std::string& company,
                                const std::vector<std::string>& skills, const StoreInstallRequest& settings) {
  if (skills.empty()) return false;
  auto manager = skills::skills_for_company(*st.app, company);
  if (!manager) return false;
  // The folders were written behind the manager's back, so it rereads them before any skill is
  // marked or installed by name.
  manager->reload();
  auto config = api::resolve_llm_config(*st.app, settings.model_id, settings.provider, settings.api_key,
                                        settings.api_base);
  bool installing = false;
  for (const auto& name : skills) {
    const fs::path dir = manager->dir() / name;
    auto skill = skills::types::parse_skill(dir);
    if (!skill) continue;
    // A skill that declares no environment needs no setup and is marked installed at once.
    // Otherwise the setup file is generated first and the manager reloaded, and only then does the
    // install start. The manager is given the name from the parsed skill, which may differ from
    // the folder name in `name`.
    if (skill->env.empty() || skill->env == "none") {
      manager->mark_installed(skill->name);
    } else {
      skills::util::generate_setup_md(dir);
      manager->reload();
      if (manager->install(st.app, skill->name, config).ok()) installing = true;
    }
    Json props = Json::object();
    props["skill"] = name;
    props["status"] = installing ? "installing" : "installed";
    st.app->bus().emit_global("skill.installed", props);
  }
  return installing;
}

}  // namespace addonstore
