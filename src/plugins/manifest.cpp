/*
 * Turns the files of one plugin folder into records. A caller first locates plugin.json, then
 * passes that path on to have it parsed, while tools, nodes, connectors and content counts are
 * asked for by folder. Connectors work in two steps: loading stores the folder in each definition,
 * and the capabilities lookup later finds its file through that folder. Nothing is kept between
 * calls, so each result follows the disk as it is at that moment.
 */
#include "plugins/manifest.hpp"

#include <toml++/toml.h>

#include "core/read_to_end.hpp"
#include "core/unicode.hpp"
#include "plugins/helpers.hpp"

namespace plugins {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// The order is the precedence: when a folder holds plugin.json under several of these, the
// earliest entry wins, so reordering can change which manifest is used.
constexpr const char* kManifestFolders[] = {".claude-plugin", ".vazav-plugin", ".codex-plugin"};


// Valid UTF-8 text of the file, or none.
std::optional<std::string> read_utf8(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text || !core::text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

std::optional<fs::path> manifest_in(const fs::path& folder) {
  for (const char* sub : kManifestFolders) {
    fs::path candidate = folder / sub / "plugin.json";
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_md(const fs::path& p) { return p.extension() == ".md"; }

// The item count of a content folder (skills, commands, agents).
int64_t item_count(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int64_t n = 0;
  // A listing that fails midway ends the loop and leaves the count reached so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path e = it->path();
    std::error_code ec2;
    if (!it->is_directory(ec2)) {
      if (is_md(e)) ++n;
      continue;
    }
    // A folder with SKILL.md is one item, however many other Markdown files lie in it.
    if (is_regular(e / "SKILL.md")) {
      ++n;
      continue;
    }
    fs::path sibling = e;
    sibling.replace_extension(".md");
    if (is_regular(sibling)) {
      ++n;
      continue;
    }
    // Reached only by a folder with neither of the two files above. Its direct .md entries count
    // singly, so review/a.md and review/b.md give 2; deeper levels are not opened.
    fs::directory_iterator inner(e, ec2);
    if (ec2) continue;
    for (; inner != fs::directory_iterator(); inner.increment(ec2)) {
      if (ec2) break;
      if (is_md(inner->path())) ++n;
    }
  }
  return n;
}

}  // namespace

std::optional<fs::path> find_plugin_manifest(const fs::path& folder) {
  if (auto m = manifest_in(folder)) return m;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    // The test follows links, so a linked subfolder is searched too; an entry whose type cannot be
    // read is passed over.
    if (!it->is_directory(ec2)) continue;
    if (auto m = manifest_in(it->path())) return m;
  }
  return std::nullopt;
}

std::optional<PluginManifest> read_plugin_manifest(const fs::path& manifest_path) {
  auto text = read_utf8(manifest_path);
  if (!text) return std::nullopt;
  auto file = parse_plugin_json(*text);
  if (!file.ok()) return std::nullopt;
  PluginJsonFile& f = *file;
  if (core::text::is_blank(f.name)) return std::nullopt;
  PluginManifest m;
  // Copied, not moved, because the next line may still need the name as the title. The fields
  // below are used once and can be moved out.
  m.name = f.name;
  m.title = core::text::is_blank(f.tolvane.title) ? f.name : f.tolvane.title;
  m.version = std::move(f.version);
  m.description = std::move(f.description);
  m.icon = std::move(f.icon);
  m.runtime = f.tolvane.runtime.type.empty() ? "none" : f.tolvane.runtime.type;
  m.entry = std::move(f.tolvane.runtime.entry);
  m.api_alias = std::move(f.tolvane.api_alias);
  m.ui = std::move(f.tolvane.ui);
  return m;
}

std::vector<PluginToolDef> load_tools(const fs::path& plugin_dir) {
  auto text = read_utf8(plugin_dir / "tools.json");
  if (!text) return {};
  auto tools = parse_tools_json(*text);
  return tools.ok() ? std::move(*tools) : std::vector<PluginToolDef>{};
}

std::vector<PluginNodeDef> load_nodes(const fs::path& plugin_dir) {
  auto text = read_utf8(plugin_dir / "nodes.json");
  if (!text) return {};
  auto nodes = parse_nodes_json(*text);
  return nodes.ok() ? std::move(*nodes) : std::vector<PluginNodeDef>{};
}

std::vector<connectors::ConnectorConfig> load_connectors(const fs::path& plugin_dir) {
  std::vector<connectors::ConnectorConfig> out;
  std::error_code ec;
  fs::directory_iterator it(plugin_dir / "connectors", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    if (auto def = connectors::load_connector_config(it->path() / "connector.toml")) {
      // Must be set before the move into the list; connector_capabilities builds its path from it.
      def->dir = it->path();
      out.push_back(std::move(*def));
    }
  }
  return out;
}

std::optional<connectors::ChannelCapabilities> connector_capabilities(const connectors::ConnectorConfig& def) {
  // Needs a definition with its folder set. With an empty folder the path would be plain
  // "connector.toml", looked up in the current directory.
  auto text = core::read_file(def.dir / "connector.toml");
  if (!text) return std::nullopt;
  return connectors::capabilities_from_toml(*text);
}

std::optional<std::string> read_connector_version(const fs::path& file) {
  auto text = read_utf8(file);
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const toml::node* v = doc.get("version");
  // Keeps "no version given" apart from "not usable": no key gives "", version = "1.2" gives 1.2,
  // and the integer version = 2 gives none.
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string()->get());
}

Json content_components(const fs::path& p) {
  std::error_code ec;
  // A flag, not a count: a hooks folder gives 1 even without hooks.json in it.
  int64_t hooks = is_regular(p / "hooks" / "hooks.json") || fs::is_directory(p / "hooks", ec) ? 1 : 0;
  Json out = Json::object();
  // A SKILL.md at the top of the plugin is a skill of its own, so two under skills plus that one
  // give 3.
  out["skills"] = item_count(p / "skills") + (is_regular(p / "SKILL.md") ? 1 : 0);
  out["commands"] = item_count(p / "commands");
  out["agents"] = item_count(p / "agents");
  out["hooks"] = hooks;
  out["mcp"] = is_regular(p / ".mcp.json") ? 1 : 0;
  return out;
}

}  // namespace plugins
